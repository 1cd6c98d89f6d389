// Hyprland's configuration reader on arbitrary file content: never crashes,
// and a comment line added at the end never turns a file into one that binds
// the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/hyprland_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  const bool binds = parloo::hyprland_config_binds_hotkey(content);
  const std::string commented = std::string(content) + "\n# bind = , F9, exec, parloo hotkey press";
  if (parloo::hyprland_config_binds_hotkey(commented) != binds) std::abort();
  return 0;
}
