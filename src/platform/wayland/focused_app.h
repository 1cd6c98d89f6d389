// The focused window's application id in a Wayland session: the history's
// "app" and the terminal check of the paste.
#pragma once

#include <optional>
#include <string>

#include "storage/datadir.h"
#include "platform/wayland/sway_ipc.h"

namespace parloo::desktop::wayland {

// On sway ($SWAYSOCK set) the focused view's app id from its IPC tree;
// elsewhere ($WAYLAND_DISPLAY set) the activated toplevel's app id from
// zwlr_foreign_toplevel_manager_v1 (Hyprland, river, niri, ...); "" when
// neither answers (one stderr line per failure) or the compositor offers
// neither.
std::string focused_app_id(const EnvLookup& env = process_env);

// The area of the output with the focused window, on sway; nullopt elsewhere
// or when sway cannot be asked.
std::optional<OutputArea> focused_output_area(const EnvLookup& env = process_env);

}  // namespace parloo::desktop::wayland
