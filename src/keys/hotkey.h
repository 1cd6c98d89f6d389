// Global hotkey: the dictation key's state machine, the channel of events it
// sends to the controller, and the bytes the key listener reads.
//
// The state machine is fed platform-neutral inputs (event kind, key code,
// modifier-flags word, monotonic instant) using the macOS key codes and
// device-dependent flag bits; each platform's listener translates its own key
// events into those (see platform/x11/x11_keys.h for X11).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"

namespace parloo {

// The key the listener watches; set at start-up and after each settings save.
std::atomic<uint8_t>& current_hotkey();
// How many times the controller has asked to leave hands-free mode (a
// recording stopped at its limit). Each state machine (the key listener's,
// the compositor binds') honours every request it has not yet seen at its
// next key event, so the keys one source hears (the paste's own Ctrl+V)
// cannot use up a request another source is locked on.
std::atomic<uint32_t>& unlock_requested();

// How many recordings a state machine has ended (a Released or Cancelled it
// sent). With several key sources, hands-free mode started from one can be
// ended from another: every other machine that is still in hands-free mode
// leaves it at its next key event, so its next press starts a hold instead
// of ending a recording that is already over.
std::atomic<uint32_t>& recordings_ended();

inline void publish_hotkey(Hotkey key) {
  current_hotkey().store(static_cast<uint8_t>(key), std::memory_order_relaxed);
}

inline void request_unlock() { unlock_requested().fetch_add(1, std::memory_order_relaxed); }

// What the listener sends to the controller, one byte each.
enum class HotkeyEvent : uint8_t { Pressed = 0, Locked = 1, Released = 2, Cancelled = 3 };

const char* hotkey_event_name(HotkeyEvent event);

// The unbounded multi-producer channel of hotkey events. The receiver sees the
// channel as closed once every sender is gone and the queue is drained.
namespace detail {
struct HotkeyChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<HotkeyEvent> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class HotkeySender {
 public:
  HotkeySender() = default;
  explicit HotkeySender(std::shared_ptr<detail::HotkeyChannelState> state);
  HotkeySender(const HotkeySender& other);
  HotkeySender& operator=(const HotkeySender& other);
  HotkeySender(HotkeySender&& other) noexcept;
  HotkeySender& operator=(HotkeySender&& other) noexcept;
  ~HotkeySender();

  // False when the receiver has gone (the event is dropped); never blocks.
  bool send(HotkeyEvent event) const;

 private:
  void release();
  std::shared_ptr<detail::HotkeyChannelState> state_;
};

class HotkeyReceiver {
 public:
  HotkeyReceiver() = default;
  explicit HotkeyReceiver(std::shared_ptr<detail::HotkeyChannelState> state);
  HotkeyReceiver(HotkeyReceiver&&) noexcept = default;
  HotkeyReceiver& operator=(HotkeyReceiver&&) noexcept = default;
  ~HotkeyReceiver();

  // Waits for the next event; nullopt once every sender is gone.
  std::optional<HotkeyEvent> recv() const;

  enum class Outcome { Event, Timeout, Closed };
  struct Received {
    Outcome outcome;
    HotkeyEvent event;
  };
  // Waits at most until the deadline (the controller's poll).
  Received recv_until(std::chrono::steady_clock::time_point deadline) const;
  Received recv_for(std::chrono::milliseconds timeout) const {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }
  std::optional<HotkeyEvent> try_recv() const;

