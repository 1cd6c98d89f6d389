// The X11 key listener: XInput2 raw key events on the root window, observed
// (never grabbed) on a thread and a display connection of its own, turned into
// the hotkey state machine's inputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/error.h"
#include "keys/hotkey.h"

namespace parloo::desktop {

// How one X keysym reaches the state machine: a modifier key going down or
// up is a flags-changed event with that key's macOS code and flag bits; any
// other key is a key-down.
struct KeyTranslation {
  bool modifier = false;
  uint16_t key_code = mac_keys::kOtherKey;
  uint64_t flag_bits = 0;  // the device-dependent bit and the generic mask
};
KeyTranslation translate_keysym(unsigned long keysym);

// Tracks held modifier keys by X key code and produces the flags word.
class ModifierFlags {
 public:
  // Returns the flags word after the change.
  uint64_t update(unsigned keycode, uint64_t bits, bool pressed);
  uint64_t flags() const;
  // The bits of one held key; 0 when it is up.
  uint64_t held_bits(unsigned keycode) const;

 private:
  uint64_t held_bits_[256] = {};
};

class KeyListener {
 public:
  // Opens its own connection to the display named by DISPLAY and starts the
  // thread. Without XInput2 raw events it fails with the "[hotkey]" message.
  // xinput_minor: the XInput 2.x version asked for; only tests ask for less
  // than 2.2, to see how a release lost under a grab is recovered.
  static Result<std::unique_ptr<KeyListener>> start(HotkeySender events, int xinput_minor = 2);
  ~KeyListener();  // stops the thread (tests); the program keeps it for the whole run
  KeyListener(const KeyListener&) = delete;
  KeyListener& operator=(const KeyListener&) = delete;

  struct Impl;

 private:
  explicit KeyListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Start-up's form: starts the listener for the whole run, or writes the
// "[hotkey]" line and lets the program go on without a hotkey.
void start_key_listener_or_log(HotkeySender events);

inline constexpr const char* kNoKeyListenerMessage =
    "Could not install keyboard listener. Parloo needs an X11 session whose display offers "
    "XInput2 raw key events; the hotkey is off until Parloo is restarted in one.";

}  // namespace parloo::desktop
