// Real drags onto the real window under Xvfb: a small GTK drag source in this process offers
// message files as a URI list, and the X pointer, moved through XTest by xdotool, carries
// them onto the page. The page must hear the "webview:drag-*" events and its Dropzone must
// open the dropped file. The tests run on an X display of their own: window tests running
// side by side would otherwise share the pointer and cover the window with theirs.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtk/gtk_test_support.hpp"
#include "support/shell_app_process.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::pump_until;
using test::run_js;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs xdotool with `args`; false when it is missing or fails.
bool xdo(const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, nullptr))
    return false;
  return g_spawn_check_wait_status(status, nullptr);
}

// Xvfb of this process's own, made the display before GTK opens one.
class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || test::run_command("command -v Xvfb").empty()) return;
    display_ = std::make_unique<test::PrivateDisplay>();
    if (display_->ok()) setenv("DISPLAY", display_->name().c_str(), 1);
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<test::PrivateDisplay> display_;
};
[[maybe_unused]] auto* const own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

// Lets the GTK loop run for `ms` milliseconds.
void settle(int ms) {
  pump_until([] { return false; }, milliseconds(ms));
}

class DragDrop : public test::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!xdo({"version"})) GTEST_SKIP() << "needs xdotool";
    // The app window at the top left, the drag source to its right.
    top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_window_move(GTK_WINDOW(top), 0, 0);
    source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(source_window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(source_window), 200, 160);
    source = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), gtk_label_new("message.eml"));
    gtk_container_add(GTK_CONTAINER(source_window), source);
    static const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(source, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer ud) {
                       auto* self = static_cast<DragDrop*>(ud);
                       ++self->data_gets;
                       std::vector<gchar*> uris;
                       for (const auto& u : self->offered) uris.push_back(const_cast<gchar*>(u.c_str()));
                       uris.push_back(nullptr);
                       gtk_selection_data_set_uris(data, uris.data());
                     }),
                     this);
    g_signal_connect(
        source, "drag-end",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer ud) { ++static_cast<DragDrop*>(ud)->drag_ends; }), this);
    // A refused drag ends at once, without sliding back.
    g_signal_connect(source, "drag-failed",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_widget_show_all(source_window);
    gtk_window_move(GTK_WINDOW(source_window), 1040, 80);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source_window) && gtk_widget_get_mapped(top); },
                           seconds(10)));
    settle(200);
    // Every event the page hears, in order, as "name payload".
    ASSERT_EQ(run_js(view,
                     "window.__seen = []; const orig = window.__tovrandEvent;"
                     "window.__tovrandEvent = (n, p) => { window.__seen.push([n, p]); orig(n, p); }; return 'ok';"),
              "ok");
    // The Dropzone tab, which shows the drop area.
    ASSERT_TRUE(pump_until(
        [&] {
          return run_js(view,
                        "const t = document.querySelector('[data-tab=\"dropzone\"]'); if (!t) return 'no';"
                        "t.click(); return document.querySelector('[data-testid=\"drop-area\"]') ? 'yes' : 'no';") ==
                 "yes";
        },
        seconds(15)));
  }
  void TearDown() override {
    xdo({"mouseup", "1"});
    if (source_window) gtk_widget_destroy(source_window);
    AppWindowTest::TearDown();
  }

  // The root position of a point of a widget.
  std::pair<int, int> root_of(GtkWidget* w, int x, int y) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(w);
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(w, toplevel, x, y, &tx, &ty);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
    return {ox + tx, oy + ty};
  }
  void pointer_to(std::pair<int, int> p) {
    ASSERT_TRUE(xdo({"mousemove", std::to_string(p.first), std::to_string(p.second)}));
    settle(40);
  }
  // Presses on the source and carries the drag to `to`.
  void start_drag_to(std::pair<int, int> to) {
    auto from = root_of(source, 100, 80);
    pointer_to(from);
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    settle(40);
    move_to(to);
  }
  // Moves the pointer to `to` in small steps, as a hand does.
  void move_to(std::pair<int, int> to) {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())), nullptr,
                            &x, &y);
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i)
      pointer_to({x + (to.first - x) * i / kSteps, y + (to.second - y) * i / kSteps});
  }
  // Lets go of the button; the drag is over once the source says so.
  void release() {
    int ends = drag_ends;
    ASSERT_TRUE(xdo({"mouseup", "1"}));
    ASSERT_TRUE(pump_until([&] { return drag_ends > ends; }, seconds(10))) << "the drag never ended";
  }
  std::pair<int, int> over_view() { return root_of(GTK_WIDGET(view), 460, 380); }
  void forget_seen() { ASSERT_EQ(run_js(view, "window.__seen = []; return 'ok';"), "ok"); }
  // The payloads of the drops heard.
  Json drops() {
    Json out = Json::array();
    for (const auto& e : seen())
      if (e[0] == "webview:drag-drop") out.push_back(parse_json_strict(e[1].get<std::string>()).value_or(Json()));
    return out;
  }
  // The page's record of the events heard so far.
  Json seen() {
    return parse_json_strict(run_js(view, "return JSON.stringify(window.__seen);")).value_or(Json::array());
  }
  std::vector<std::string> seen_names() {
    std::vector<std::string> out;
    for (const auto& e : seen()) out.push_back(e[0].get<std::string>());
    return out;
  }
  bool heard(const std::string& name) {
    for (const auto& n : seen_names())
      if (n == name) return true;
    return false;
  }
  std::string drop_area_text() {
    return run_js(view,
                  "const a = document.querySelector('[data-testid=\"drop-area\"]'); return a ? a.innerText : '';");
  }
  std::string file_uri(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = u ? u : "";
    g_free(u);
    return s;
  }

  GtkWidget* top = nullptr;
  GtkWidget* source_window = nullptr;
  GtkWidget* source = nullptr;
  test::TempDir dir;
  std::vector<std::string> offered;  // the URI list the source gives
  int data_gets = 0;
  int drag_ends = 0;
};

