// The instance channel's framing and message readers on arbitrary bytes:
// the line splitter gives back exactly the bytes it was fed, however they
// arrive; a reply read as a result carries a JSON value; a request parses
// or is refused without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/instance.h"
#include "core/jsonio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // First byte picks the chunk size the stream arrives in.
  size_t chunk = size == 0 ? 1 : (data[0] % 17) + 1;
  parloo::LineSplitter splitter;
  std::string rejoined;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    parloo::feed_bytes(splitter, bytes.substr(at, chunk));
    while (auto line = parloo::take_line(splitter)) {
      if (line->find('\n') != std::string::npos) std::abort();
      rejoined += *line + "\n";

      if (auto answer = parloo::read_instance_answer(*line); answer && answer->ok) {
        if (!parloo::parse_json_strict(answer->text)) std::abort();
      }
      if (auto request = parloo::parse_instance_request(*line);
          request && request->kind == parloo::InstanceRequest::Kind::Call) {
        if (const auto* command = parloo::find_command(request->command)) {
          (void)parloo::check_command_args(*command, request->args);
        }
      }
    }
  }
  if (rejoined + splitter.buffer != bytes) std::abort();
  return 0;
}
