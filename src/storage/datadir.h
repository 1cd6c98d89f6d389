// Where the application keeps its files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace parloo {

inline constexpr const char* kAppIdentifier = "com.parloo.app";
inline constexpr const char* kAppName = "Parloo";
inline constexpr const char* kAppVersionText = PARLOO_VERSION;

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> process_env(const std::string& name);

// Linux: $XDG_DATA_HOME/com.parloo.app (when absolute), else
// ~/.local/share/com.parloo.app. No home directory is an error.
Result<std::filesystem::path> app_data_dir(const EnvLookup& env = process_env);

// macOS layout: ~/Library/Application Support/com.parloo.app.
Result<std::filesystem::path> macos_app_data_dir(const EnvLookup& env = process_env);

}  // namespace parloo
