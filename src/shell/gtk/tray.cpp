// The tray icon: an Ayatana AppIndicator, whose image is a file and whose menu is a GtkMenu.
#include "shell/gtk/gtk_internal.hpp"

#include <unistd.h>

#include <filesystem>

#include "config/app_context.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

namespace tovrand {

namespace {

void on_tray_connection(AppIndicator*, gboolean connected, gpointer user_data) {
  static_cast<GtkShell*>(user_data)->note_tray_host(connected);
}

}  // namespace

Result<std::string> GtkShell::tray_icon_file(const TrayImage& image) {
  // The indicator names its icon by file: each image is written into a folder of the
  // user's cache, or of the temporary folder when the cache cannot be written.
  std::string name = "tovrand-tray-" + image.name;
  std::string first_error;
  for (const auto& dir : {std::filesystem::path(g_get_user_cache_dir()) / config::kAppIdentifier / "tray",
                          std::filesystem::path(g_get_tmp_dir()) / fmt::format("{}-tray-{}", config::kAppIdentifier,
                                                                               static_cast<unsigned>(getuid()))}) {
    auto written = write_file_atomic(dir / (name + ".png"), image.png);
    if (written) {
      if (tray_ && tray_->icon_dir != dir.string()) {
        tray_->icon_dir = dir.string();
        app_indicator_set_icon_theme_path(tray_->indicator, tray_->icon_dir.c_str());
      }
      tray_icon_dir_ = dir.string();
      return name;
    }
    if (first_error.empty()) first_error = written.error();
  }
  return fail(first_error);
}

Status GtkShell::create_tray(TraySpec spec) {
  if (tray_) return failf("a tray icon with the id `{}` already exists", spec.id);
  auto icon = tray_icon_file(spec.image);
  if (!icon) return fail(icon.error());
  auto dir = tray_icon_dir_;
  auto t = std::make_unique<Tray>();
  t->icon_dir = dir;
  t->id = spec.id;
  t->on_menu = std::move(spec.on_menu);
  t->on_icon = std::move(spec.on_icon);
  std::string indicator_id = std::string(config::kAppIdentifier) + "-" + spec.id;
  t->indicator = app_indicator_new_with_path(indicator_id.c_str(), icon->c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!t->indicator) return fail("the tray indicator could not be created");
  g_signal_connect(t->indicator, "connection-changed", G_CALLBACK(on_tray_connection), this);
  app_indicator_set_title(t->indicator, spec.tooltip.c_str());
  app_indicator_set_icon_full(t->indicator, icon->c_str(), spec.tooltip.c_str());
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  t->tooltip = spec.tooltip;
  tray_ = std::move(t);
  return set_tray_menu(spec.id, spec.menu);
}

void GtkShell::note_tray_host(bool connected) {
  if (connected == tray_connected_) return;
  tray_connected_ = connected;
  // Without a tray host the icon is not shown; the window, the shortcut and the menus
  // keep working.
  eprintln("[tovrand:tray] stage=host status={}", connected ? "connected" : "none");
}

bool GtkShell::tray_exists(std::string_view id) const { return tray_ && tray_->id == id; }

Status GtkShell::set_tray_menu(std::string_view id, const Menu& menu) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  tray_->items = menu;
  show_tray_menu();
  return {};
}

void GtkShell::show_tray_menu() {
  // AppIndicator hosts show no tooltip, so its text heads the menu as a row that cannot be
  // chosen: the user still sees learning mode or an offered update.
  std::vector<MenuItem> items;
  MenuItem heading = menu_text("", tray_->tooltip);
  heading.enabled = false;
  items.push_back(std::move(heading));
  items.push_back(menu_separator());
  items.insert(items.end(), tray_->items.items.begin(), tray_->items.items.end());
  GtkWidget* m = gtk_menu_new();
  gtk_detail::fill_menu(this, GTK_MENU_SHELL(m), items, true, nullptr, nullptr);
  gtk_widget_show_all(m);
  app_indicator_set_menu(tray_->indicator, GTK_MENU(m));
  // The indicator has no left-click signal of its own; a middle click opens the window.
  GList* children = gtk_container_get_children(GTK_CONTAINER(m));
  int index = 0;
  for (GList* l = children; l; l = l->next, ++index)
    if (static_cast<std::size_t>(index) < items.size() && items[index].id == "show")
      app_indicator_set_secondary_activate_target(tray_->indicator, GTK_WIDGET(l->data));
  g_list_free(children);
  tray_->menu = m;
}

GtkWidget* GtkShell::tray_menu_widget() const { return tray_ ? tray_->menu : nullptr; }

Status GtkShell::set_tray_icon(std::string_view id, const TrayImage& image) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  auto icon = tray_icon_file(image);
  if (!icon) return fail(icon.error());
  app_indicator_set_icon_full(tray_->indicator, icon->c_str(), app_indicator_get_title(tray_->indicator));
  return {};
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  tray_->tooltip = std::string(tooltip);
  app_indicator_set_title(tray_->indicator, tray_->tooltip.c_str());
  show_tray_menu();
  return {};
}

std::optional<PhysicalRect> GtkShell::tray_rect(std::string_view) const {
  // The indicator protocol does not tell where the host shows the icon.
  return std::nullopt;
}

}  // namespace tovrand
