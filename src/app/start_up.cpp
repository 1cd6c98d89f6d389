/*
 * Loads everything stored in the data directory and assembles the shared application state from
 * it. Leftover temporary files are cleared before any stored file is read, and the hotkey is
 * published before the state exists.
 */
#include "app/start_up.h"

#include "core/files.h"
#include "keys/hotkey.h"
#include "recognition/model_files.h"
#include "storage/settings.h"
#include "storage/usage.h"

namespace parloo {

namespace fs = std::filesystem;

LoadedApp load_app_state(const fs::path& data_dir) {
  remove_stale_temporaries(data_dir);
  set_models_dir(data_dir / "models");
  load_usage(data_dir / "cloud_usage.json");
  LoadedSettings settings = load_settings(data_dir / "settings.json");
  // Must come before the settings are moved into the state below, which leaves this copy's
  // contents unspecified.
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
