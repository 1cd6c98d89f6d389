// A paste target for the desktop tests: a window with a text entry that
// prints its whole text on every change ("TEXT <json>"), and every click on
// the window ("CLICK x y", root coordinates), and every key press with its
// modifiers ("KEY ctrl shift v"). Prints "READY <window id>" once shown.
// Arguments: [title] [--class NAME] (the WM_CLASS class name) [--wayland]
// (a native Wayland window; READY then names no window id) [--terminal]
// (pastes with Ctrl+Shift+V and swallows Ctrl+V, as terminal emulators do)
// [--slow-paste MS] (asks for the clipboard only MS milliseconds after
// Ctrl+V, as a busy application may).
#include "core/jsonio.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_changed(GtkEditable* editable, gpointer) {
  char* text = gtk_editable_get_chars(editable, 0, -1);
  print_line("TEXT " + parloo::json_quote(text ? text : ""));
  g_free(text);
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  print_line("CLICK " + std::to_string(static_cast<int>(event->x_root)) + " " +
             std::to_string(static_cast<int>(event->y_root)));
  return FALSE;
}

bool terminal = false;
guint slow_paste_ms = 0;

gboolean paste_late(gpointer data) {
  gtk_editable_paste_clipboard(GTK_EDITABLE(data));
  return G_SOURCE_REMOVE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  std::string line = "KEY";
  if (event->state & GDK_CONTROL_MASK) line += " ctrl";
  if (event->state & GDK_SHIFT_MASK) line += " shift";
  if (event->state & GDK_MOD1_MASK) line += " alt";
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  line += " " + std::string(name ? name : "?");
  print_line(line);
  const bool control = event->state & GDK_CONTROL_MASK;
  if (terminal && control && gdk_keyval_to_lower(event->keyval) == GDK_KEY_v) {
    if (event->state & GDK_SHIFT_MASK) gtk_editable_paste_clipboard(GTK_EDITABLE(data));
    return TRUE;
  }
  if (slow_paste_ms > 0 && control && gdk_keyval_to_lower(event->keyval) == GDK_KEY_v) {
    g_timeout_add(slow_paste_ms, paste_late, data);
    return TRUE;
  }
  return FALSE;
}

gboolean announce(gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (GDK_IS_X11_WINDOW(gdk_window)) print_line("READY " + std::to_string(GDK_WINDOW_XID(gdk_window)));
  else print_line("READY 0");
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Paste target";
  bool wayland = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--class" && i + 1 < argc) gdk_set_program_class(argv[++i]);
    else if (arg == "--wayland") wayland = true;
    else if (arg == "--terminal") terminal = true;
    else if (arg == "--slow-paste" && i + 1 < argc) slow_paste_ms = static_cast<guint>(std::stoul(argv[++i]));
    else title = arg;
  }
  gdk_set_allowed_backends(wayland ? "wayland" : "x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GdkRGBA white{1, 1, 1, 1};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &white);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_end(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  g_timeout_add(50, announce, window);
  gtk_main();
  return 0;
}
