// The paste shortcut through zwp_virtual_keyboard_v1: one keyboard with one
// keymap for the whole session. A keyboard made per paste loses its first
// key (it follows the keymap upload too closely) and makes the compositor
// re-send the focused client its keymap, so both are done once, up front.
// Event thread only, except ready_at().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/wayland/wayland_client.h"

struct zwp_virtual_keyboard_v1;

namespace parloo::desktop::wayland {

// The default keymap ("us") compiled by xkbcommon, with what the shortcut needs.
struct Keymap {
  std::string text;  // XKB_KEYMAP_FORMAT_TEXT_V1
  uint32_t control_mask = 0;
  uint32_t shift_mask = 0;
  uint32_t v_key = 0;  // evdev code of the key giving "v"
};
Result<Keymap> compile_default_keymap();

class VirtualKeyboard {
 public:
  // nullptr when the compositor offers no virtual-keyboard manager. Uploads
  // the keymap; the first key waits `settle` after that (see ready_at).
  static Result<std::unique_ptr<VirtualKeyboard>> create(Connection& connection,
                                                          std::chrono::milliseconds settle);
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // Before this the compositor may still be switching to our keymap.
  std::chrono::steady_clock::time_point ready_at() const { return ready_at_; }
  // Ctrl+V, or Ctrl+Shift+V: the modifiers set around one tap of V.
  void paste_shortcut(bool shift);

 private:
  VirtualKeyboard() = default;
  uint32_t now_ms() const;

  Connection* connection_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  Keymap keymap_;
  std::chrono::steady_clock::time_point ready_at_;
};

}  // namespace parloo::desktop::wayland
