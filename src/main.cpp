#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return parloo::desktop::run_app(argc, argv, {});
  if (args.size() == 1 && args[0] == "--allow-automation") {
    return parloo::desktop::run_app(argc, argv, {.allow_automation = true});
  }
  return parloo::run_cli(args, std::cout, std::cerr, parloo::desktop::linux_services());
}
