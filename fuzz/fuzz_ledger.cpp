// The usage ledger reader on arbitrary bytes: never crashes, and whatever it
// accepts renders to a file that reads back as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/usage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = parloo::parse_ledger(text);
  if (!entries) return 0;
  std::string rendered = parloo::render_ledger(*entries);
  auto reread = parloo::parse_ledger(rendered);
  if (!reread || parloo::render_ledger(*reread) != rendered) std::abort();
  // The status must not crash on whatever times the file holds.
  (void)parloo::compute_usage_status(*reread, 1765432100);
  return 0;
}