 private:
  std::shared_ptr<detail::HotkeyChannelState> state_;
};

struct HotkeyChannel {
  HotkeySender sender;
  HotkeyReceiver receiver;
};
HotkeyChannel make_hotkey_channel();

// Inputs of the state machine.
enum class KeyEventKind { KeyDown, FlagsChanged, Other };

// macOS virtual key codes and device-dependent flag bits of the modifier keys.
namespace mac_keys {
inline constexpr uint16_t kRightCommand = 54, kLeftCommand = 55, kLeftShift = 56, kCapsLock = 57,
                          kLeftOption = 58, kLeftControl = 59, kRightShift = 60,
                          kRightOption = 61, kRightControl = 62, kFunction = 63;
inline constexpr uint64_t kLeftControlBit = 0x1, kLeftShiftBit = 0x2, kRightShiftBit = 0x4,
                          kLeftCommandBit = 0x8, kRightCommandBit = 0x10,
                          kLeftOptionBit = 0x20, kRightOptionBit = 0x40,
                          kRightControlBit = 0x2000;
inline constexpr uint64_t kAlphaShiftMask = 0x10000, kShiftMask = 0x20000,
                          kControlMask = 0x40000, kOptionMask = 0x80000,
                          kCommandMask = 0x100000, kFunctionMask = 0x800000;
// A key-down whose code names no key of the table (the key-down code is never
// compared with the hotkey).
inline constexpr uint16_t kOtherKey = 0xFFFF;
}  // namespace mac_keys

// Key code and flag bit of one hotkey choice.
struct HotkeyKey {
  uint16_t key_code;
  uint64_t flag_mask;
};

// Which physical key each of the four choices means on a platform.
struct HotkeyKeyTable {
  HotkeyKey keys[4];
  const HotkeyKey& operator[](uint8_t ordinal) const { return keys[ordinal < 4 ? ordinal : 0]; }
};

// macOS: Fn 63/0x800000, right Command 54/0x10, right Option 61/0x40,
// right Control 62/0x2000.
const HotkeyKeyTable& mac_hotkey_table();
// X11 has no Fn key: "fn" means right Control there, the platform's default.
const HotkeyKeyTable& x11_hotkey_table();

// Key events handed over by compositor binds (`parloo hotkey press` and so on)
// where no key listener hears the keyboard: the configured key going down,
// coming up, and any other key (which cancels a hold). Toggle is for
// desktops whose shortcuts run a command on press only (GNOME before 48): it
// starts a hands-free dictation, and the next one finishes it.
enum class BindEvent : uint8_t { Press, Release, Cancel, Toggle };
const char* bind_event_name(BindEvent event);
std::optional<BindEvent> parse_bind_event(std::string_view name);

// CLOCK_MONOTONIC now, in nanoseconds: the instant a bind command hands over.
int64_t monotonic_now_ns();
// That instant, taken by another process on this machine, on this process's
// steady clock (given both clocks read now). One from the future is now.
std::chrono::steady_clock::time_point steady_from_monotonic(int64_t at_ns, int64_t monotonic_now,
                                                            std::chrono::steady_clock::time_point steady_now);

// The desktop portal's shortcut signals carry the compositor's own
// millisecond clock, whose origin is unknown: the first signal anchors it at
// its arrival, later ones keep the compositor's intervals. A signal that
// would land in the future, more than `kPortalClockSlack` in the past (a
// clock jump) or before the previous stamp anchors it again at its arrival.
// A stamp of 0 is no stamp (KDE Plasma 5.27 sends 0 always): the arrival.
struct PortalClock {
  bool anchored = false;
  std::chrono::nanoseconds offset{0};  // steady instant minus the compositor's
  uint64_t last_stamp = 0;
};
inline constexpr std::chrono::nanoseconds kPortalClockSlack = std::chrono::seconds(5);
std::chrono::steady_clock::time_point steady_from_portal(PortalClock& clock, uint64_t timestamp_ms,
                                                         std::chrono::steady_clock::time_point arrived);

// The portal's Activated / Deactivated as the key's press and release. KDE
// repeats Activated while the key is held (after ~600 ms, then ~25 a
// second): only a change counts, so one hold stays one press.
struct PortalKeyState {
  bool held = false;
};
std::optional<BindEvent> portal_key_event(PortalKeyState& state, bool activated);

// The shortcut the GlobalShortcuts portal is asked for, in its trigger
// notation ("CTRL+ALT+space"); desktops bind no bare modifier through it.
inline constexpr const char* kDefaultPortalTrigger = "CTRL+ALT+space";
// A user's choice (e.g. "ctrl+alt+space", "Ctrl + Shift + F9", "F8") in the
// portal's notation: modifiers upper case and first in a fixed order, the key
// as an XKB keysym name. nullopt for no key, two keys, or a bare modifier.
std::optional<std::string> portal_trigger(std::string_view choice);

inline constexpr std::chrono::nanoseconds kDoubleTapWindow = std::chrono::milliseconds(400);
inline constexpr std::chrono::nanoseconds kShortTap = std::chrono::milliseconds(300);

// The listener's state machine: hold-to-talk, double-tap hands-free mode and
// cancel on another key. Only the listener thread calls handle(); the mutex
// keeps a second caller (tests, benchmarks) safe all the same.
class HotkeyStateMachine {
 public:
  HotkeyStateMachine(HotkeySender events, const HotkeyKeyTable& table);

  void handle(KeyEventKind kind, uint16_t key_code, uint64_t flags,
              std::chrono::steady_clock::time_point now);

  // A bind event as the configured key's own press or release (or another
  // key's press, for Cancel), so hold, tap and double tap behave as with a
  // key listener. `at` is when the user's key moved, not when it arrived.
  void handle_bind(BindEvent event, std::chrono::steady_clock::time_point at);

 private:
  void handle_locked(KeyEventKind kind, uint16_t key_code, uint64_t flags,
                     std::chrono::steady_clock::time_point now);
  void toggle_locked(std::chrono::steady_clock::time_point now);
  // Leaves hands-free mode when another machine ended the recording.
  void catch_up_with_other_sources();
  // Sends Released or Cancelled, which ends the controller's recording.
  void send_end(HotkeyEvent event);

  std::mutex mutex_;
  HotkeySender events_;
  const HotkeyKeyTable& table_;
  std::optional<std::chrono::steady_clock::time_point> pressed_at_;
  std::optional<std::chrono::steady_clock::time_point> last_tap_release_;
  bool held_ = false;
  bool interrupted_ = false;
  bool locked_ = false;
  bool swallow_release_ = false;
  uint32_t unlock_seen_ = 0;  // the requests already honoured
  uint32_t ended_seen_ = 0;   // the recordings ended that this machine knows of
  std::optional<std::chrono::steady_clock::time_point> last_bind_at_;
};

}  // namespace parloo
