/*
 * Exercises the shared helpers for JSON, files, URLs, random text and the coroutine semaphore. The
 * JSON tests hold the strict reader and the flat line readers to the same rule on repeated names,
 * and use large inputs to catch slow or deeply recursive parsing. The file tests work in temporary
 * folders but also change process-wide state, namely the umask, environment variables and the data
 * folder override, so they must not run in parallel threads with tests that depend on it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/growth.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_flat.hpp"
#include "util/random.hpp"
#include "util/runtime.hpp"
#include "util/url.hpp"

#include <atomic>
#include <thread>

using namespace tovrand;

TEST(StrictJson, RefusesDuplicatesAndReportsPosition) {
  // The inner "a" belongs to another object, so only a repeat within one object counts.
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto dup = parse_json_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `a`"), std::string::npos);
  auto nested = parse_json_strict(R"([{"x":1},{"y":1,"y":2}])");
  ASSERT_FALSE(nested);
  EXPECT_FALSE(parse_json_strict("{"));
  EXPECT_FALSE(parse_json_strict("\"\xff\""));
}

TEST(StrictJson, ManyMembersStayInOrderAndALateDuplicateIsFound) {
  // 200,000 members: the duplicate check and the member insert are linear, so this is a
  // blink; a per-member search of the earlier names made it take minutes.
  std::string text = "{";
  // The closing brace is left off so that the same text can end as a valid object or go on with a
  // repeated name.
  for (int i = 0; i < 200'000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  auto ok = parse_json_strict(text + "}");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 200'000u);
  EXPECT_EQ(ok->begin().key(), "k0");
  EXPECT_EQ((*ok)["k199999"], 199'999);
  // The repeat of k5 comes after all 200,000 members, so a check that looked only at recent names
  // would miss it.
  auto dup = parse_json_strict(text + ",\"k5\":0}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `k5`");
  // The same name in sibling objects is no duplicate.
  EXPECT_TRUE(parse_json_strict(R"({"a":{"x":1},"b":{"x":1},"c":[{"x":1},{"x":2}]})"));
}

TEST(StrictJson, NestingIsCapped) {
  // Repeats the opening text depth times around a single 1. A pair such as {"a":[ adds two levels
  // per repeat, which is why the mixed cases use half the cap.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, "[", "]")));
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth / 2, "{\"a\":[", "]}")));
  const std::string refusal = fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  // The first two texts are exactly one level too deep. The third is a million unclosed brackets:
  // it must be refused for its depth, before recursion could exhaust the stack and before the
  // missing ends are noticed.
  for (auto text : {nested(kMaxJsonDepth + 1, "[", "]"), "[" + nested(kMaxJsonDepth / 2, "{\"a\":[", "]}") + "]",
                    std::string(1'000'000, '[')}) {
    auto r = parse_json_strict(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
  }
}

TEST(StrictJson, IntegerRangesRefuseFractions) {
  EXPECT_EQ(json_integer_in(Json::parse("5"), 0, 10), 5);
  // A number written with a fraction is refused even when its value is whole.
  EXPECT_FALSE(json_integer_in(Json::parse("5.0"), 0, 10));
  EXPECT_FALSE(json_integer_in(Json::parse("11"), 0, 10));
  EXPECT_FALSE(json_integer_in(Json::parse("-1"), 0, 10));
  // The largest unsigned value does not fit a signed 64-bit integer, and the upper bound itself is
  // allowed.
  EXPECT_EQ(json_unsigned_in(Json::parse("18446744073709551615"), UINT64_MAX), UINT64_MAX);
}

// A damaged data file can put tens of thousands of members on one line: both flat readers
// stay linear in them, keep their order and still find a repeated name at the end.
TEST(FlatJsonLine, ManyMembersAreLinearAndALateRepeatIsFound) {
  // The repeated name is k3, so n has to be at least 4 for the repeat to be one.
  auto line = [](std::size_t n, bool repeat) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    if (repeat) text += ",\"k3\":\"again\"";
    return text + "}";
  };
  auto ratio = test::growth_ratio(20'000, [&](std::size_t n) {
    std::string text = line(n, false);
    // The line is built outside the returned function and copied into it, because the local string
    // is gone by the time the function runs.
    return std::function<void()>([text, n] {
      auto v = parse_json_line(text);
      ASSERT_TRUE(v) << v.error();
      ASSERT_EQ(v->size(), n);
      std::size_t seen = 0;
      // The callback counts members and returns true each time, which lets the scan go on to the
      // end.
      EXPECT_EQ(scan_flat_object(text, [&](std::string_view, const FlatScalar&) { return ++seen > 0; }), FlatParse::Ok);
      EXPECT_EQ(seen, n);
    });
  });
  EXPECT_LT(ratio, test::kLinearGrowthLimit);

  auto ok = parse_json_line(line(1'000, false));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->begin().key(), "k0");
  EXPECT_EQ((*ok)["k999"], 999);
  for (std::size_t n : {5u, 1'000u}) {  // a few members (plain search) and many (the set)
    SCOPED_TRACE(n);
    EXPECT_FALSE(parse_json_line(line(n, true)));
    std::vector<FlatMember> members;
    EXPECT_EQ(parse_flat_object(line(n, true), members), FlatParse::Invalid);
    // The callback accepts every member, so Invalid can only come from the scan's own check for
    // repeats.
    EXPECT_EQ(scan_flat_object(line(n, true), [](std::string_view, const FlatScalar&) { return true; }),
              FlatParse::Invalid);
  }
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemp) {
  test::TempDir d;
  // The folder "sub" does not exist yet; the write has to create it.
  auto p = d / "sub/state.json";
  ASSERT_TRUE(write_file_atomic(p, "first"));
  ASSERT_TRUE(write_file_atomic(p, "second"));
  EXPECT_EQ(test::read_text(p), "second");
  EXPECT_FALSE(std::filesystem::exists(d / "sub/state.json.tmp"));
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0) << "state files are private to the user";
}

TEST(Files, NewFoldersArePrivateAndFilesOwnerOnly) {
  test::TempDir d;
  // With a umask of 022, plain creation would give folders 0755 and files 0644, so the strict
  // modes below must come from the helpers themselves. The old mask is put back afterwards because
  // it applies to the whole process.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(d / "data/sub/state.json", "{}"));
  // A temporary file left by an older run with a wider mode must not carry it over.
  test::write_text(d / "data/other.json.tmp", "stale");
  std::filesystem::permissions(d / "data/other.json.tmp", std::filesystem::perms(0644));
  ASSERT_TRUE(write_file_atomic(d / "data/other.json", "{}"));
  ASSERT_TRUE(append_to_file(d / "data/logs/app.log", "line\n"));
  ::umask(old);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  for (auto dir : {"data", "data/sub", "data/logs"}) EXPECT_EQ(mode(d / dir), 0700u) << dir;
  for (auto file : {"data/sub/state.json", "data/other.json", "data/logs/app.log"}) EXPECT_EQ(mode(d / file), 0600u) << file;
  EXPECT_EQ(test::read_text(d / "data/logs/app.log"), "line\n");
}

TEST(Files, AppDataDirFollowsXdg) {
  set_app_data_dir_override(std::nullopt);
  setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(app_data_dir().value(), std::filesystem::path("/tmp/xdg-test/com.brontavale.tovrand"));
  unsetenv("XDG_DATA_HOME");
  // HOME is copied into a string before it is unset, since the pointer from getenv may not stay
  // valid after that.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  unsetenv("HOME");
  auto none = app_data_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no app data dir");
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

TEST(Url, Encodings) {
  EXPECT_EQ(percent_encode("a b/c~d_e.f-g"), "a%20b%2Fc~d_e.f-g");
  EXPECT_EQ(form_body({{"grant_type", "authorization_code"}, {"redirect_uri", "http://127.0.0.1:5/"}}),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F");
  // The broken escape %zz is kept as it stands, and the true flag turns "+" into a space.
  EXPECT_EQ(percent_decode("a%20b+c%zz", true), "a b c%zz");
  // Host names compare without regard to case, and 443 is the default port of https, so both
  // addresses have one origin.
  EXPECT_TRUE(same_origin("https://graph.example.com/v1.0/me", "https://GRAPH.example.com:443/x"));
  EXPECT_FALSE(same_origin("https://graph.example.com/", "https://graph.example.com:8443/"));
  EXPECT_FALSE(same_origin("https://graph.example.com/", "http://graph.example.com/"));
}

TEST(Random, AlphabetAndUuidShape) {
  auto s = random_string("ab", 200);
  EXPECT_EQ(s.size(), 200u);
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
  // The chance of 200 fair draws without a single "a" is 2 to the power of -200.
  EXPECT_NE(s.find('a'), std::string::npos);
  auto u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  // Position 14 holds the version digit and position 19 the variant, which must be 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(uuid_v4(), u);
}

TEST(AsyncSemaphore, PermitsPassToWaitersAndNeverExceedTheCount) {
  auto sem = std::make_shared<AsyncSemaphore>(2);
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  constexpr int kTasks = 1000;
  for (int i = 0; i < kTasks; ++i)
    spawn_detached(
        [sem, &inside, &max_inside, &done]() -> Task<void> {
          auto permit = co_await acquire_permit(sem);
          int now = ++inside;
          int prev = max_inside.load();
          // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends
          // once prev is at least now.
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
          // Must come before the permit is released at the end of the scope, or the count could
          // include a task that no longer holds one.
          --inside;
          ++done;
        },
        "semaphore test");
  // Waits up to five seconds. The tasks refer to the local counters, so the test has to see them
  // finish before it returns.
  for (int i = 0; i < 500 && done.load() < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(max_inside.load(), 2);
  EXPECT_EQ(sem->available(), 2u);
}
