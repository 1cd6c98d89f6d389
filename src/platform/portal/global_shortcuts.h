// The dictation key through the GlobalShortcuts portal: one session, one
// shortcut ("dictate"); Activated and Deactivated become the key's press and
// release at the compositor's instants.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keys/hotkey.h"
#include "platform/portal/portal_bus.h"

namespace parloo::desktop::portal {

struct GrantState {
  // Unbound: the desktop keeps the shortcut but with no key on it.
  enum class Kind { Pending, Granted, Refused, Failed, Unbound } kind = Kind::Pending;
  std::string detail;  // the trigger the desktop bound, or why it failed
  bool other_trigger = false;  // granted, but not on the trigger asked for
};

// The dictation shortcut in one answer's "shortcuts" list: whether the
// answer had a list, and the shortcut's trigger_description ("" for none)
// when the list holds it.
struct ListedShortcut {
  bool has_list = false;
  std::optional<std::string> trigger;
};
// The grant from the answers to CreateSession and BindShortcuts. KDE Plasma
// 5.27 binds only from CreateSession's "shortcuts" option (BindShortcuts
// answers an empty list), so BindShortcuts' entry wins and CreateSession's
// stands in for it.
GrantState shortcut_grant(const ListedShortcut& created, const ListedShortcut& bound, const std::string& asked);

// The session token is the same on every run: KDE's kglobalaccel names the
// shortcut's component after it and keeps the user's key there, so a new
// token per run would leave a restarted Parloo with a key-less component.
inline constexpr const char* kShortcutsSessionToken = "parloo";

// A grant as last reported: set on the portal thread, read from any thread;
// on_change runs after each set.
class GrantCell {
 public:
  GrantState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set(GrantState state) {
    {
      std::lock_guard lock(mutex_);
      state_ = std::move(state);
    }
    if (on_change) on_change();
  }

  std::function<void()> on_change;

 private:
  mutable std::mutex mutex_;
  GrantState state_;
};

class GlobalShortcuts : public std::enable_shared_from_this<GlobalShortcuts> {
 public:
  using OnKey = std::function<void(BindEvent, std::chrono::steady_clock::time_point)>;
  // Asks for the shortcut in the background; on_key runs on the portal thread,
  // on_change after each change of state().
  static std::shared_ptr<GlobalShortcuts> start(std::shared_ptr<PortalBus> bus, std::string trigger, OnKey on_key,
                                                std::function<void()> on_change);
  ~GlobalShortcuts();

  GrantState state() const { return grant_.get(); }
  // Binds again (a new session), e.g. after the user refused.
  void ask_again();
  // Binds again when the trigger differs from the one asked for.
  void set_trigger(std::string trigger);

 private:
  GlobalShortcuts() = default;
  void bind();
  void on_signal(const char* name, GVariant* parameters);

  std::shared_ptr<PortalBus> bus_;
  std::string trigger_;  // portal thread only
  OnKey on_key_;
  GrantCell grant_;
  std::string session_;  // portal thread only
  unsigned subscription_ = 0;
  PortalClock clock_;        // portal thread only
  PortalKeyState key_state_;  // portal thread only
};

}  // namespace parloo::desktop::portal
