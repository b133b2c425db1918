// Feeds arbitrary bytes to both JSON readers and stops at the first text they judge apart.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/json.hpp"
#include "util/json_flat.hpp"

using namespace tovrand;

namespace {
[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "readers disagree: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = parse_json_strict(text);
  auto line = parse_json_line(text);
  // The line reader takes objects and arrays only; on those both must agree.
  bool container = strict && (strict->is_object() || strict->is_array());
  if (line && !strict) disagree("the line reader took a text the strict reader refuses");
  if (container && !line) disagree("the line reader refused an object the strict reader takes");
  if (line && *line != *strict) disagree("the two readers read different values");

  std::size_t members = 0;
  FlatParse scan = scan_flat_object(text, [&](std::string_view, const FlatScalar&) { return ++members > 0; });
  if (scan == FlatParse::Ok && !(strict && strict->is_object() && strict->size() == members))
    disagree("the member scan took a text the strict reader reads otherwise");
  if (scan == FlatParse::Invalid && strict && strict->is_object())
    disagree("the member scan refused an object the strict reader takes");
  return 0;
}
