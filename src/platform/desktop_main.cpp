// The desktop application's program. The command line (src/cli_main.cpp) starts it with
// its own arguments, so argv[0] and with it GTK's program name stay "parloo".
#include <iostream>
#include <string>
#include <vector>

#include "platform/app.h"
#include "core/runtime.h"

int main(int argc, char** argv) {
  parloo::fix_allocation_threshold();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return parloo::desktop::run_app(argc, argv, {});
  if (args.size() == 1 && args[0] == "--allow-automation") {
    return parloo::desktop::run_app(argc, argv, {.allow_automation = true});
  }
  std::cerr << "parloo: the desktop program takes no arguments but --allow-automation; "
               "the commands are parloo's (parloo --help)\n";
  return 2;
}
