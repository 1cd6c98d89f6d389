// X errors on the display connections that worker threads open for
// themselves (key listener, paste keystroke, window look-ups).
//
// Xlib's error handler is one per process, and GDK swaps it in and out for
// its own error traps on the main thread. Errors on a worker's connection are
// therefore caught by a hook on that connection alone: they never reach the
// process-wide handler, and nothing here ever replaces it.
#pragma once

#include <X11/Xlib.h>

namespace parloo::desktop {

// Keeps every later error on this connection for take_x_error instead of
// passing it to the process-wide handler (whose default ends the program).
// Call right after XOpenDisplay, on a connection the caller owns; later calls
// change nothing.
void keep_x_errors(Display* display);

// Waits until the server has handled every request sent so far (XSync) and
// returns the first error code kept since the last call (0: none).
int take_x_error(Display* display);

}  // namespace parloo::desktop
