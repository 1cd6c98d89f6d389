// Paste on wlroots compositors without an X server: the clipboard through
// data-control, the paste shortcut through a virtual keyboard, both on the
// program's own Wayland connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "paste/clipboard.h"
#include "core/error.h"

namespace parloo::desktop {

struct WaylandPasteOptions {
  size_t max_total_bytes = 64u << 20;            // larger content: text only
  std::chrono::milliseconds per_format{1000};    // reading one format of the user's clipboard
  std::chrono::milliseconds answer{2000};        // the compositor answering a request
  // The virtual keyboard's keymap upload -> its first key: sway drops a key
  // that follows the upload too closely.
  std::chrono::milliseconds keymap_settle{300};
  std::chrono::milliseconds delivery_wait{300};  // shortcut sent -> target asking for the text
  std::chrono::milliseconds hold{150};           // shortcut sent -> the next paste's text offered
  // The focused window's app id, for Ctrl+Shift+V in terminals; empty when
  // unknown (then Ctrl+V).
  std::function<std::string()> focused_app_id;
  // Presses the paste shortcut some other way (the RemoteDesktop portal);
  // then no virtual keyboard is needed.
  std::function<void()> keystroke;
};

// Which of the protocols paste needs the compositor offers.
struct WaylandPasteProtocols {
  bool data_control = false;  // ext-data-control-v1 or zwlr-data-control-v1
  bool ext_data_control = false;
  bool virtual_keyboard = false;
  bool seat = false;
  bool complete() const { return data_control && virtual_keyboard && seat; }
};
Result<WaylandPasteProtocols> wayland_paste_protocols();
// Both protocols (and a seat) are offered: what "accessibility" means in a
// Wayland session.
bool wayland_paste_protocols_offered();

// The back end, connected; an error naming what is missing otherwise.
Result<std::shared_ptr<ClipboardBackend>> make_wayland_paste_backend(WaylandPasteOptions options = {});

// Start-up's form: installs the Wayland back end as the process-wide paste,
// or logs one "[paste]" line saying why there is none.
void install_wayland_paste(std::function<std::string()> focused_app_id = {});

}  // namespace parloo::desktop
