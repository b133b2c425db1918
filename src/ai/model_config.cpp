/*
 * Turns a JSON value into a ModelConfigInput, by member name from an object or by position from an
 * array, stopping with an error at the first mismatch; the check runs the same reader and keeps
 * only its error.
 */
#include <array>

#include "ai/ai.hpp"

namespace tovrand {

namespace {

// The order is also the array form's element order and the index member_slot switches on, so they
// must change together.
constexpr std::array<std::string_view, 4> kMembers = {"provider", "apiKey", "model", "ollamaModel"};

std::string* member_slot(ModelConfigInput& c, std::size_t i) {
  switch (i) {
    case 0: return &c.provider;
    case 1: return &c.api_key;
    case 2: return &c.model;
    default: return &c.ollama_model;
  }
}

std::string invalid_type(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return fmt::format("invalid type: integer `{}`, expected a string", dump_json(v));
  if (v.is_number_float()) return fmt::format("invalid type: floating point `{}`, expected a string", dump_json(v));
  return fmt::format("invalid type: {}, expected a string", json_kind(v));
}

}  // namespace

Result<ModelConfigInput> read_model_config_input(const Json& value) {
  ModelConfigInput c;
  if (value.is_object()) {
    std::array<bool, kMembers.size()> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (it.key() != kMembers[i]) continue;
        if (seen[i]) return failf("duplicate field `{}`", kMembers[i]);
        seen[i] = true;
        if (!it.value().is_string()) return fail(invalid_type(it.value()));
        *member_slot(c, i) = it.value().get<std::string>();
        break;
      }
    }
    // Absent members are reported in kMembers order, so {} gives "missing field `provider`"; an
    // empty string counts as present.
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (!seen[i]) return failf("missing field `{}`", kMembers[i]);
    return c;
  }
  if (value.is_array()) {
    // Types are checked before the length: ["openai", 5] fails on the integer 5, not on having 2
    // elements.
    for (std::size_t i = 0; i < value.size() && i < kMembers.size(); ++i) {
      if (!value[i].is_string()) return fail(invalid_type(value[i]));
      *member_slot(c, i) = value[i].get<std::string>();
    }
    if (value.size() < kMembers.size())
      return failf("invalid length {}, expected struct ModelConfigInput with 4 elements", value.size());
    // Elements past the fourth are not type-checked; their presence alone refuses the array.
    if (value.size() > kMembers.size()) return fail("fewer elements in array");
    return c;
  }
  return failf("invalid type: {}, expected struct ModelConfigInput", json_kind(value));
}

Status check_model_config_input(const Json& value) {
  auto r = read_model_config_input(value);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tovrand