TEST_F(DragDrop, DroppedFileReachesThePageAndTheDropzone) {
  // The web view fetches the dragged data while the pointer moves and not again on the
  // drop; the drop must still carry the file, and the Dropzone must analyze it.
  fs::path file = dir.path() / "Café weekly #1.eml";
  fs::copy_file(fs::path(TOVRAND_SOURCE_DIR) / "tests/fixtures/mail/base64_newsletter.eml", file);
  offered = {file_uri(file)};

  start_drag_to(over_view());
  ASSERT_TRUE(pump_until([&] { return heard("webview:drag-enter"); }, seconds(10)));
  EXPECT_TRUE(pump_until([&] { return drop_area_text().find("Release to analyze") != std::string::npos; },
                         seconds(5)));
  release();
  ASSERT_TRUE(pump_until([&] { return heard("webview:drag-drop"); }, seconds(10))) << seen().dump();

  // Enter, moves, then the drop: GTK's leave before a drop is no leave for the page.
  auto names = seen_names();
  EXPECT_EQ(names.front(), "webview:drag-enter");
  EXPECT_EQ(names.back(), "webview:drag-drop");
  EXPECT_EQ(std::count(names.begin(), names.end(), "webview:drag-drop"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "webview:drag-leave"), 0) << seen().dump();
  EXPECT_EQ(drops().at(0)["paths"], Json::array({file.string()}));

  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view,
                      "const r = document.querySelector('[data-testid=\"drop-result\"]'); return r ? r.innerText : '';")
                   .find("This week\u2019s picks \u2013 caf\u00e9") != std::string::npos;
      },
      seconds(15)))
      << run_js(view, "return document.body.innerText;");
}

TEST_F(DragDrop, DragTakenAwayLeavesAndTheNextDropCarriesOnlyItsOwnFile) {
  fs::path first = dir.path() / "first.eml", second = dir.path() / "second.eml";
  fs::copy_file(fs::path(TOVRAND_SOURCE_DIR) / "tests/fixtures/mail/base64_newsletter.eml", first);
  fs::copy_file(fs::path(TOVRAND_SOURCE_DIR) / "tests/fixtures/mail/latin1_reply.eml", second);

  // Over the page until the web view fetched the list, then back to the source and let go.
  offered = {file_uri(first)};
  start_drag_to(over_view());
  ASSERT_TRUE(pump_until([&] { return heard("webview:drag-enter") && data_gets > 0; }, seconds(10)));
  move_to(root_of(source, 100, 80));
  release();
  ASSERT_TRUE(pump_until([&] { return heard("webview:drag-leave"); }, seconds(10))) << seen().dump();
  settle(300);
  EXPECT_FALSE(heard("webview:drag-drop")) << seen().dump();
  EXPECT_NE(drop_area_text().find("Drop a .eml file here"), std::string::npos) << drop_area_text();

  forget_seen();
  offered = {file_uri(second)};
  start_drag_to(over_view());
  release();
  ASSERT_TRUE(pump_until([&] { return heard("webview:drag-drop"); }, seconds(10))) << seen().dump();
  settle(100);
  ASSERT_EQ(drops().size(), 1u) << seen().dump();
  EXPECT_EQ(drops()[0]["paths"], Json::array({second.string()}));
}

TEST_F(DragDrop, DropCarriesTheLocalFilesOfTheList) {
  fs::path a = dir.path() / "a.eml", b = dir.path() / "b b.eml";
  for (const auto& p : {a, b}) fs::copy_file(fs::path(TOVRAND_SOURCE_DIR) / "tests/fixtures/mail/latin1_reply.eml", p);
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    Json paths;
  } cases[] = {
      {"two files, in order", {file_uri(a), file_uri(b)}, Json::array({a.string(), b.string()})},
      {"a web link has no path", {"https://example.com/message.eml"}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_seen();
    offered = c.uris;
    int gets_before = data_gets;
    start_drag_to(over_view());
    ASSERT_TRUE(pump_until([&] { return heard("webview:drag-enter") && data_gets > gets_before; }, seconds(10)));
    release();
    ASSERT_TRUE(pump_until([&] { return heard("webview:drag-drop"); }, seconds(10))) << seen().dump();
    settle(300);
    ASSERT_EQ(drops().size(), 1u) << seen().dump();
    EXPECT_EQ(drops()[0]["paths"], c.paths);
  }
}

}  // namespace
