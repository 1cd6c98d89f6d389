#include "platform/linux_system.h"
#include "files.h"
#include "jsonio.h"
#include "permissions.h"
#include "platform/x11_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

namespace parloo::desktop {

namespace fs = std::filesystem;

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

PermissionStatus get_permissions() {
  PermissionStatus status;
  if (wayland_session()) {
    static std::once_flag said;
    std::call_once(said, [] {
      log_line("[hotkey]",
               "this is a Wayland session: the hotkey and paste work only with X11 programs "
               "(Wayland support is a later step)");
    });
    return status;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return status;
  keep_x_errors(display);
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    int major = 2, minor = 0;
    status.input_monitoring = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
  }
  int major = 0, minor = 0;
  status.accessibility = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
  XCloseDisplay(display);
  return status;
}

std::string permissions_json(const PermissionStatus& status) {
  return std::string("{\"accessibility\":") + (status.accessibility ? "true" : "false") +
         ",\"input_monitoring\":" + (status.input_monitoring ? "true" : "false") + "}";
}

bool launch_at_login_enabled() {
  const char* home = std::getenv("HOME");
  // An empty HOME would put the entry under the working directory.
  if (!home || !*home) return false;
  std::error_code ec;
  auto path = autostart_entry_path(home, std::getenv("XDG_CONFIG_HOME"));
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<std::string> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return path.string();
}

Status set_launch_at_login(bool enabled) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return make_error("HOME is not set");
  auto path = autostart_entry_path(home, std::getenv("XDG_CONFIG_HOME"));
  std::error_code ec;
  if (!enabled) {
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
    if (!fs::remove(path, ec) && ec) return make_error(ec.message());
    return {};
  }
  auto program = executable_path();
  if (!program) return program.error();
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error(ec.message());
  SaveOptions options;
  options.sync = false;
  return save_file_atomically(path, autostart_desktop_entry(*program), options);
}

void open_with_system(const std::string& target) {
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    g_clear_error(&error);
  }
}

namespace {

std::string window_class(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return "";
  std::string name = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

Window active_window(Display* display) {
  Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (property != None) {
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &remaining, &data) == Success &&
        data) {
      Window window = count == 1 && format == 32 ? *reinterpret_cast<Window*>(data) : None;
      XFree(data);
      if (window != None) return window;
    }
  }
  Window focus = None;
  int revert;
  XGetInputFocus(display, &focus, &revert);
  return focus == PointerRoot ? None : focus;
}

}  // namespace

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string application_name_for_class(const std::vector<DesktopEntry>& entries, std::string_view wm_class) {
  if (wm_class.empty()) return "";
  auto first = [&](auto matches) -> const DesktopEntry* {
    for (const auto& entry : entries) {
      if (!entry.name.empty() && matches(entry)) return &entry;
    }
    return nullptr;
  };
  auto stem = [](const DesktopEntry& entry) {
    std::string_view id = entry.id;
    if (id.size() > 8 && id.substr(id.size() - 8) == ".desktop") id.remove_suffix(8);
    return id;
  };
  const DesktopEntry* found = first([&](const DesktopEntry& e) { return e.startup_wm_class == wm_class; });
  if (!found) found = first([&](const DesktopEntry& e) { return same_ignoring_case(e.startup_wm_class, wm_class); });
  if (!found) found = first([&](const DesktopEntry& e) { return same_ignoring_case(stem(e), wm_class); });
  if (!found) {
    found = first([&](const DesktopEntry& e) {
      std::string_view id = stem(e);
      auto dot = id.rfind('.');
      return dot != std::string_view::npos && same_ignoring_case(id.substr(dot + 1), wm_class);
    });
  }
  return found ? found->name : "";
}

std::vector<DesktopEntry> installed_applications() {
  std::vector<DesktopEntry> out;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    DesktopEntry entry;
    if (const char* id = g_app_info_get_id(info)) entry.id = id;
    if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info))) {
      entry.startup_wm_class = wm_class;
    }
    if (const char* name = g_app_info_get_name(info)) entry.name = name;
    out.push_back(std::move(entry));
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

parloo::AppNames application_names(const std::vector<std::string>& wm_classes) {
  parloo::AppNames names;
  if (wm_classes.empty()) return names;
  std::vector<DesktopEntry> entries = installed_applications();
  for (const auto& wm_class : wm_classes) {
    std::string name = application_name_for_class(entries, wm_class);
    if (!name.empty()) names.emplace(wm_class, std::move(name));
  }
  return names;
}

bool gpu_rendering_available(void* connection) {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::string_view(software) != "0") return false;
  bool render_node = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) render_node = true;
  }
  if (!render_node) return false;
  auto* display = static_cast<Display*>(connection);
  if (!display) return true;
  // NVIDIA's own X driver renders on the GPU without offering DRI.
  int opcode, event, error;
  return XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
         XQueryExtension(display, "DRI2", &opcode, &event, &error) ||
         XQueryExtension(display, "NV-GLX", &opcode, &event, &error);
}

std::string active_window_class() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "";
  keep_x_errors(display);
  std::string name = active_window_class_on(display);
  XCloseDisplay(display);
  return name;
}

std::string active_window_class_on(void* connection) {
  auto* display = static_cast<Display*>(connection);
  // The window can vanish between the look-up and the query: its errors stay
  // on this connection (the requests simply fail).
  keep_x_errors(display);
  std::string name;
  Window window = active_window(display);
  // The focus may sit on a child of the application's top-level window.
  for (int depth = 0; window != None && depth < 16 && name.empty(); ++depth) {
    name = window_class(display, window);
    if (!name.empty()) break;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  (void)take_x_error(display);
  return name;
}

}  // namespace parloo::desktop
