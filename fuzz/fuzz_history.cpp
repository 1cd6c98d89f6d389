// The history file reader on arbitrary bytes: never crashes, and whatever it
// accepts renders to a file that reads back as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = parloo::parse_history(text);
  if (!records) return 0;
  std::string rendered = parloo::render_history(*records);
  auto reread = parloo::parse_history(rendered);
  if (!reread || parloo::render_history(*reread) != rendered) std::abort();
  return 0;
}
