/*
 * Test code and the watcher's thread meet in one object: start() launches run(), which publishes
 * the loop and the connection under the mutex, then serves the bus until stop() quits the loop and
 * joins. Registrations arrive on that thread and are read from the test's thread as a copy. Calls
 * in the other direction reuse the same connection, but their replies come back through the
 * calling thread's main context, so start() has to succeed before an item can be asked anything.
 */
#pragma once
// A minimal StatusNotifierWatcher with a tray host, as a desktop's panel offers it: it owns
// the watcher's name on the session bus, takes item registrations and says a host shows
// them. It runs on a thread of its own, so it answers while a test waits on anything else,
// also for the app started as a separate process. Calls to the items (`call`) are answered
// on the calling thread's loop (pump it with `pump_until`).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk/gtk_test_support.hpp"

namespace tovrand::test {

class MiniWatcher {
 public:
  // With no session bus address the error is freed and address_ stays empty, which makes
  // available() and start() return false.
  MiniWatcher() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (err) g_error_free(err);
    if (address) address_ = address;
    g_free(address);
  }
  // The thread is joined first because run() and its D-Bus callbacks use this object through a raw
  // pointer.
  ~MiniWatcher() {
    stop();
    if (bus) g_object_unref(bus);
  }
  MiniWatcher(const MiniWatcher&) = delete;
  MiniWatcher& operator=(const MiniWatcher&) = delete;

  bool available() const { return !address_.empty(); }

  // Starts the watcher; true once it owns the name.
  bool start() {
    if (!available() || thread_.joinable()) return false;
    thread_ = std::thread([this] { run(); });
    std::unique_lock lk(mu_);
    // Waiting on failed_ as well lets a refused name or a failed connection end the wait at once
    // instead of after ten seconds.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return owned_ || failed_; });
    return owned_;
  }

  // Gives the name up and ends the thread: to the items the watcher has gone.
  void stop() {
    if (!thread_.joinable()) return;
    {
      // run() clears loop_ under this same mutex before releasing the loop, so the quit cannot
      // reach a freed one. The lock is dropped before the join, since run() needs it to finish.
      std::lock_guard lk(mu_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }

  std::vector<std::string> registered() const {
    std::lock_guard lk(mu_);
    return registered_;
  }

  // A call to an item, answered while the calling thread's loop runs.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    if (!bus) return nullptr;
    struct Reply {
      GVariant* value = nullptr;
      bool done = false;
    } reply;
    g_dbus_connection_call(
        bus, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          r->done = true;
        },
        &reply);
    pump_until([&] { return reply.done; }, std::chrono::seconds(10));
    return reply.value;
  }

  // Asks the item anew on each call, so a changed tooltip shows up at once. In the tuple
  // (sa(iiay)ss) child 0 is a string, child 1 the image array and child 2 the title; a failed call
  // or another type gives nullopt.
  std::optional<std::string> tooltip_title(const std::string& item) {
    GVariant* r = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> title;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      GVariant* t = g_variant_get_child_value(v, 2);
      title = g_variant_get_string(t, nullptr);
      g_variant_unref(t);
    }
    g_variant_unref(v);
    g_variant_unref(r);
    return title;
  }

  GDBusConnection* bus = nullptr;  // the watcher's own connection, set by start()

 private:
  static constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration, so this must come before both.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* w = static_cast<MiniWatcher*>(data);
          // GDBus rejects methods absent from kXml, so the other case here is a host registration,
          // which is acknowledged without being recorded.
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lk(w->mu_);
            w->registered_.push_back(service);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer data) -> GVariant* {
          auto* w = static_cast<MiniWatcher*>(data);
          std::string_view n = name;
          if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (n == "ProtocolVersion") return g_variant_new_int32(0);
          // The one property left is the item list; with no registrations it is an empty array.
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          std::lock_guard lk(w->mu_);
          for (auto& r : w->registered_) g_variant_builder_add(&b, "s", r.c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    guint object_id = 0, own_id = 0;
    if (conn && info) {
      // The object is exported before the name is requested, so a client that reacts to the name
      // appearing finds it there.
      object_id = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
      own_id = g_bus_own_name_on_connection(
          conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* w = static_cast<MiniWatcher*>(data);
            std::lock_guard lk(w->mu_);
            w->owned_ = true;
            w->cv_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* w = static_cast<MiniWatcher*>(data);
            std::lock_guard lk(w->mu_);
            w->failed_ = true;
            w->cv_.notify_all();
          },
          this, nullptr);
    }
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lk(mu_);
      loop_ = loop;
      if (!conn || !object_id) {
        failed_ = true;
        cv_.notify_all();
      }
      // The name callbacks run only inside the loop below, so bus is set before owned_ can become
      // true. The extra reference keeps it usable after run() drops its own.
      if (conn && !bus) bus = G_DBUS_CONNECTION(g_object_ref(conn));
    }
    if (!failed_) g_main_loop_run(loop);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(conn, object_id);
    // Let the release reach the bus before the thread's context goes.
    if (conn) g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    // Dispatches what is already pending without blocking.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    {
      std::lock_guard lk(mu_);
      loop_ = nullptr;
      owned_ = false;
    }
    g_main_loop_unref(loop);
    if (info) g_dbus_node_info_unref(info);
    if (conn) g_object_unref(conn);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  // Guards loop_, owned_, failed_ and registered_ between the two threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false, failed_ = false;
  std::vector<std::string> registered_;
};

}  // namespace tovrand::test
