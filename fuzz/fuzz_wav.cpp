// The WAV reader on arbitrary bytes: never crashes, and whatever it accepts
// is within the limits the command line relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wav.h"
#include "recognition/stt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto audio = parloo::decode_wav(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!audio) return 0;
  if (audio->sample_rate < parloo::kMinWavRate || audio->sample_rate > parloo::kMaxWavRate) std::abort();
  if (audio->channels < 1 || audio->channels > parloo::kMaxWavChannels) std::abort();
  if (audio->interleaved.size() % audio->channels != 0) std::abort();
  if (audio->interleaved.size() * 2 > size) std::abort();  // never more samples than bytes allow
  return 0;
}
