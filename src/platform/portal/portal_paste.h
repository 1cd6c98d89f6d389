// Paste where the compositor offers no virtual keyboard: the clipboard
// through another back end (X11 on Xwayland, or data-control), the paste
// shortcut through the RemoteDesktop portal.
#pragma once

#include <memory>
#include <vector>

#include "paste/clipboard.h"
#include "platform/portal/remote_desktop.h"

namespace parloo::desktop::portal {

// Ctrl+V as keysyms (Ctrl+Shift+V for terminals).
std::vector<int> paste_keysyms(bool terminal);

// The clipboard of `clipboard`, the keystroke through `keyboard`; failures
// of the keystroke are logged ("[paste] ...").
std::shared_ptr<ClipboardBackend> make_portal_paste_backend(std::shared_ptr<ClipboardBackend> clipboard,
                                                            std::shared_ptr<RemoteDesktop> keyboard);

}  // namespace parloo::desktop::portal
