// parloo-cli: the full command line, on the portable core and Xlib alone,
// which the installed parloo (src/parloo_main.cpp) becomes for everything but
// "hotkey". The desktop application is a third program (parloo-desktop) that
// this one becomes for "parloo" and "parloo --allow-automation", so that a
// command never loads GTK or WebKit.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "keys/hotkey.h"
#include "core/runtime.h"
#include "platform/linux_system.h"

int main(int argc, char** argv) {
  // First, so the hold and tap times a key bind reports are the user's and
  // leave out this process's start-up.
  const int64_t started_ns = parloo::monotonic_now_ns();
  parloo::fix_allocation_threshold();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "hotkey") return parloo::run_hotkey_command(args, started_ns, std::cerr);
  if (args.empty() || (args.size() == 1 && args[0] == "--allow-automation")) {
    return parloo::desktop::exec_desktop_program(argv, std::cerr);
  }
  return parloo::run_cli(args, std::cout, std::cerr, parloo::desktop::linux_services());
}
