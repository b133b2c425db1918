/*
 * Checks how named commands are looked up, given JSON arguments and answered. Most tests build a
 * private table with make_table and send one command through call, which hands it to
 * invoke_handler and waits for the callback's JSON answer. A counter shared by reference with the
 * table's bodies shows whether a body ran, so argument refusals can be told apart from failures
 * inside a command. The last tests go through the headless app's own commands instead and look at
 * its state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/dispatch.hpp"
#include "support/headless_app.hpp"

using namespace tovrand;

namespace {

// A table of our own, with the argument shapes of real commands.
CommandTable make_table(std::atomic<int>& body_runs) {
  // The bodies keep a reference to body_runs, so the counter has to outlive the table; the tests
  // declare it first for that reason.
  CommandTable t;
  t.add_sync("read_file", {req("path", ArgType::String)}, [&](CommandContext& c) -> CommandResult {
    ++body_runs;
    return Json(c.args.str("path"));
  });
  // Only the argument list matters here: strings, a 64-bit integer and optional keys in a fixed
  // order, with a body that answers null.
  t.add_sync("record_analytics_event",
             {req("id", ArgType::String), req("ts", ArgType::I64), req("accountId", ArgType::String),
              req("action", ArgType::String), opt("matchedRuleId", ArgType::String), opt("category", ArgType::String),
              opt("confidence", ArgType::Number), opt("activityItemId", ArgType::String)},
             [&](CommandContext&) -> CommandResult {
               ++body_runs;
               return Json(nullptr);
             });
  t.add_sync("query_analytics",
             {req("start", ArgType::I64), req("end", ArgType::I64), opt("accountIds", ArgType::StringList)},
             [&](CommandContext& c) -> CommandResult {
               ++body_runs;
               auto ids = c.args.opt_list("accountIds");
               // -1 marks an absent list, which keeps it distinct from an empty one, whose size
               // would be 0.
               return Json(ids ? static_cast<int>(ids->size()) : -1);
             });
  // The body never reads hour, so a refusal of 300 can come only from the declared U8 type.
  t.add_sync("apply_mail_action_sync", {req("seq", ArgType::U32), opt("uid", ArgType::U32), req("hour", ArgType::U8)},
             [&](CommandContext& c) -> CommandResult {
               ++body_runs;
               // An absent uid is written as an explicit null, so the answer has both keys either
               // way.
               return Json{{"seq", c.args.u32("seq")}, {"uid", c.args.opt_u32("uid") ? Json(*c.args.opt_u32("uid")) : Json()}};
             });
  t.add_sync("fails", {}, [](CommandContext&) -> CommandResult { return std::unexpected(CommandError("Account x not found")); });
  t.add_sync("fails_object", {}, [](CommandContext&) -> CommandResult {
    return std::unexpected(CommandError::object(Json{{"code", "network"}, {"message", "down"}, {"retryable", true}}));
  });
  t.add_sync("throws", {}, [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); });
  // The context is taken by value because a coroutine may still run after the call that started it
  // has returned. The captured counter reference sits in the lambda object, not in the coroutine
  // frame, so that object must live until the task ends.
  t.add_async("fetch_inbox_messages", {req("days", ArgType::U32), opt("accountIds", ArgType::StringList)},
              [&](CommandContext c) -> Task<CommandResult> {
                ++body_runs;
                co_return Json(c.args.u32("days"));
              });
  // The co_return after the throw is never reached, but it makes this lambda a coroutine. Without
  // it the exception would leave the plain call that creates the task, not the task itself.
  t.add_async("async_throws", {}, [](CommandContext) -> Task<CommandResult> {
    throw std::runtime_error("async boom");
    co_return Json(nullptr);
  });
  return t;
}

// What one invocation produced. When handled is false the other fields keep their defaults; when
// ok is false, value holds the error.
struct Answer {
  bool handled = false;
  bool ok = false;
  Json value;
};

Answer call(CommandTable& t, const std::string& name, Json args) {
  test::HeadlessApp app;
  // The promise lets synchronous and asynchronous commands be awaited in the same way.
  std::promise<std::pair<bool, std::string>> p;
  auto f = p.get_future();
  Answer a;
  a.handled = invoke_handler(app.handle(), t, name, std::move(args),
                             [&p](bool ok, std::string json) { p.set_value({ok, std::move(json)}); });
  // An unknown name gets no callback, so waiting on the future here would only run into the
  // timeout.
  if (!a.handled) return a;
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << name;
    return a;
  }
  auto [ok, json] = f.get();
  a.ok = ok;
  // Errors arrive as JSON text too, so a plain message must come back quoted or parsing throws.
  a.value = Json::parse(json);
  return a;
}

}  // namespace

struct ArgCase {
  // Becomes the test name's suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* cmd;
  const char* args;
  bool ok;
  const char* expect;  // substring of the error text, or the JSON of the value
};

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentReading, FollowsTheTypeRules) {
  std::atomic<int> runs{0};
  auto table = make_table(runs);
  const auto& c = GetParam();
  auto a = call(table, c.cmd, Json::parse(c.args));
  // Refused arguments still count as handled; only an unknown name does not.
  ASSERT_TRUE(a.handled);
  EXPECT_EQ(a.ok, c.ok) << a.value.dump();
  if (c.ok) {
    EXPECT_EQ(a.value.dump(), c.expect);
  } else {
    // Stops before get<std::string>, which would throw on a value that is not a string.
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_NE(a.value.get<std::string>().find(c.expect), std::string::npos) << a.value.get<std::string>();
    EXPECT_EQ(runs.load(), 0) << "the body must not run when an argument is refused";
  }
}

// The numeric rows sit at the type limits: 4294967295 is the largest U32 and passes, 4294967296 is
// refused; hour 255 passes, 300 does not. In first_failing_key_only both id (missing) and ts (1.5)
// are bad, and the error must name id, which is declared first.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReading,
    ::testing::Values(
        ArgCase{"missing_required_names_key_and_command", "read_file", "{}", false, "`path` for command `read_file`"},
        ArgCase{"wrong_type", "read_file", R"({"path": 3})", false, "`path`"},
        ArgCase{"null_in_required_is_type_error", "read_file", R"({"path": null})", false, "null"},
        ArgCase{"non_object_arguments", "read_file", "[1,2]", false,
                "invalid args `path` for command `read_file`: the arguments must be a JSON object"},
        ArgCase{"string_arguments", "fetch_inbox_messages", R"("days")", false,
                "invalid args `days` for command `fetch_inbox_messages`: the arguments must be a JSON object"},
        ArgCase{"extra_keys_ignored", "read_file", R"({"path": "/x", "other": [1]})", true, R"("/x")"},
        ArgCase{"fraction_refused_for_i64", "record_analytics_event",
                R"({"id":"a","ts":1.5,"accountId":"x","action":"archive"})", false, "`ts`"},
        ArgCase{"first_failing_key_only", "record_analytics_event", R"({"ts":1.5,"accountId":"x","action":"a"})", false,
                "`id`"},
        ArgCase{"optional_absent", "query_analytics", R"({"start":0,"end":1})", true, "-1"},
        ArgCase{"optional_null_is_absent", "query_analytics", R"({"start":0,"end":1,"accountIds":null})", true, "-1"},
        ArgCase{"optional_wrong_type_refused", "query_analytics", R"({"start":0,"end":1,"accountIds":"a"})", false,
                "`accountIds`"},
        ArgCase{"list_with_non_string_refused", "query_analytics", R"({"start":0,"end":1,"accountIds":["a",1]})", false,
                "`accountIds`"},
        ArgCase{"u32_negative_refused", "apply_mail_action_sync", R"({"seq":-1,"hour":1})", false, "`seq`"},
        ArgCase{"u32_too_large_refused", "apply_mail_action_sync", R"({"seq":4294967296,"hour":1})", false, "`seq`"},
        ArgCase{"u32_max_accepted", "apply_mail_action_sync", R"({"seq":4294967295,"uid":null,"hour":255})", true,
                R"({"seq":4294967295,"uid":null})"},
        ArgCase{"byte_out_of_range", "apply_mail_action_sync", R"({"seq":1,"hour":300})", false, "`hour`"},
        ArgCase{"async_missing_days_rejected_from_task", "fetch_inbox_messages", "{}", false,
                "`days` for command `fetch_inbox_messages`"},
        ArgCase{"async_runs", "fetch_inbox_messages", R"({"days":7})", true, "7"}),
    [](const auto& info) { return std::string(info.param.name); });

// A truncated name and a change of case must both miss, so neither prefix nor case-insensitive
// lookup would pass.
TEST(Dispatch, NamesMatchExactly) {
  std::atomic<int> runs{0};
  auto table = make_table(runs);
  EXPECT_FALSE(call(table, "read_fil", Json::object()).handled);
  EXPECT_FALSE(call(table, "READ_FILE", Json::object()).handled);
  EXPECT_TRUE(call(table, "read_file", Json{{"path", "p"}}).handled);
}

TEST(Dispatch, FailuresTravelUnchanged) {
  std::atomic<int> runs{0};
  auto table = make_table(runs);
  auto a = call(table, "fails", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Account x not found"));
  auto b = call(table, "fails_object", Json::object());
  EXPECT_FALSE(b.ok);
  // The error stays an object with its fields and their types, not flattened into a message
  // string.
  EXPECT_EQ(b.value["code"], "network");
  EXPECT_EQ(b.value["retryable"], true);
}

// Both kinds of body must turn an exception into a rejection whose value is the exception's what()
// text.
TEST(Dispatch, ThrowingBodiesRejectInsteadOfCrashing) {
  std::atomic<int> runs{0};
  auto table = make_table(runs);
  auto a = call(table, "throws", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("boom"));
  auto b = call(table, "async_throws", Json::object());
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, Json("async boom"));
}

TEST(Dispatch, AsyncCommandsRunConcurrently) {
  CommandTable t;
  std::atomic<int> inside{0}, max_inside{0};
  t.add_async("slow", {}, [&](CommandContext) -> Task<CommandResult> {
    int now = ++inside;
    int prev = max_inside.load();
    // Raises the maximum without losing a concurrent update. A failed exchange reloads prev: with
    // now 2 and prev 0, if the other task has stored 1, prev becomes 1 and the retry stores 2.
    while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
    // Holds the task inside for 200 ms so the two can overlap; if the second started only after
    // the first finished, the maximum would stay 1.
    co_await run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    --inside;
    co_return Json(true);
  });
  test::HeadlessApp app;
  std::vector<std::future<void>> done;
  std::vector<std::shared_ptr<std::promise<void>>> ps;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    ps.push_back(p);
    // The callback owns a share of its promise, which therefore stays alive until the answer
    // comes. The outcome is ignored, as only completion counts.
    EXPECT_TRUE(invoke_handler(app.handle(), t, "slow", Json::object(), [p](bool, std::string) { p->set_value(); }));
  }
  // Both tasks use the local counters by reference, so they must finish before the maximum is read
  // and the locals go away.
  for (auto& f : done) f.wait();
  EXPECT_EQ(max_inside.load(), 2);
}

// Reading the flag also clears it, so the second call answers false.
TEST(DispatchLayerCommands, FeedbackRequestIsTakenOnce) {
  test::HeadlessApp app;
  app.state.feedback_request_pending = true;
  EXPECT_EQ(app.call("take_pending_feedback_request").value, Json(true));
  EXPECT_EQ(app.call("take_pending_feedback_request").value, Json(false));
}

// The undeclared key extra must not cause a refusal, and success carries null.
TEST(DispatchLayerCommands, LogDebugAcceptsAndDrops) {
  test::HeadlessApp app;
  auto r = app.call("log_debug", Json{{"message", "hello"}, {"extra", 1}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
}

// No sync is started here; the command has to set the shared flag regardless, by the time its
// answer arrives.
TEST(DispatchLayerCommands, ContactsCancelSyncSetsTheFlag) {
  test::HeadlessApp app;
  EXPECT_TRUE(app.call("contacts_cancel_sync").ok);
  EXPECT_TRUE(app.state.contacts_sync_cancel.load());
}
