#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <system_error>

#include "files.h"
#include "platform/assets.h"

namespace parloo::desktop {

namespace fs = std::filesystem;

struct Tray::Impl {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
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
// directory only this user can write.
std::optional<fs::path> write_tray_icon() {
  auto data = embedded_file("icons/parloo-tray.png");
  if (!data) return std::nullopt;
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "com.parloo.app" / "icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  fs::permissions(dir.parent_path(), fs::perms::owner_all, ec);
  SaveOptions options;
  options.sync = false;
  if (!save_file_atomically(dir / "parloo-tray.png", *data, options)) return std::nullopt;
  return dir;
}

void on_open(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->actions.open) impl->actions.open();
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

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
}

Result<std::unique_ptr<Tray>> Tray::create(TrayActions actions) {
  auto impl = std::make_unique<Impl>();
  impl->actions = std::move(actions);
  auto icon_dir = write_tray_icon();
  // Without the icon file the item still shows, without an image.
  impl->indicator = app_indicator_new("com.parloo.app", icon_dir ? "parloo-tray" : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return make_error("could not create the tray icon");
  if (icon_dir) app_indicator_set_icon_theme_path(impl->indicator, icon_dir->c_str());
  // The item's title is what tray hosts show as its tooltip.
  app_indicator_set_title(impl->indicator, "Parloo");

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  GtkWidget* open = gtk_menu_item_new_with_label("Settings…");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(open, "activate", G_CALLBACK(on_open), impl.get());
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), impl.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), quit);
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace parloo::desktop
