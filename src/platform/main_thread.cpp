#include "platform/main_thread.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <atomic>
#include <thread>

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

namespace parloo::desktop {

namespace {
std::atomic<std::thread::id>& main_thread_id() {
  static std::atomic<std::thread::id> id{};
  return id;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

Status init_gtk(int* argc, char*** argv, SessionKind session) {
  if (session == SessionKind::Wayland) {
    // Native Wayland only: under Xwayland the overlay could not be a layer
    // surface and the focused window would be an X11 guess.
    gdk_set_allowed_backends("wayland");
    // GTK's app id is the program name; as the desktop entry's name it lets
    // the compositor find the window's icon and name.
    g_set_prgname("com.parloo.app");
    if (!gtk_init_check(argc, argv)) {
      return make_error("Parloo could not connect to the Wayland compositor \"" +
                        std::string(g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY") : "wayland-0") +
                        "\"");
    }
    main_thread_id().store(std::this_thread::get_id());
    return {};
  }
  // The key listener and the paste keystroke are X11 programs: keep GDK on
  // X11 so every part talks to the same display.
  // The key listener and paste back end use display connections of their
  // own on other threads.
  XInitThreads();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(argc, argv)) {
    return make_error("Parloo needs an X11 display: could not open display \"" +
                      std::string(g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "") + "\"");
  }
  main_thread_id().store(std::this_thread::get_id());
  return {};
}

bool on_main_thread() { return main_thread_id().load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

}  // namespace parloo::desktop
