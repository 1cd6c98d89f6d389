// Permissions and launch at login: the platform-neutral parts. The macOS
// launch agent and System Settings addresses are kept here as tested logic
// for a macOS back end; the XDG autostart entry is what Linux uses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parloo {

inline constexpr const char* kAppIdentifier = "com.parloo.app";

// "&", "<" and ">" replaced, in that order; quotes are left alone.
std::string escape_launch_agent_path(std::string_view path);

// The launch agent property list that starts the program at login.
std::string launch_agent_plist(std::string_view executable_path);

// <home>/Library/LaunchAgents/com.parloo.app.plist
std::filesystem::path launch_agent_path(const std::filesystem::path& home);

// The System Settings privacy pane of a permission kind ("accessibility",
// "input_monitoring", "microphone"); nullopt for any other kind.
std::optional<std::string> system_settings_address(std::string_view kind);

// One argument of a desktop entry's Exec key, quoted as the Desktop Entry
// rules require (always in double quotes; `"`, "`", "$" and "\" escaped, "%"
// doubled) and then escaped as a string value (backslashes doubled, control
// characters written as \n, \t, \r).
std::string desktop_exec_argument(std::string_view argument);

// The XDG autostart entry that starts the program at login.
std::string autostart_desktop_entry(std::string_view executable_path);

// $XDG_CONFIG_HOME/autostart/com.parloo.app.desktop, or
// <home>/.config/autostart/... when XDG_CONFIG_HOME is unset or not absolute.
std::filesystem::path autostart_entry_path(const std::filesystem::path& home,
                                           const char* xdg_config_home);

}  // namespace parloo
