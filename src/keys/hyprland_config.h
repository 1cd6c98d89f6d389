// Hyprland's configuration file, read only for whether a key runs
// `parloo hotkey press`: under Hyprland nothing else shows that the key will
// reach Parloo before its first press.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace parloo {

// A configuration file is text a person writes; a larger one is not read.
inline constexpr uint64_t kMaxHyprlandConfigBytes = 1 << 20;

// $XDG_CONFIG_HOME/hypr/hyprland.conf, or <home>/.config/hypr/hyprland.conf
// when XDG_CONFIG_HOME is unset or not absolute.
std::filesystem::path hyprland_config_path(const std::filesystem::path& home, const char* xdg_config_home);

// Whether a line binds a key (bind, or bind with flag letters: binde, bindr,
// bindd, ...) to the exec or execr dispatcher with a command that runs
// `parloo hotkey press`. Comments do not count; files pulled in with
// `source` are not followed.
bool hyprland_config_binds_hotkey(std::string_view text);

}  // namespace parloo
