// The paste keystroke through the RemoteDesktop portal: a keyboard-only
// session with a persistent grant, whose restore token is kept in the data
// directory (restore_token.h) so the user confirms once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/portal/portal_bus.h"
#include "storage/restore_token.h"

namespace parloo::desktop::portal {

class RemoteDesktop : public std::enable_shared_from_this<RemoteDesktop> {
 public:
  // Asks for keyboard control in the background; on_change after each change
  // of state().
  static std::shared_ptr<RemoteDesktop> start(std::shared_ptr<PortalBus> bus, std::filesystem::path token_file,
                                              std::function<void()> on_change);

  GrantState state() const { return grant_.get(); }
  void ask_again();

  // Presses and releases the keys (keysyms, in order, released in reverse);
  // any thread. An error when keyboard control is not granted.
  Status press(const std::vector<int>& keysyms);

 private:
  RemoteDesktop() = default;
  void open_session();
  Status try_session(const std::string& restore_token);

  std::shared_ptr<PortalBus> bus_;
  std::filesystem::path token_file_;
  GrantCell grant_;
  mutable std::mutex mutex_;
  std::string session_;  // under mutex_
};

}  // namespace parloo::desktop::portal
