// WAV files: the 16 kHz mono form Parloo writes (the cloud request, kept
// recordings) and the forms it reads (the command line's files, kept
// recordings read back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parloo {

// 16-bit PCM mono WAV at 16 kHz, 44 + 2n bytes.
std::string encode_wav(std::span<const float> samples);

// A WAV file as the command line reads it: 16-bit PCM or 32-bit float, 1 kHz
// to 384 kHz, one to eight channels, at most an hour and a regular file of
// at most 256 MiB (the resampler's output grows with the duration); samples
// stay interleaved.
inline constexpr uint32_t kMinWavRate = 1000;
inline constexpr uint32_t kMaxWavRate = 384000;
inline constexpr uint16_t kMaxWavChannels = 8;
inline constexpr size_t kMaxWavSeconds = 3600;
inline constexpr uint64_t kMaxWavBytes = 256 * 1024 * 1024;
struct WavAudio {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> interleaved;
};
Result<WavAudio> decode_wav(std::string_view bytes);
Result<WavAudio> read_wav_file(const std::filesystem::path& path);

}  // namespace parloo
