#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "hotkey.h"
#include "platform/app.h"

int main(int argc, char** argv) {
  // First, so the hold and tap times a key bind reports are the user's and
  // leave out this process's start-up.
  const int64_t started_ns = parloo::monotonic_now_ns();
  // A fixed threshold: glibc otherwise raises it whenever a large block is
  // freed, and the recogniser's buffers, freed on one thread, then linger in
  // that thread's arena while the next piece allocates on another.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "hotkey") return parloo::run_hotkey_command(args, started_ns, std::cerr);
  if (args.empty()) return parloo::desktop::run_app(argc, argv, {});
  if (args.size() == 1 && args[0] == "--allow-automation") {
    return parloo::desktop::run_app(argc, argv, {.allow_automation = true});
  }
  return parloo::run_cli(args, std::cout, std::cerr, parloo::desktop::linux_services());
}
