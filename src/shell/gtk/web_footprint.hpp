// Memory and compositing policy of the web processes (see web_footprint.cpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovrand::gtk_detail {

// True when the display is driven by a GPU that the web process can composite on; under a
// software GL (no render node, an X server without DRI3, LIBGL_ALWAYS_SOFTWARE) it is not.
bool gpu_compositing_pays(GdkDisplay* display);

// Process-wide settings the web processes read when they start; call before the web context
// exists. Without GPU compositing the web view needs no DMA-BUF renderer.
void apply_process_footprint(bool gpu_compositing);

// Memory-pressure thresholds for the web and network processes; the caller frees them.
WebKitMemoryPressureSettings* new_memory_pressure_settings();

// Per-view settings: compositing policy, no WebGL, no back-forward cache.
void apply_view_footprint(WebKitSettings* settings, bool gpu_compositing);

}  // namespace tovrand::gtk_detail
