#include "keys/hotkey.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <time.h>

namespace parloo {

std::atomic<uint8_t>& current_hotkey() {
  static std::atomic<uint8_t> value{0};
  return value;
}

std::atomic<uint32_t>& unlock_requested() {
  static std::atomic<uint32_t> value{0};
  return value;
}

std::atomic<uint32_t>& recordings_ended() {
  static std::atomic<uint32_t> value{0};
  return value;
}

const char* hotkey_event_name(HotkeyEvent event) {
  switch (event) {
    case HotkeyEvent::Pressed: return "Pressed";
    case HotkeyEvent::Locked: return "Locked";
    case HotkeyEvent::Released: return "Released";
    case HotkeyEvent::Cancelled: return "Cancelled";
  }
  return "?";
}

const char* bind_event_name(BindEvent event) {
  switch (event) {
    case BindEvent::Press: return "press";
    case BindEvent::Release: return "release";
    case BindEvent::Cancel: return "cancel";
    case BindEvent::Toggle: return "toggle";
  }
  return "?";
}

std::optional<BindEvent> parse_bind_event(std::string_view name) {
  for (BindEvent event : {BindEvent::Press, BindEvent::Release, BindEvent::Cancel, BindEvent::Toggle}) {
    if (name == bind_event_name(event)) return event;
  }
  return std::nullopt;
}

int64_t monotonic_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::chrono::steady_clock::time_point steady_from_monotonic(int64_t at_ns, int64_t monotonic_now,
                                                            std::chrono::steady_clock::time_point steady_now) {
  if (at_ns >= monotonic_now) return steady_now;
  return steady_now - std::chrono::nanoseconds(monotonic_now - at_ns);
}

std::chrono::steady_clock::time_point steady_from_portal(PortalClock& clock, uint64_t timestamp_ms,
                                                         std::chrono::steady_clock::time_point arrived) {
  if (timestamp_ms == 0) return arrived;
  // Beyond what a millisecond count since boot can reach: not a stamp either.
  if (timestamp_ms > uint64_t(INT64_MAX) / 1'000'000) return arrived;
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::milliseconds(static_cast<int64_t>(timestamp_ms)));
  const auto arrived_ns = arrived.time_since_epoch();
  const bool backwards = timestamp_ms < clock.last_stamp;
  clock.last_stamp = timestamp_ms;
  if (clock.anchored && !backwards) {
    const auto at = stamp + clock.offset;
    if (at <= arrived_ns && arrived_ns - at <= kPortalClockSlack) return arrived - (arrived_ns - at);
  }
  clock.anchored = true;
  clock.offset = arrived_ns - stamp;
  return arrived;
}

std::optional<BindEvent> portal_key_event(PortalKeyState& state, bool activated) {
  if (activated == state.held) return std::nullopt;
  state.held = activated;
  return activated ? BindEvent::Press : BindEvent::Release;
}

std::optional<std::string> portal_trigger(std::string_view choice) {
  static const std::pair<const char*, const char*> kModifiers[] = {
      {"CTRL", "CTRL"}, {"CONTROL", "CTRL"}, {"ALT", "ALT"}, {"SHIFT", "SHIFT"},
      {"LOGO", "LOGO"}, {"SUPER", "LOGO"}, {"META", "LOGO"}};
  static const char* kOrder[] = {"CTRL", "ALT", "SHIFT", "LOGO"};
  bool used[4] = {};
  std::optional<std::string> key;
  size_t start = 0;
  while (start <= choice.size()) {
    size_t end = choice.find('+', start);
    if (end == std::string_view::npos) end = choice.size();
    std::string_view part = choice.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) return std::nullopt;
    std::string upper;
    for (char c : part) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* modifier = nullptr;
    for (const auto& [name, canonical] : kModifiers) {
      if (upper == name) modifier = canonical;
    }
    if (modifier) {
      for (int i = 0; i < 4; ++i) {
        if (std::string_view(kOrder[i]) == modifier) used[i] = true;
      }
    } else {
      if (key) return std::nullopt;
      std::string name(part);
      // Letters and the named keys the Settings page offers, in keysym case.
      if (name.size() == 1) {
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      } else if (upper == "SPACE") {
        name = "space";
      } else if (upper.size() <= 3 && upper[0] == 'F' && std::isdigit(static_cast<unsigned char>(upper[1]))) {
        name = upper;
      }
      key = name;
    }
    start = end + 1;
  }
  if (!key) return std::nullopt;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (used[i]) out += std::string(kOrder[i]) + "+";
  }
  return out + *key;
}

