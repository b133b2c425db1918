/*
 * Turns a command name and a JSON argument object into a call of a registered body and a JSON
 * answer. Registrars fill one process-wide table; invoke_handler looks the name up there, runs
 * check_args against the declared parameters, wraps the arguments in Args and passes them to the
 * body. The Args getters do not repeat the range checks, so they rely on that earlier pass and on
 * being called with the declared key and type. Synchronous bodies run on the calling thread and
 * asynchronous ones as a coroutine on the runtime; in both cases an exception from the body
 * becomes an error answer.
 */
#include "app/dispatch.hpp"

#include <limits>
#include <stdexcept>

#include "util/app_log.hpp"
#include "util/panic.hpp"

namespace tovrand {

namespace {

std::string_view type_word(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::I64: return "i64";
    case ArgType::U64: return "u64";
    case ArgType::U32: return "u32";
    case ArgType::I32: return "i32";
    case ArgType::U8: return "u8";
    case ArgType::Number: return "f64";
    case ArgType::StringList: return "a sequence of strings";
    case ArgType::Record: return "a map";
  }
  return "a value";
}

// Numbers and strings are shown with their value, such as integer `300`; for other kinds only the
// word from json_kind is given, so the contents of an array or object stay out of the message.
std::string describe(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return fmt::format("integer `{}`", dump_json(v));
  if (v.is_number_float()) return fmt::format("floating point `{}`", dump_json(v));
  if (v.is_string()) return fmt::format("string {}", dump_json(v));
  return std::string(json_kind(v));
}

// The reason a present, non-null value does not convert, or empty when it does.
std::string convert_error(const Param& p, const Json& v) {
  auto bad_type = [&] { return fmt::format("invalid type: {}, expected {}", describe(v), type_word(p.type)); };
  auto bad_value = [&] { return fmt::format("invalid value: {}, expected {}", describe(v), type_word(p.type)); };
  // A float is a type error even when it is whole: 3.0 fails for i64 with "invalid type", while
  // 300 for u8 has the right type and fails with "invalid value".
  auto integer_check = [&](std::int64_t lo, std::int64_t hi) -> std::string {
    if (!v.is_number()) return bad_type();
    if (v.is_number_float()) return bad_type();
    if (!json_integer_in(v, lo, hi)) return bad_value();
    return {};
  };
  switch (p.type) {
    case ArgType::String: return v.is_string() ? "" : bad_type();
    case ArgType::Bool: return v.is_boolean() ? "" : bad_type();
    case ArgType::I64: return integer_check(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    // Handled apart from integer_check, whose signed 64-bit bounds cannot express the upper half
    // of this range.
    case ArgType::U64:
      if (!v.is_number() || v.is_number_float()) return bad_type();
      return json_unsigned_in(v, std::numeric_limits<std::uint64_t>::max()) ? "" : bad_value();
    case ArgType::U32: return integer_check(0, std::numeric_limits<std::uint32_t>::max());
    case ArgType::I32: return integer_check(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case ArgType::U8: return integer_check(0, 255);
    case ArgType::Number: return v.is_number() ? "" : bad_type();
    case ArgType::StringList:
      if (!v.is_array()) return bad_type();
      // An empty list passes; otherwise the first element that is not a string decides the
      // message.
      for (auto& e : v)
        if (!e.is_string()) return fmt::format("invalid type: {}, expected a string", describe(e));
      return {};
    case ArgType::Record: {
      // Without a reader any non-null value is accepted, not just an object.
      if (!p.record_reader) return {};
      auto s = p.record_reader(v);
      return s ? "" : s.error();
    }
  }
  // Reached only for a value outside the listed types, since every case above returns.
  return bad_type();
}

}  // namespace

// Checks the parameters in declared order and stops at the first failure. Keys that no parameter
// declares are ignored, and a command without parameters accepts any JSON, even a non-object,
// because the object test sits inside the loop.
Status check_args(const CommandDef& def, const Json& args) {
  for (auto& p : def.params) {
    auto fail_with = [&](std::string reason) {
      return failf("invalid args `{}` for command `{}`: {}", p.key, def.name, reason);
    };
    if (!args.is_object()) return fail_with("the arguments must be a JSON object");
    auto it = args.find(p.key);
    if (it == args.end()) {
      if (p.optional) continue;
      return fail_with(fmt::format("command {} missing required key {}", def.name, p.key));
    }
    // An explicit null counts as absent for an optional parameter, but for a required one it is
    // reported as a wrong type rather than a missing key.
    if (it->is_null()) {
      if (p.optional) continue;
      return fail_with(fmt::format("invalid type: null, expected {}", type_word(p.type)));
    }
    auto why = convert_error(p, *it);
    if (!why.empty()) return fail_with(why);
  }
  return {};
}

// ---- Args ------------------------------------------------------------------

const Json* Args::find(std::string_view key) const {
  // A non-object, a missing key and a null all give nullptr, which is how the optional getters
  // treat null as not given. The pointer leads into the stored JSON and must not outlive it.
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(std::string(key));
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}
bool Args::given(std::string_view key) const { return find(key) != nullptr; }

namespace {
// Signals a mismatch between a body and its declaration, such as a plain getter used on an
// optional key that was left out. invoke_handler catches it like other exceptions and answers with
// the text.
[[noreturn]] void missing_arg(std::string_view key) {
  throw std::logic_error(fmt::format("argument `{}` was not declared or not checked", key));
}
}  // namespace

std::string Args::str(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return v->get<std::string>();
}
std::optional<std::string> Args::opt_str(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}
bool Args::boolean(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return v->get<bool>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
std::int64_t Args::i64(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return v->get<std::int64_t>();
}
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional<std::int64_t>(v->get<std::int64_t>()) : std::nullopt;
}
// Reads the unsigned value directly instead of going through i64, so values above the signed
// maximum survive.
std::uint64_t Args::u64(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return v->get<std::uint64_t>();
}
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional<std::uint64_t>(v->get<std::uint64_t>()) : std::nullopt;
}
// The cast loses nothing for a parameter declared U32, because check_args has limited it to 0
// through 4294967295. Used on one declared I64, it would wrap: 4294967296 would come back as 0.
std::uint32_t Args::u32(std::string_view key) const { return static_cast<std::uint32_t>(i64(key)); }
std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
  auto v = opt_i64(key);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
std::int32_t Args::i32(std::string_view key) const { return static_cast<std::int32_t>(i64(key)); }
std::uint8_t Args::u8(std::string_view key) const { return static_cast<std::uint8_t>(i64(key)); }
std::optional<std::uint8_t> Args::opt_u8(std::string_view key) const {
  auto v = opt_i64(key);
  return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
}
double Args::number(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return v->get<double>();
}
std::optional<double> Args::opt_number(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional<double>(v->get<double>()) : std::nullopt;
}
std::vector<std::string> Args::list(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return v->get<std::vector<std::string>>();
}
std::optional<std::vector<std::string>> Args::opt_list(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional<std::vector<std::string>>(v->get<std::vector<std::string>>()) : std::nullopt;
}
// Returns a reference into the stored JSON, not a copy, so it is valid only while that JSON lives.
const Json& Args::rec(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing_arg(key);
  return *v;
}
const Json* Args::opt_rec(std::string_view key) const { return find(key); }

// ---- table -----------------------------------------------------------------

void CommandTable::add_sync(std::string name, std::vector<Param> params, SyncBody body) {
  // The name is copied here because it is still needed as the map key and for the error text.
  CommandDef d{name, false, std::move(params), std::move(body), {}};
  // A duplicate leaves the first entry in place and throws. When the registrar is a
  // namespace-scope object, that exception escapes static initialization and ends the process at
  // startup.
  if (!defs_.emplace(name, std::move(d)).second) throw std::logic_error("command registered twice: " + name);
}

void CommandTable::add_async(std::string name, std::vector<Param> params, AsyncBody body) {
  CommandDef d{name, true, std::move(params), {}, std::move(body)};
  if (!defs_.emplace(name, std::move(d)).second) throw std::logic_error("command registered twice: " + name);
}

const CommandDef* CommandTable::find(std::string_view name) const {
  auto it = defs_.find(name);
  return it == defs_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, _] : defs_) out.push_back(k);
  return out;
}

