// The argument checker against every command on arbitrary JSON: never
// crashes, and what it accepts is an object holding every required argument.
// The same bytes split at NULs are a command line for the installed parloo,
// which sends "hotkey EVENT" itself: it takes exactly the four events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/instance_client.h"
#include "core/jsonio.h"

namespace {

void check_hotkey_words(std::string_view text) {
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto event = parloo::hotkey_command_event(args);
  const bool known = args.size() == 2 && args[0] == "hotkey" &&
                     (args[1] == "press" || args[1] == "release" || args[1] == "cancel" || args[1] == "toggle");
  if (event.has_value() != known) std::abort();
  if (event && args[1] != parloo::bind_event_name(*event)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_hotkey_words(std::string_view(reinterpret_cast<const char*>(data), size));
  auto parsed = parloo::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  for (const auto& command : parloo::command_table()) {
    auto status = parloo::check_command_args(command, *parsed);
    if (!status) {
      if (status.error().message.empty()) std::abort();
      continue;
    }
    if (!parsed->is_object()) std::abort();
    for (const auto& arg : command.args) {
      if (arg.required && !parsed->contains(arg.name)) std::abort();
    }
    for (const auto& [key, value] : parsed->items()) {
      bool known = false;
      for (const auto& arg : command.args) known = known || arg.name == key;
      if (!known) std::abort();
    }
  }
  return 0;
}