// ---- channel ----

HotkeySender::HotkeySender(std::shared_ptr<detail::HotkeyChannelState> state)
    : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

HotkeySender::HotkeySender(const HotkeySender& other) : HotkeySender(other.state_) {}

HotkeySender& HotkeySender::operator=(const HotkeySender& other) {
  if (this != &other) {
    release();
    state_ = other.state_;
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  return *this;
}

HotkeySender::HotkeySender(HotkeySender&& other) noexcept : state_(std::move(other.state_)) {}

HotkeySender& HotkeySender::operator=(HotkeySender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

HotkeySender::~HotkeySender() { release(); }

void HotkeySender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->cv.notify_all();
  state_.reset();
}

bool HotkeySender::send(HotkeyEvent event) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(event);
  }
  state_->cv.notify_one();
  return true;
}

HotkeyReceiver::HotkeyReceiver(std::shared_ptr<detail::HotkeyChannelState> state)
    : state_(std::move(state)) {}

HotkeyReceiver::~HotkeyReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<HotkeyEvent> HotkeyReceiver::recv() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  HotkeyEvent event = state_->queue.front();
  state_->queue.pop_front();
  return event;
}

HotkeyReceiver::Received HotkeyReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  bool woke = state_->cv.wait_until(
      lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (!state_->queue.empty()) {
    HotkeyEvent event = state_->queue.front();
    state_->queue.pop_front();
    return {Outcome::Event, event};
  }
  return {woke ? Outcome::Closed : Outcome::Timeout, HotkeyEvent::Pressed};
}

std::optional<HotkeyEvent> HotkeyReceiver::try_recv() const {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  HotkeyEvent event = state_->queue.front();
  state_->queue.pop_front();
  return event;
}

HotkeyChannel make_hotkey_channel() {
  auto state = std::make_shared<detail::HotkeyChannelState>();
  return HotkeyChannel{HotkeySender(state), HotkeyReceiver(state)};
}

// ---- key tables ----

const HotkeyKeyTable& mac_hotkey_table() {
  using namespace mac_keys;
  static const HotkeyKeyTable table{{{kFunction, kFunctionMask},
                                     {kRightCommand, kRightCommandBit},
                                     {kRightOption, kRightOptionBit},
                                     {kRightControl, kRightControlBit}}};
  return table;
}

const HotkeyKeyTable& x11_hotkey_table() {
  using namespace mac_keys;
  static const HotkeyKeyTable table{{{kRightControl, kRightControlBit},
                                     {kRightCommand, kRightCommandBit},
                                     {kRightOption, kRightOptionBit},
                                     {kRightControl, kRightControlBit}}};
  return table;
}

// ---- state machine ----

HotkeyStateMachine::HotkeyStateMachine(HotkeySender events, const HotkeyKeyTable& table)
    : events_(std::move(events)),
      table_(table),
      unlock_seen_(unlock_requested().load(std::memory_order_relaxed)),
      ended_seen_(recordings_ended().load(std::memory_order_relaxed)) {}

void HotkeyStateMachine::catch_up_with_other_sources() {
  if (uint32_t ended = recordings_ended().load(std::memory_order_relaxed); ended != ended_seen_) {
    ended_seen_ = ended;
    locked_ = false;
  }
}

