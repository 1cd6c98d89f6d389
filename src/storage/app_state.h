// The one shared application state and the handle through which any thread
// reaches it and emits events to the pages.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/files.h"
#include "storage/history.h"
#include "core/http.h"
#include "storage/kept.h"
#include "core/jsonio.h"
#include "core/types.h"

namespace parloo {

// Desktop services the commands need, supplied by the platform back end.
// Unset members behave as on a system without that service.
struct PlatformServices {
  std::function<std::string()> permissions_json;  // {"accessibility","input_monitoring"}
  std::function<void(const std::string& kind)> request_permission;
  std::function<bool()> launch_at_login;
  std::function<Status(bool enabled)> set_launch_at_login;
  std::function<Status(const std::string& path)> reveal_folder;
  // Applications' names for window classes (the names it knows).
  std::function<AppNames(const std::vector<std::string>& window_classes)> app_names;
  // Told of every saved settings record (the portal shortcut rebinds).
  std::function<void(const Settings&)> settings_saved;
  // Pastes into the focused application (the main window steps aside when
  // it has the focus); blocking. Unset where nothing can paste.
  std::function<Status(const std::string& text)> paste_text;
  // Told when the record was read again from a file another program changed
  // (the open pages take it in). Called on the reading thread.
  std::function<void()> settings_reloaded;
};

// A test recording in progress: stopping the capture, then the samples.
struct TestRecording {
  std::function<void()> stop;
  std::function<std::vector<float>()> take_samples;
};

struct AppState {
  // settings_seen: the stamp of the settings file the record was read from;
  // unset: the record is taken to match the file as it is now.
  AppState(std::filesystem::path data_dir, Settings settings, UnreadableKeeper settings_keeper,
           LoadedHistory history, std::optional<FileStamp> settings_seen = std::nullopt);

  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;
  HttpClient http;
  PlatformServices platform;
  // Off for one-shot command-line calls: a model load would outlive them.
  bool preload_models = true;

  // The Models page's test recording; the mutex is held while capture starts.
  std::mutex test_recording_mutex;
  std::optional<TestRecording> test_recording;

  // The record in memory, first taken again from "settings.json" when
  // another process saved it since this one last read or wrote it.
  Settings settings_copy() const;
  void replace_settings(Settings settings);

  // Writes "settings.json" under its file lock (keeping an unreadable
  // original aside first). On success, before_swap runs and the record
  // becomes the one in memory while the save still excludes reloads, so a
  // save by another process in between cannot leave memory and file apart.
  Result<Settings> save_settings_file(const Json& value,
                                      const std::function<void(const Settings&)>& before_swap = {});

  HistoryStore history;
  // Failed dictations with their audio ("recordings/").
  KeptStore kept;

  // The newest delivered text, also when history saving keeps it out of the
  // file: "Paste last dictation" pastes it.
  void remember_last_text(uint64_t at, std::string text);
  // The newest delivered text: this process's memory or the history's
  // newest record, whichever is newer; "" when there is none.
  std::string last_text() const;

 private:
  mutable std::mutex last_text_mutex_;
  uint64_t last_text_at_ = 0;
  std::string last_text_;

  void reload_settings_if_changed() const;

  mutable std::shared_mutex settings_mutex_;
  mutable Settings settings_;
  // Guards the two below and serialises this process's writes of the file.
  mutable std::mutex settings_file_mutex_;
  mutable UnreadableKeeper settings_keeper_;
  mutable FileStamp settings_seen_;
};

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

}  // namespace parloo
