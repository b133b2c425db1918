// What the web processes cost while the app sits in the tray all day: one local page, no
// browsing history, and compositing on the GPU only where there is a GPU to do it.
#include "shell/gtk/web_footprint.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tovrand::gtk_detail {

namespace {

// The page lives in one web process for the whole run. Past a third of this limit (about
// 125 MB, well above the idle page's 40 MB of its own) it is asked to drop caches and
// collect garbage, harder past half; it is never killed for its size. WebKit's default
// limit is the machine's memory up to 3 GB, under which a page that grew once (a long
// analytics range) kept its caches all day.
constexpr guint kWebProcessMemoryLimitMb = 384;
constexpr gdouble kConservativeThreshold = 0.33;
constexpr gdouble kStrictThreshold = 0.5;

bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

#ifdef GDK_WINDOWING_X11
// An X server without DRI3 (Xvfb, most remote displays) gives the web process a software
// GL, which only adds start-up time and memory. libX11 is already loaded by GDK; it is
// looked up rather than linked so the shell keeps depending on GTK alone.
bool x11_offers_dri3(GdkDisplay* display) {
  using QueryExtension = int (*)(Display*, const char*, int*, int*, int*);
  auto query = reinterpret_cast<QueryExtension>(dlsym(RTLD_DEFAULT, "XQueryExtension"));
  if (!query) return false;
  int opcode = 0, event = 0, error = 0;
  return query(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error) != 0;
}
#endif

}  // namespace

bool gpu_compositing_pays(GdkDisplay* display) {
  if (!display) return false;
  if (const char* sw = std::getenv("LIBGL_ALWAYS_SOFTWARE"); sw && *sw && std::string_view(sw) != "0") return false;
  if (!has_render_node()) return false;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return true;
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return x11_offers_dri3(display);
#endif
  return false;
}

void apply_process_footprint(bool gpu_compositing) {
  // WebKit's DMA-BUF renderer hands GPU buffers from the web process to the window. With
  // compositing off it has nothing to carry, but setting it up still opens an EGL display
  // (software GL here) before the first frame: 50-100 ms of start and a few MiB. A value the
  // user set is kept.
  if (!gpu_compositing) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

WebKitMemoryPressureSettings* new_memory_pressure_settings() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(s, kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(s, kStrictThreshold);
  return s;
}

void apply_view_footprint(WebKitSettings* settings, bool gpu_compositing) {
  // Software GL composites a static page more slowly than WebKit's own painter does, and
  // its libraries alone cost the web process about a hundred megabytes.
  if (!gpu_compositing) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Nothing in the page uses WebGL, and a page that is never navigated away from has no
  // use for the back-forward cache.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace tovrand::gtk_detail
