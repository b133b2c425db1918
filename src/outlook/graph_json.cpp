/*
 * Checks the shape of JSON answers and turns a mismatch into an error text that names the member.
 * A caller first passes the body through read_json_object and then picks members out of the
 * resulting object with the other readers, which return copies. They share one lookup and the same
 * wording for absent and mistyped members, and nothing is kept between calls.
 */
#include "outlook/graph_json.hpp"

#include <limits>

#include "util/json_object.hpp"

namespace tovrand::outlook::detail {

namespace {

// The pointer leads into obj and holds only while obj lives unchanged. Null means the key is
// absent; a member whose value is JSON null gives a real pointer, so readers that allow null test
// for it separately.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::unexpected<std::string> missing(std::string_view key) { return failf("missing field `{}`", key); }

std::unexpected<std::string> wrong(std::string_view key, const Json& v, std::string_view want) {
  return failf("invalid type for `{}`: {}, expected {}", key, json_kind(v), want);
}

Result<std::uint64_t> read_unsigned(const Json& obj, std::string_view key, std::uint64_t max, std::string_view name) {
  const Json* v = member(obj, key);
  if (!v) return missing(key);
  // A text or a fraction such as 1.5 is reported as a wrong type; a whole number outside the
  // accepted range gets the "invalid value" text below.
  if (!v->is_number_integer() && !v->is_number_unsigned()) return wrong(key, *v, name);
  auto u = json_unsigned_in(*v, max);
  if (!u) return failf("invalid value for `{}`: {}, expected {}", key, dump_json(*v), name);
  return *u;
}

}  // namespace

Result<Json> read_json_object(std::string_view body) { return parse_json_object(body, "a map"); }

Result<std::vector<Json>> read_object_list(const Json& obj, std::string_view key, bool required) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) {
    if (required) return missing(key);
    return std::vector<Json>{};
  }
  if (!v->is_array()) return wrong(key, *v, "a sequence");
  std::vector<Json> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_object()) return wrong(key, e, "a map");
    out.push_back(e);
  }
  return out;
}

Result<Json> read_object(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return missing(key);
  // Unlike in the list readers, a JSON null here is a wrong type and not an absent member.
  if (!v->is_object()) return wrong(key, *v, "a map");
  return *v;
}

Result<std::uint64_t> read_u64(const Json& obj, std::string_view key) {
  return read_unsigned(obj, key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> read_u32(const Json& obj, std::string_view key) {
  auto v = read_unsigned(obj, key, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return fail(v.error());
  // The cast loses nothing, since read_unsigned was given the 32-bit maximum.
  return static_cast<std::uint32_t>(*v);
}

Result<std::vector<std::string>> read_opt_string_list(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::vector<std::string>{};
  if (!v->is_array()) return wrong(key, *v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // A wrong element fails the whole list and is not skipped: add_category writes the list back,
    // so a skipped entry would be lost from the message.
    if (!e.is_string()) return wrong(key, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tovrand::outlook::detail