// The function-local static is built on first use, so registrars in different source files can run
// in whatever order static initialization picks.
CommandTable& command_table() {
  static CommandTable t;
  return t;
}

CommandRegistrar::CommandRegistrar(void (*fn)(CommandTable&)) { fn(command_table()); }

std::string unknown_command_text(std::string_view name) { return fmt::format("command {} not found", name); }

namespace {

void answer(const Responder& respond, CommandResult r) {
  if (r) {
    respond(true, dump_json(*r));
  } else {
    respond(false, dump_json(r.error().value));
  }
}

// The exception has to be rethrown to read its type. The pointer must not be null: one caller
// passes the current exception from within a catch block, the other tests for null first.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Returns false only for an unknown name, and then respond has not been called. True means the
// command was taken on, whether it succeeded, failed or, for an asynchronous one, is still
// running.
bool invoke_handler(const AppHandle& app, const CommandTable& table, std::string_view name, Json args,
                    Responder respond) {
  const CommandDef* def = table.find(name);
  if (!def) return false;
  if (!def->is_async) {
    if (auto s = check_args(*def, args); !s) {
      respond(false, dump_json(Json(s.error())));
      return true;
    }
    // The arguments are moved only after the check has read them; from here on they belong to the
    // context.
    CommandContext ctx{app, Args(std::move(args))};
    try {
      answer(respond, def->sync_body(ctx));
    } catch (...) {
      // A failing body must not take the window down; the page gets the text.
      auto text = exception_text(std::current_exception());
      write_stderr_line(panic_line(fmt::format("command {}", def->name), text));
      respond(false, dump_json(Json(text)));
    }
    return true;
  }
  // Asynchronous: nothing is read before the task starts.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // The task body and the completion handler may each need to answer, so they share one responder.
  // The definition is captured as a bare pointer, so the table and its entry must stay in place
  // until the task ends.
  asio::co_spawn(
      runtime(),
      [def, app, args = std::move(args), shared_respond]() mutable -> Task<void> {
        if (auto s = check_args(*def, args); !s) {
          (*shared_respond)(false, dump_json(Json(s.error())));
          co_return;
        }
        CommandContext ctx{app, Args(std::move(args))};
        auto r = co_await def->async_body(std::move(ctx));
        answer(*shared_respond, std::move(r));
      },
      [shared_respond, cmd = def->name](std::exception_ptr e) {
        // The handler also runs after a normal finish, with a null pointer; the task has answered
        // by then, and returning here avoids a second answer.
        if (!e) return;
        auto text = exception_text(e);
        write_stderr_line(panic_line(fmt::format("command {}", cmd), text));
        (*shared_respond)(false, dump_json(Json(text)));
      });
  return true;
}

}  // namespace tovrand
