// Event names and payload text; the order of delivery through the real window queue is a
// window test (tests/gtk/window_test.cpp).
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/headless_app.hpp"

using namespace tovrand;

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
