// Start-up of the stored state: what both programs do first with their data
// directory, here because it reaches beyond storage (the hotkey the key
// sources watch, the models directory the recogniser reads).
#pragma once

#include <filesystem>
#include <memory>

#include "storage/app_state.h"

namespace parloo {

// Start-up of the stored state for a data directory: usage ledger, settings
// and history loaded as the program does it. Also publishes the hotkey.
struct LoadedApp {
  std::shared_ptr<AppState> state;
  bool settings_from_file = false;
};
// The models directory is registered too.
LoadedApp load_app_state(const std::filesystem::path& data_dir);

}  // namespace parloo
