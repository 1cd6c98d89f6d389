// The portal restore token reader on arbitrary file content: never crashes,
// and what it accepts is one line of text that the writer keeps and the
// reader gives back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/restore_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto token = parloo::restore_token_from(content);
  if (!token || token->empty()) return 0;
  if (token->find('\n') != std::string::npos || token->size() > content.size()) std::abort();
  auto again = parloo::restore_token_from(*token + "\n");
  if (!again || *again != *token) std::abort();
  return 0;
}
