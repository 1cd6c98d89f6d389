#include "platform/wayland/layer_overlay.h"

#include <gtk-layer-shell.h>

namespace parloo::desktop::wayland {

bool make_layer_overlay(GtkWindow* window) {
  if (!gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "parloo-overlay");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // The whole output, panels included, as the X11 overlay covers its monitor.
  for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                    GTK_LAYER_SHELL_EDGE_BOTTOM}) {
    gtk_layer_set_anchor(window, edge, TRUE);
    gtk_layer_set_margin(window, edge, 0);
  }
  gtk_layer_set_exclusive_zone(window, -1);
  return true;
}

void put_layer_overlay_on(GtkWindow* window, const std::optional<OutputArea>& area) {
  GdkMonitor* chosen = nullptr;
  if (area) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    for (int i = 0; i < gdk_display_get_n_monitors(display) && !chosen; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      if (r.x == area->x && r.y == area->y && r.width == area->width && r.height == area->height) chosen = monitor;
    }
  }
  if (gtk_layer_get_monitor(window) != chosen) gtk_layer_set_monitor(window, chosen);
}

}  // namespace parloo::desktop::wayland
