// The focused application on X11: the class name of the active window.
// Xlib alone (no GTK), so the command line can link it.
#pragma once

#include <string>

namespace parloo::desktop {

// The class name (second WM_CLASS string) of the active window
// (_NET_ACTIVE_WINDOW, else the input focus); "" when none is found. Uses its
// own display connection, so any thread may call it.
std::string active_window_class();
// The same on an open connection (a Display*) that the caller owns.
std::string active_window_class_on(void* display);

}  // namespace parloo::desktop
