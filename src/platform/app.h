// The desktop application's start-up and run: files, model preload, the
// shell's windows and tray, the key listener and the dictation controller.
#pragma once

#include "app_state.h"

namespace parloo::desktop {

struct AppOptions {
  // Lets WebKit's WebDriver drive the main window (page tests only).
  bool allow_automation = false;
};

// Runs until "Quit"; returns the exit code.
int run_app(int argc, char** argv, const AppOptions& options);

}  // namespace parloo::desktop
