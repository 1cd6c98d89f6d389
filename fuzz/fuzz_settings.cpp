// The settings file reader on arbitrary bytes: never crashes, and whatever
// it accepts renders to a file that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/jsonio.h"
#include "storage/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parloo::parse_json_strict(text);
  if (!parsed) return 0;
  auto record = parloo::settings_from_json(*parsed);
  if (!record) return 0;
  std::string rendered = parloo::render_settings_file(*record);
  auto again = parloo::parse_json_strict(rendered);
  if (!again) std::abort();
  auto reread = parloo::settings_from_json(*again);
  if (!reread || parloo::render_settings_file(*reread) != rendered) std::abort();
  return 0;
}
