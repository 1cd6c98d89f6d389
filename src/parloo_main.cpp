// The installed `parloo`: a compositor's key bind starts it on every key
// press and release, so `parloo hotkey EVENT` must reach the instance before
// the user notices. It links the socket client and the C++ runtime alone and
// sends the event itself; every other command, and the application, is
// parloo-cli's (src/cli_main.cpp), which it becomes with the same arguments.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "keys/hotkey.h"
#include "app/instance_client.h"
#include "app/programs.h"

int main(int argc, char** argv) {
  // First, so the hold and tap times a key bind reports are the user's and
  // leave out this process's start-up.
  const int64_t started_ns = parloo::monotonic_now_ns();
  if (argc > 1 && std::string_view(argv[1]) == "hotkey") {
    return parloo::run_hotkey_command(std::vector<std::string>(argv + 1, argv + argc), started_ns, std::cerr);
  }
  return parloo::exec_command_line(argv, std::cerr);
}
