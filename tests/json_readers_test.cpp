// The strict JSON reader and the flat line reader judge the same text alike: what one
// refuses the other refuses, and what both take reads to the same value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/account.hpp"
#include "briefings/schedules/schedules.hpp"
#include "config/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/json_flat.hpp"

using namespace tovrand;
using namespace std::string_literals;

namespace {

struct Line {
  std::string text;
  bool valid;
};

// Lines near the edges where the two readers could part: bytes that are not UTF-8, numbers
// at and past the range of a double, NUL bytes, escapes, repeats and the grammar's corners.
std::vector<Line> lines() {
  return {
      {R"({"a":1,"b":"x","c":true,"d":null,"e":-2,"f":1.5})", true},
      {"  {\"a\" : 1 }\r\n", true},
      {R"({})", true},
      {"{\"a\":1}\0{junk"s, false},
      {"{\"a\":1}\0"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {R"({"a":"x\u0000y"})", true},
      {"{\"a\":\"\xff\"}", false},
      {"{\"\xc3\x28\":1}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},      // a surrogate written out
      {"{\"a\":\"\xc0\xaf\"}", false},          // overlong
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},  // past U+10FFFF
      {"{\"a\":\"\xe2\x82\"}", false},          // cut short
      {"{\"a\":\"caf\xc3\xa9 \xf0\x9f\x93\xa8\"}", true},
      {R"({"a":1e400})", false},
      {R"({"a":-1e400})", false},
      {R"({"a":)" + std::string(400, '9') + "}", false},
      {R"({"a":1e308})", true},
      {R"({"a":1e-400})", true},  // underflow is zero, not an error
      {R"({"a":18446744073709551615})", true},
      {R"({"a":18446744073709551616})", true},
      {R"({"a":-9223372036854775808})", true},
      {R"({"a":-9223372036854775809})", true},
      {R"({"a":-0})", true},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"({"a":"\ud83d\udce8"})", true},
      {R"({"a":"\ud83d"})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {R"({"a":tru})", false},
      {"\xef\xbb\xbf{\"a\":1}", true},  // a byte order mark is stepped over by both
      {R"({"a":[1,{"b":2}],"c":"\u00e9"})", true},
      {R"({"a":[1,{"b":2,"b":3}]})", false},
      {R"({"a":[1e400]})", false},
  };
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 0x20 || c >= 0x7f) ? fmt::format("\\x{:02x}", c) : std::string(1, char(c));
  return out;
}

TEST(JsonReaders, FlatAndStrictReadersAgreeOnEveryLine) {
  for (const auto& [text, valid] : lines()) {
    SCOPED_TRACE(shown(text));
    auto strict = parse_json_strict(text);
    auto line = parse_json_line(text);
    EXPECT_EQ(bool(strict), valid) << (strict ? "" : strict.error());
    ASSERT_EQ(bool(line), bool(strict)) << (line ? "" : line.error());
    if (strict) EXPECT_EQ(*line, *strict);

    // The member-by-member form takes and refuses the flat lines alike.
    std::size_t members = 0;
    FlatParse scan = scan_flat_object(text, [&](std::string_view, const FlatScalar&) { return ++members > 0; });
    if (scan == FlatParse::Ok) {
      ASSERT_TRUE(strict);
      EXPECT_EQ(members, strict->size());
    } else if (scan == FlatParse::Invalid) {
      EXPECT_FALSE(strict);
    }
  }
}

// The files read at start refuse a NUL byte and what follows it instead of reading the
// text before it.
TEST(JsonReaders, StateFilesWithANulAndTrailingTextAreRefused) {
  test::TempDir dir;
  const std::string tail = "\0{\"junk\":"s;

  const std::string config = "{}";
  test::write_text(dir / "config.json", config);
  ::setenv("TOVRAND_CONFIG", (dir / "config.json").c_str(), 1);
  EXPECT_TRUE(load_settings());
  test::write_text(dir / "config.json", config + tail);
  auto settings = load_settings();
  ::unsetenv("TOVRAND_CONFIG");
  ASSERT_FALSE(settings);
  EXPECT_NE(settings.error().find("NUL byte"), std::string::npos) << settings.error();

  const std::string accounts = R"([{"id":"a","provider":"gmail","email":"a@b.co","status":"connected"}])";
  EXPECT_TRUE(parse_accounts_file(accounts));
  EXPECT_FALSE(parse_accounts_file(accounts + tail));

  const std::string schedules = R"({"version":1,"schedules":[]})";
  test::write_text(dir / "schedules.json", schedules);
  EXPECT_TRUE(std::holds_alternative<briefing_schedules::SchedulesFile>(
      briefing_schedules::read_schedules_file(dir / "schedules.json")));
  test::write_text(dir / "schedules.json", schedules + tail);
  auto read = briefing_schedules::read_schedules_file(dir / "schedules.json");
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_NE(std::get<std::string>(read).find("NUL byte"), std::string::npos) << std::get<std::string>(read);
}

}  // namespace
