// Global hotkey: the bytes the key listener reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "types.h"

namespace parloo {

// The key the listener watches; set at start-up and after each settings save.
std::atomic<uint8_t>& current_hotkey();
// Set by the controller when a recording reaches its limit in hands-free mode.
std::atomic<bool>& unlock_requested();

inline void publish_hotkey(Hotkey key) {
  current_hotkey().store(static_cast<uint8_t>(key), std::memory_order_relaxed);
}

}  // namespace parloo
