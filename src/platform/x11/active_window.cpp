// The focused application on X11: the class name of the active window, the
// name history records as the dictation's target. Xlib alone (no GTK), so the
// command line links it too.
#include "platform/x11/active_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/x11_errors.h"

namespace parloo::desktop {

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
