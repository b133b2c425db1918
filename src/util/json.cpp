/*
 * Turns JSON text into a value tree, writes trees back as text, and reads typed fields out of
 * them. `parse_json_strict` feeds the text through the library's SAX reader into `StrictBuilder`,
 * whose callbacks attach each value to the innermost open container and stop the read by returning
 * false. The field readers look a key up through `member`, check its type, and report failures
 * with `missing` or `wrong`, so a caller gets an error text instead of an exception. Integer
 * fields go through the range checks of `json_integer_in`.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace tovrand {

namespace {

// Builds the value while it is read. Every open object keeps a hash set of its member
// names, so a duplicate is found in constant time; members go straight to the end of the
// object's list, since the ordered map's own insert searches every member before it (a
// document with many members would take quadratic time). Nesting is capped: values are
// copied and written recursively, and a hostile document must not exhaust the stack.
class StrictBuilder {
 public:
  Json root;
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    names_.emplace_back();
    return true;
  }
  // The insert copies the name, so it is still intact for the error text and for the move into the
  // member list below. The null placeholder is overwritten by the value event that follows.
  bool key(Json::string_t& name) {
    if (!names_.back().insert(name).second) {
      error = fmt::format("duplicate field `{}`", name);
      return false;
    }
    auto& members = static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    names_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = fmt::format("invalid JSON: {}", e.what());
    return false;
  }

 private:
  // Open containers, outermost first, as pointers into the tree under `root`. They stay valid
  // because only the innermost container grows: a parent's list can reallocate only after its
  // child was closed and popped.
  std::vector<Json*> stack_;
  // One set per open object; arrays add none. A key event arrives only while an object is
  // innermost, so the last set is the right one.
  std::vector<std::unordered_set<std::string>> names_;
  Json* slot_ = nullptr;  // the member whose name was just read

  // Returns the value's final address in the tree, which `open` needs for the stack. Once a nested
  // object closes, `slot_` still points into it, which does no harm: the parent's next member sets
  // it again before a value arrives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // Tested before the push, so exactly `kMaxJsonDepth` containers may be open at once and the
    // next one fails. Scalars do not count.
    if (stack_.size() >= kMaxJsonDepth) {
      error = fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  // The underlying reader takes a NUL byte for the end of its input, so "{...}\0junk" would
  // read as the object alone. JSON text never holds a raw NUL (not even inside a string).
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return failf("invalid JSON: NUL byte at offset {}", nul);
  StrictBuilder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
  // `error` is set when a callback refused the input or the reader reported a syntax error.
  if (!ok) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  // A member of a local is not moved implicitly; without the move the whole tree would be copied.
  return std::move(b.root);
}

// Compact, on one line, with non-ASCII characters written as they are. Invalid UTF-8 in a string
// becomes U+FFFD; the library's default handler would throw instead.
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::int64_t> json_integer_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  // The unsigned test must come first, because `is_number_integer` is also true for unsigned
  // values. Read as signed, 9223372036854775808 would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A negative `hi` is ruled out before the cast: -1 would become the largest 64-bit value and
    // let every number through.
    if (hi < 0 || u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_unsigned_in(const Json& v, std::uint64_t hi) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) return std::nullopt;
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is checked before the cast; otherwise -1 would become 18446744073709551615 and pass
    // when `hi` is that large.
    if (i < 0 || static_cast<std::uint64_t>(i) > hi) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

namespace {
// Null both for an absent key and for a value that is not an object, so a required field read from
// an array is reported as missing. The pointer refers into `obj` and must not outlive it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}
std::unexpected<std::string> missing(std::string_view key) { return failf("missing field `{}`", key); }
std::unexpected<std::string> wrong(std::string_view key, const Json& v, std::string_view want) {
  return failf("invalid type for `{}`: {}, expected {}", key, json_kind(v), want);
}
}  // namespace

Result<std::string> json_string(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v) return missing(key);
  if (!v->is_string()) return wrong(key, *v, "a string");
  return v->get<std::string>();
}

// An absent field and an explicit null both give an empty optional. A value of another type is
// still an error, and "" counts as a present string.
Result<std::optional<std::string>> json_opt_string(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong(key, *v, "a string");
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> json_bool(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return wrong(key, *v, "a boolean");
  return v->get<bool>();
}

Result<std::optional<bool>> json_opt_bool(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return wrong(key, *v, "a boolean");
  return std::optional<bool>{v->get<bool>()};
}

Result<std::int64_t> json_i64(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v) return missing(key);
  // Floating point numbers are refused even when whole, such as 1.0. An integer above INT64_MAX
  // fails too, with the text "integer, expected i64".
  auto i = json_integer_in(*v, INT64_MIN, INT64_MAX);
  if (!i) return wrong(key, *v, "i64");
  return *i;
}

Result<std::optional<std::int64_t>> json_opt_i64(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto i = json_integer_in(*v, INT64_MIN, INT64_MAX);
  if (!i) return wrong(key, *v, "i64");
  return std::optional<std::int64_t>{*i};
}

Result<std::vector<std::string>> json_string_list(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v) return missing(key);
  if (!v->is_array()) return wrong(key, *v, "a sequence");
  std::vector<std::string> out;
  for (auto& e : *v) {
    // One bad element fails the whole list. The error names the list's key but the element's kind:
    // ["a", 3] reports an integer where a string was expected.
    if (!e.is_string()) return wrong(key, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tovrand
