/*
 * Keeps the settings record in memory in step with settings.json and holds it beside the history
 * and kept dictations that the commands share. load_app_state reads the files once and builds the
 * state; later, settings_copy looks for a changed file before it answers. settings_file_mutex_
 * guards the file's stamp and keeper, settings_mutex_ only the record, and where both are held the
 * file lock comes first.
 */
#include "app/app_state.h"

#include <cstdio>
#include <cstdlib>

#include "keys/hotkey.h"
#include "storage/settings.h"
#include "storage/usage.h"
#include "recognition/model_files.h"

namespace parloo {

namespace fs = std::filesystem;

// Paths are built from data_dir because dir has already been moved from. A caller that loaded the
// file passes that load's stamp, so an edit made since then still counts as a change.
AppState::AppState(fs::path dir, Settings settings, UnreadableKeeper settings_keeper,
                   LoadedHistory loaded_history, std::optional<FileStamp> settings_seen)
    : data_dir(std::move(dir)),
      settings_path(data_dir / "settings.json"),
      history(data_dir / "history.json", std::move(loaded_history)),
      kept(data_dir / kKeptDirName),
      settings_(std::move(settings)),
      settings_keeper_(std::move(settings_keeper)),
      settings_seen_(settings_seen ? *settings_seen : file_stamp(settings_path)) {}

void AppState::reload_settings_if_changed() const {
  // A save in progress sets the record itself; readers do not wait for it.
  std::unique_lock file_lock(settings_file_mutex_, std::try_to_lock);
  if (!file_lock || file_stamp(settings_path) == settings_seen_) return;
  LoadedSettings loaded = load_settings(settings_path);
  // Stored before the file is judged, so an unusable file is loaded once and not again on every
  // read.
  settings_seen_ = loaded.stamp;
  if (loaded.keeper.pending()) {
    // Unusable now: the record stays, the file is kept aside at the next save.
    settings_keeper_ = std::move(loaded.keeper);
    return;
  }
  settings_keeper_ = UnreadableKeeper();
  publish_hotkey(loaded.settings.hotkey);
  {
    std::unique_lock lock(settings_mutex_);
    settings_ = std::move(loaded.settings);
  }
  // Released before the hook runs: a hook that reads or saves the settings would otherwise lock a
  // mutex its own thread holds.
  file_lock.unlock();
  if (platform.settings_reloaded) platform.settings_reloaded();
}

Settings AppState::settings_copy() const {
  reload_settings_if_changed();
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void AppState::replace_settings(Settings settings) {
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

Result<Settings> AppState::save_settings_file(const Json& value,
                                              const std::function<void(const Settings&)>& before_swap) {
  // Serialises writers of the file and reloads; the settings lock is taken
  // only for the swap.
  std::lock_guard lock(settings_file_mutex_);
  auto saved = save_settings(settings_path, value, &settings_keeper_, &settings_seen_);
  if (!saved) return saved;
  // Runs under the file lock while settings_ still holds the old record, so the callback must use
  // its argument and must not save again.
  if (before_swap) before_swap(*saved);
  replace_settings(*saved);
  return saved;
}

void AppState::remember_last_text(uint64_t at, std::string text) {
  std::lock_guard lock(last_text_mutex_);
  last_text_at_ = at;
  last_text_ = std::move(text);
}

std::string AppState::last_text() const {
  std::vector<Dictation> records = history.snapshot();
  std::lock_guard lock(last_text_mutex_);
  // The later time wins, and a tie goes to the remembered text: one from 500 beats a newest record
  // at 400 but loses to one at 600.
  if (!last_text_.empty() && (records.empty() || last_text_at_ >= records.back().at)) return last_text_;
  return records.empty() ? std::string() : records.back().text;
}

AppState& AppHandle::state() const {
  if (!state_) {
    std::fputs("application state used before start-up registered it\n", stderr);
    std::abort();
  }
  return *state_;
}

// Without an emitter, as in a one-off command line call, events are dropped.
void AppHandle::emit(std::string_view event, std::string_view window, const std::string& payload) const {
  if (emitter_) emitter_(event, window, payload);
}

LoadedApp load_app_state(const fs::path& data_dir) {
  remove_stale_temporaries(data_dir);
  set_models_dir(data_dir / "models");
  load_usage(data_dir / "cloud_usage.json");
  LoadedSettings settings = load_settings(data_dir / "settings.json");
  publish_hotkey(settings.settings.hotkey);
  LoadedHistory history = load_history(data_dir / "history.json");
  LoadedApp app;
  app.settings_from_file = settings.from_file;
  app.state = std::make_shared<AppState>(data_dir, std::move(settings.settings),
                                         std::move(settings.keeper), std::move(history),
                                         settings.stamp);
  return app;
}

}  // namespace parloo
