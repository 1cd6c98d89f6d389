// The argument checker against every command on arbitrary JSON: never
// crashes, and what it accepts is an object holding every required argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands.h"
#include "jsonio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