void HotkeyStateMachine::send_end(HotkeyEvent event) {
  // Counted before the event goes out, so that no other source can handle a
  // key between the recording's end and the count.
  ended_seen_ = recordings_ended().fetch_add(1, std::memory_order_relaxed) + 1;
  events_.send(event);
}

void HotkeyStateMachine::handle(KeyEventKind kind, uint16_t key_code, uint64_t flags,
                                std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  handle_locked(kind, key_code, flags, now);
}

void HotkeyStateMachine::handle_bind(BindEvent event, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  // Each bind runs as a process of its own, so a quick release can reach the
  // instance before its press. An event older than the last one handled is
  // dropped: the overtaken press would otherwise hold the key down for good.
  if (last_bind_at_ && at < *last_bind_at_) return;
  last_bind_at_ = at;
  const HotkeyKey& key = table_[current_hotkey().load(std::memory_order_relaxed)];
  switch (event) {
    case BindEvent::Press: handle_locked(KeyEventKind::FlagsChanged, key.key_code, key.flag_mask, at); break;
    case BindEvent::Release: handle_locked(KeyEventKind::FlagsChanged, key.key_code, 0, at); break;
    case BindEvent::Cancel: handle_locked(KeyEventKind::KeyDown, mac_keys::kOtherKey, 0, at); break;
    case BindEvent::Toggle: toggle_locked(at); break;
  }
}

void HotkeyStateMachine::toggle_locked(std::chrono::steady_clock::time_point now) {
  if (unlock_requested().exchange(false, std::memory_order_relaxed)) locked_ = false;
  catch_up_with_other_sources();
  if (locked_) {
    // Finishes a hands-free dictation, however it was started; a key still
    // held from a double tap no longer counts.
    locked_ = false;
    held_ = false;
    swallow_release_ = false;
    last_tap_release_.reset();
    send_end(HotkeyEvent::Released);
    return;
  }
  // A held key's dictation ends at its release.
  if (held_) return;
  interrupted_ = false;
  last_tap_release_.reset();
  pressed_at_ = now;
  locked_ = true;
  events_.send(HotkeyEvent::Pressed);
  events_.send(HotkeyEvent::Locked);
}

void HotkeyStateMachine::handle_locked(KeyEventKind kind, uint16_t key_code, uint64_t flags,
                                       std::chrono::steady_clock::time_point now) {
  if (uint32_t requests = unlock_requested().load(std::memory_order_relaxed); requests != unlock_seen_) {
    unlock_seen_ = requests;
    locked_ = false;
  }
  catch_up_with_other_sources();
  const HotkeyKey& key = table_[current_hotkey().load(std::memory_order_relaxed)];

  if (kind == KeyEventKind::KeyDown) {
    if (held_ && !interrupted_ && !locked_ && !swallow_release_) {
      interrupted_ = true;
      send_end(HotkeyEvent::Cancelled);
    }
    return;
  }
  if (kind != KeyEventKind::FlagsChanged || key_code != key.key_code) return;

  if ((flags & key.flag_mask) != 0) {
    if (held_) return;
    held_ = true;
    pressed_at_ = now;
    if (locked_) {
      locked_ = false;
      swallow_release_ = true;
      send_end(HotkeyEvent::Released);
      return;
    }
    interrupted_ = false;
    events_.send(HotkeyEvent::Pressed);
    if (last_tap_release_ && now - *last_tap_release_ <= kDoubleTapWindow) {
      locked_ = true;
      last_tap_release_.reset();
      events_.send(HotkeyEvent::Locked);
    }
    return;
  }

  if (!held_) return;
  held_ = false;
  bool swallow = swallow_release_;
  swallow_release_ = false;
  if (swallow || interrupted_ || locked_) return;
  if (pressed_at_ && now - *pressed_at_ < kShortTap) {
    last_tap_release_ = now;
  } else {
    last_tap_release_.reset();
  }
  send_end(HotkeyEvent::Released);
}

}  // namespace parloo
