// The desktop application's start-up and run: files, model preload, the
// shell's windows and tray, the key listener and the dictation controller.
#pragma once

#include "storage/app_state.h"

namespace parloo::desktop {

struct AppOptions {
  // Lets WebKit's WebDriver drive the main window (page tests only).
  bool allow_automation = false;
};

// The command line's services (linux_services) plus what needs the desktop
// libraries: applications' names from their desktop entries.
PlatformServices desktop_services();

// Runs until "Quit"; returns the exit code.
int run_app(int argc, char** argv, const AppOptions& options);

}  // namespace parloo::desktop
