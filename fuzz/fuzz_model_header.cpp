// The model file check on arbitrary bytes: never crashes, and whatever it
// accepts has the fields whisper.cpp divides by and indexes with in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recognition/model_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = parloo::read_model_header(bytes);
  if (!header) return 0;
  const auto& h = *header;
  if (h.n_vocab < 51864 || h.n_vocab > 51866) std::abort();
  if (h.n_audio_state < 1 || h.n_audio_state != h.n_text_state) std::abort();
  if (h.n_audio_head < 1 || h.n_audio_state % h.n_audio_head != 0) std::abort();
  if (h.n_text_head < 1 || h.n_text_state % h.n_text_head != 0) std::abort();
  if (h.n_audio_layer < 1 || h.n_text_layer < 1 || h.n_audio_layer > 64 || h.n_text_layer > 64) std::abort();
  if (h.n_mels != 80 && h.n_mels != 128) std::abort();
  if (h.n_audio_ctx != 1500 || h.n_text_ctx != 448) std::abort();
  (void)parloo::check_model_bytes(bytes);
  return 0;
}
