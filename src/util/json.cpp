#include "util/json.hpp"

#include <fmt/format.h>

namespace tovrand {

namespace {

// SAX-style callback that refuses a member name seen twice in one object.
struct DuplicateGuard {
  std::vector<std::vector<std::string>> stack;
  std::string duplicate;
  bool operator()(int depth, nlohmann::json::parse_event_t ev, Json& parsed) {
    (void)depth;
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start: stack.emplace_back(); break;
      case E::object_end: if (!stack.empty()) stack.pop_back(); break;
      case E::key: {
        auto name = parsed.get<std::string>();
        auto& seen = stack.back();
        for (auto& s : seen)
          if (s == name) { duplicate = name; return true; }
        seen.push_back(std::move(name));
        break;
      }
      default: break;
    }
    return true;
  }
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  auto guard = std::make_shared<DuplicateGuard>();
  Json out;
  try {
    out = Json::parse(text.begin(), text.end(),
                      [guard](int d, nlohmann::json::parse_event_t ev, Json& j) { return (*guard)(d, ev, j); });
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!guard->duplicate.empty()) return fail(fmt::format("duplicate field `{}`", guard->duplicate));
  return out;
}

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
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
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
    if (i < 0 || static_cast<std::uint64_t>(i) > hi) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

namespace {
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
    if (!e.is_string()) return wrong(key, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tovrand
