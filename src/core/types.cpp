/*
 * Maps the hotkey and provider enums to text names, and hotkey names back to keys by table
 * position.
 */
#include "core/types.h"

#include <array>

namespace parloo {

namespace {
// Indexed by the Hotkey byte value, so the order must match the enum.
constexpr std::array<std::string_view, 4> kHotkeyNames = {"fn", "right_command", "right_option",
                                                          "right_control"};
}

std::string_view hotkey_name(Hotkey key) {
  auto index = static_cast<size_t>(key);
  // A byte outside the enum reads as fn.
  return index < kHotkeyNames.size() ? kHotkeyNames[index] : kHotkeyNames[0];
}

std::optional<Hotkey> hotkey_from_name(std::string_view name) {
  for (size_t i = 0; i < kHotkeyNames.size(); ++i) {
    if (kHotkeyNames[i] == name) return static_cast<Hotkey>(i);
  }
  return std::nullopt;
}

std::string_view provider_name(Provider provider) {
  return provider == Provider::Local ? "local" : "sarvam";
}

}  // namespace parloo
