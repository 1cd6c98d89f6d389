#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>
#include <optional>
#include <system_error>

#include "core/files.h"
#include "platform/assets.h"

namespace parloo::desktop {

namespace fs = std::filesystem;

struct Tray::Impl {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::optional<fs::path> icon_dir;
  GDBusConnection* bus = nullptr;
  bool connected = false;
  int attempts = 0;
  guint check_timer = 0;
  guint host_watch = 0;  // waiting for a tray host before building the item

  void build();
  void schedule_check();
};

namespace {

GdkPixbuf* embedded_pixbuf(const char* path) {
  auto data = embedded_file(path);
  if (!data) return nullptr;
  GInputStream* stream = g_memory_input_stream_new_from_data(data->data(),
                                                             static_cast<gssize>(data->size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// The tray host reads the icon by name from a theme path: put it in a
// directory only this user can write. One image (the pages' logo) serves the
// windows and the tray; hosts scale it.
std::optional<fs::path> write_tray_icon() {
  auto data = embedded_file("icons/parloo.png");
  if (!data) return std::nullopt;
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "com.parloo.app" / "icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  fs::permissions(dir.parent_path(), fs::perms::owner_all, ec);
  SaveOptions options;
  options.sync = false;
  if (!save_file_atomically(dir / "parloo.png", *data, options)) return std::nullopt;
  return dir;
}

void on_open(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->actions.open) impl->actions.open();
}

void on_paste_last(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->actions.paste_last) impl->actions.paste_last();
}

void on_quit(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->actions.quit) impl->actions.quit();
}

}  // namespace

void set_default_window_icon() {
  if (GdkPixbuf* icon = embedded_pixbuf("icons/parloo.png")) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

namespace {

bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Tray::Impl*>(data)->connected = connected;
}

// libayatana-appindicator's status-icon fallback (no tray host) looks for its
// icon theme path in the default theme's search path with a loop that reads
// past the end of the array unless it finds the path first; putting the path
// there ourselves ends that loop inside the array.
void add_to_icon_search_path(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

void Tray::Impl::build() {
  if (indicator) {
    g_signal_handlers_disconnect_by_data(indicator, this);
    g_object_unref(indicator);
  }
  connected = false;
  // Without the icon file the item still shows, without an image.
  // A rebuilt item needs an id of its own: the abandoned one keeps its
  // objects on the bus.
  std::string id = attempts == 0 ? "com.parloo.app" : "com.parloo.app." + std::to_string(attempts + 1);
  indicator = app_indicator_new(id.c_str(), icon_dir ? "parloo" : "",
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(on_connection_changed), this);
  if (icon_dir) {
    add_to_icon_search_path(*icon_dir);
    app_indicator_set_icon_theme_path(indicator, icon_dir->c_str());
  }
  // The library has no tooltip of its own: hosts show the item's title as
  // one, and screen readers read the icon's description.
  if (icon_dir) app_indicator_set_icon_full(indicator, "parloo", "Parloo");
  app_indicator_set_title(indicator, "Parloo");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// libayatana-appindicator can lose the race between its own bus connection
// and a tray host that is already there, and then never registers: build the
// item again while a host is present and the item is not connected to it.
void Tray::Impl::schedule_check() {
  check_timer = g_timeout_add(
      1500,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Tray::Impl*>(data);
        impl->check_timer = 0;
        if (impl->connected || impl->attempts >= 5 || !watcher_present()) return G_SOURCE_REMOVE;
        ++impl->attempts;
        impl->build();
        impl->schedule_check();
        return G_SOURCE_REMOVE;
      },
      this);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->host_watch) g_bus_unwatch_name(impl_->host_watch);
  if (impl_->check_timer) g_source_remove(impl_->check_timer);
  if (impl_->indicator) {
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  if (impl_->bus) g_object_unref(impl_->bus);
}

Result<std::unique_ptr<Tray>> Tray::create(TrayActions actions) {
  // The tray item lives on the session bus: without it there is no tray.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string message = std::string("no tray icon: the session bus is not reachable: ") +
                          (error ? error->message : "unknown error");
    g_clear_error(&error);
    return make_error(message);
  }
  auto impl = std::make_unique<Impl>();
  // Held for the item's life: the library then finds the connection ready,
  // which narrows the race below.
  impl->bus = bus;
  impl->actions = std::move(actions);
  impl->icon_dir = write_tray_icon();
  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  GtkWidget* paste_last = gtk_menu_item_new_with_label("Paste last dictation");
  g_signal_connect(paste_last, "activate", G_CALLBACK(on_paste_last), impl.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), paste_last);
  GtkWidget* open = gtk_menu_item_new_with_label("Settings…");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(open, "activate", G_CALLBACK(on_open), impl.get());
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), impl.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), quit);
  gtk_widget_show_all(impl->menu);
  // Without a tray host the library falls back to a GtkStatusIcon, which
  // exists on X11 only (on Wayland it trips GTK assertions, as under KWin
  // before plasmashell runs): there the item waits for a host to appear.
  GdkDisplay* display = gdk_display_get_default();
  const bool x11 = display && std::string(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
  if (!x11 && !watcher_present()) {
    impl->host_watch = g_bus_watch_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* impl = static_cast<Tray::Impl*>(data);
          if (impl->indicator) return;
          impl->build();
          impl->schedule_check();
        },
        nullptr, impl.get(), nullptr);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
  }
  impl->build();
  if (!impl->indicator) return make_error("could not create the tray icon");
  impl->schedule_check();
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace parloo::desktop
