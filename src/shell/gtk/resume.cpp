// Resume from sleep, as logind announces it on the system bus.
#include "shell/gtk/gtk_internal.hpp"

namespace tovrand {

void GtkShell::set_resume_handler(std::function<void()> fn) { on_resume_ = std::move(fn); }

void GtkShell::watch_resume() {
  // logind announces sleep and resume with PrepareForSleep(bool) on the system bus.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return;
  }
  system_bus_ = bus;
  resume_signal_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
        gboolean going_to_sleep = TRUE;
        g_variant_get(params, "(b)", &going_to_sleep);
        auto* shell = static_cast<GtkShell*>(self);
        if (!going_to_sleep && shell->on_resume_) shell->on_resume_();
      },
      this, nullptr);
}

}  // namespace tovrand
