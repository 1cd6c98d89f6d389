/*
 * Keeps two process-wide atomics, each created on first use and initially zero or false.
 */
#include "hotkey.h"

namespace parloo {

std::atomic<uint8_t>& current_hotkey() {
  static std::atomic<uint8_t> value{0};
  return value;
}

std::atomic<bool>& unlock_requested() {
  static std::atomic<bool> value{false};
  return value;
}

}  // namespace parloo
