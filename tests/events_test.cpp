#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "support/headless_app.hpp"

using namespace tovrand;

TEST(Events, OrderPerThreadIsKept) {
  test::HeadlessApp app;
  constexpr int kThreads = 6, kPerThread = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) (void)emit_event(app.handle(), "mail:poll", Json{{"t", t}, {"i", i}});
    });
  for (auto& t : ts) t.join();
  std::vector<int> next(kThreads, 0);
  auto evs = app.shell.events_named("mail:poll");
  ASSERT_EQ(evs.size(), static_cast<size_t>(kThreads * kPerThread));
  for (auto& e : evs) {
    auto j = Json::parse(e.payload_json);
    int t = j["t"], i = j["i"];
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
}

TEST(Events, NamesAndPayloadShapes) {
  test::HeadlessApp app;
  EXPECT_TRUE(emit_event(app.handle(), "gmail:error", Json("Sign-in failed")));
  EXPECT_TRUE(emit_event(app.handle(), "feedback:open", Json(nullptr)));
  EXPECT_TRUE(emit_event(app.handle(), "briefings:navigate", Json{{"scheduleId", nullptr}}));
  EXPECT_FALSE(emit_event(app.handle(), "bad name!", Json(nullptr)));
  auto evs = app.shell.events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].payload_json, "\"Sign-in failed\"");  // a bare JSON string, not an object
  EXPECT_EQ(evs[1].payload_json, "null");
  EXPECT_EQ(evs[2].payload_json, R"({"scheduleId":null})");
}
