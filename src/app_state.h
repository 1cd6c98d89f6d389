// The one shared application state and the handle through which any thread
// reaches it and emits events to the pages.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "files.h"
#include "history.h"
#include "jsonio.h"
#include "types.h"

namespace parloo {

struct AppState {
  AppState(std::filesystem::path data_dir, Settings settings, UnreadableKeeper settings_keeper,
           LoadedHistory history);

  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;

  Settings settings_copy() const;
  void replace_settings(Settings settings);

  // Writes "settings.json" (keeping an unreadable original aside once).
  Result<Settings> save_settings_file(const Json& value);

  HistoryStore history;

 private:
  mutable std::shared_mutex settings_mutex_;
  Settings settings_;
  std::mutex settings_file_mutex_;
  UnreadableKeeper settings_keeper_;
};

// Receives events for the pages: name, target window label ("main",
// "overlay", or "" for every window), payload as JSON text.
using EventEmitter =
    std::function<void(std::string_view event, std::string_view window, const std::string& payload)>;

// Cheap, copyable reference to the running application.
class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<AppState> state, EventEmitter emitter)
      : state_(std::move(state)), emitter_(std::move(emitter)) {}

  AppState& state() const;
  void emit(std::string_view event, std::string_view window, const std::string& payload) const;

 private:
  std::shared_ptr<AppState> state_;
  EventEmitter emitter_;
};

// Start-up of the stored state for a data directory: usage ledger, settings
// and history loaded as the program does it. Also publishes the hotkey.
struct LoadedApp {
  std::shared_ptr<AppState> state;
  bool settings_from_file = false;
};
LoadedApp load_app_state(const std::filesystem::path& data_dir);

}  // namespace parloo
