// GNOME before 48 has no shortcut portal: the key comes from a custom
// keyboard shortcut in GNOME's own settings, which runs a command on press
// only, hence "parloo hotkey toggle". Added only when the user asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parloo::desktop {

inline constexpr const char* kToggleCommand = "parloo hotkey toggle";
inline constexpr const char* kToggleShortcutName = "Parloo dictation (start / finish)";
// Parloo's entry among the custom shortcuts.
inline constexpr const char* kToggleShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/parloo/";

// A portal trigger ("CTRL+ALT+space") as a GNOME accelerator
// ("<Control><Alt>space"); nullopt when the trigger cannot be read.
std::optional<std::string> gnome_accelerator(std::string_view trigger);

enum class GnomeShortcut { Unsupported, Absent, Added };
// Whether the custom-shortcut settings exist here and hold Parloo's entry.
GnomeShortcut gnome_toggle_shortcut();
// Adds (or updates) Parloo's entry with this accelerator.
Status add_gnome_toggle_shortcut(const std::string& accelerator);

}  // namespace parloo::desktop
