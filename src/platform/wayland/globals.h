// What the Wayland compositor offers: the interface names of its globals,
// read once from a connection of our own, and the checks made on them.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace parloo::desktop::wayland {

// The registry's interface names (in announcement order) from a connection
// to $WAYLAND_DISPLAY; an error when no compositor can be reached.
Result<std::vector<std::string>> compositor_globals();

// Whether the paste can work: a virtual keyboard
// (zwp_virtual_keyboard_manager_v1) for Ctrl+V and a data-control manager
// (zwlr_data_control_manager_v1 or ext_data_control_manager_v1) to set the
// clipboard without a focused surface.
bool offers_paste_protocols(const std::vector<std::string>& interfaces);

}  // namespace parloo::desktop::wayland
