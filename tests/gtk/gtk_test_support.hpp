#pragma once
// What the in-process window tests share: the artifacts folder, pumping the GTK loop until a
// condition holds, and running a script in the page.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

namespace tovrand::test {

// $TOVRAND_TEST_ARTIFACTS, else test-artifacts in the build folder; created when missing.
inline std::filesystem::path artifacts_dir() {
  const char* env = std::getenv("TOVRAND_TEST_ARTIFACTS");
  std::filesystem::path p = env && *env ? env : std::filesystem::path(TOVRAND_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(p);
  return p;
}

// Iterates the GTK loop until `done` or the time-out.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs an async function body in the page and returns its value as a string.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string value;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer ud) {
        auto* o = static_cast<Out*>(ud);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (err) {
          o->value = std::string("error: ") + err->message;
          g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          o->value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, std::chrono::seconds(15));
  return out.value;
}

}  // namespace tovrand::test
