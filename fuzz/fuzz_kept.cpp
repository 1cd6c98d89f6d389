// The kept dictations' index reader on arbitrary bytes: never crashes, and
// whatever it accepts renders to a file that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/kept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kept = parloo::parse_kept_index(text);
  if (!kept) return 0;
  std::string rendered = parloo::render_kept_index(*kept);
  auto reread = parloo::parse_kept_index(rendered);
  if (!reread || parloo::render_kept_index(*reread) != rendered) std::abort();
  return 0;
}
