// The tray icon (StatusNotifierItem through libayatana-appindicator) with its
// items: "Paste last dictation" pastes the newest text again, "Settings…"
// shows the main window, "Quit" ends the program.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

namespace parloo::desktop {

struct TrayActions {
  std::function<void()> open;  // "Settings…"
  std::function<void()> quit;  // "Quit"
  std::function<void()> paste_last;  // "Paste last dictation"
};

class Tray {
 public:
  // Main thread. The icon is written once to the user's runtime directory,
  // where the tray host can read it.
  static Result<std::unique_ptr<Tray>> create(TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets the embedded application icon as every window's default icon.
void set_default_window_icon();

}  // namespace parloo::desktop
