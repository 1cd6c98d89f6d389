// Paste on X11: the CLIPBOARD selection owned through GTK on the main thread
// (the paste itself runs on a worker and waits for the main thread), and the
// paste shortcut synthesised with XTest.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "paste/clipboard.h"

namespace parloo::desktop {

struct X11ClipboardLimits {
  size_t max_total_bytes = 64u << 20;                    // larger content: text only
  std::chrono::milliseconds per_target{1000};            // one format's transfer
  std::chrono::milliseconds targets{500};                // the list of formats
  std::chrono::milliseconds modifier_release_wait{1000}; // see post_paste_keystroke
  std::chrono::milliseconds delivery_wait{300};          // target fetching the text
  // The main loop taking the clipboard or answering a question; a write or
  // restore it has not started by then is dropped, never run late.
  std::chrono::milliseconds main_loop_wait{10000};
};

// The clipboard and keystroke back end. Needs init_gtk and a running main
// loop; must not be called on the main thread (it waits for it).
std::shared_ptr<ClipboardBackend> make_x11_clipboard_backend(X11ClipboardLimits limits = {});

// Start-up's form: installs the X11 back end as the process-wide paste.
void install_x11_paste();

}  // namespace parloo::desktop
