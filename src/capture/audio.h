// Microphone capture: the default input device turned into chunks of 16 kHz
// mono float samples, handed to a sink on the audio callback thread, with the
// loudness of the latest chunk kept in a level cell. Also the pure sample
// conversions, the mono mix and the resampler, which the recognisers reuse for
// audio files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace parloo {

inline constexpr double kCaptureRate = 16000.0;

// Sample formats a device may report. Only F32, I16, U16 and I32 are taken.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);
bool sample_format_supported(SampleFormat format);

// One device sample as a float in [-1, 1].
inline float sample_to_float(float x) { return x; }
inline float sample_to_float(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float sample_to_float(uint16_t x) {
  return static_cast<float>(static_cast<int32_t>(x) - 32768) * (1.0f / 32768.0f);
}
inline float sample_to_float(int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

// Clears out, then appends one sample per frame: the sum of the frame's
// converted samples divided by channels. A short last frame is still divided
// by the full channel count.
void mix_to_mono(std::span<const float> interleaved, unsigned channels, std::vector<float>& out);
void mix_to_mono(std::span<const int16_t> interleaved, unsigned channels, std::vector<float>& out);
void mix_to_mono(std::span<const uint16_t> interleaved, unsigned channels, std::vector<float>& out);
void mix_to_mono(std::span<const int32_t> interleaved, unsigned channels, std::vector<float>& out);

// Linear interpolation to 16 kHz. Output sample k lies between input samples
// i - 1 and i (i = floor(position)), so the output is the input delayed by one
// sample; the fractional position and the last sample carry over to the next
// buffer, so buffer boundaries add no jitter.
struct LinearResampler {
  explicit LinearResampler(double input_rate) : step(input_rate / kCaptureRate) {}

  // Clears out, then appends the samples that fall inside this buffer.
  void process(std::span<const float> mono, std::vector<float>& out);

  double step;
  double position = 0.0;
  float previous = 0.0f;
};

// Square root of the mean of the squares, summed in 32-bit floats; 0 when empty.
float rms_level(std::span<const float> samples);

// Loudness of the most recent chunk, written by the audio callback thread and
// read by anyone; 0 until the first chunk.
using LevelCell = std::atomic<float>;

// Receives each converted chunk, in order, on the audio callback thread. It
// must be quick: a short mutex and non-blocking sends at most.
using CaptureSink = std::function<void(std::span<const float> chunk)>;

// The per-stream conversion state of the data callback: mix, resample, level,
// sink. Its buffers are cleared and reused, so after the first buffers it
// allocates nothing (the sink aside).
class ChunkConverter {
 public:
  ChunkConverter(unsigned channels, double device_rate, std::shared_ptr<LevelCell> level,
                 CaptureSink sink);

  void push(std::span<const float> interleaved);
  void push(std::span<const int16_t> interleaved);
  void push(std::span<const uint16_t> interleaved);
  void push(std::span<const int32_t> interleaved);

  // Hands the sink back, for a stream that failed to open and is retried.
  CaptureSink release_sink() { return std::move(sink_); }

 private:
  void deliver();

  unsigned channels_;
  std::vector<float> mono_;
  LinearResampler resampler_;
  std::vector<float> output_;
  std::shared_ptr<LevelCell> level_;
  CaptureSink sink_;
};

// What to ask the audio library for. The library converts from whatever the
// device delivers, so 32-bit float loses nothing; the other formats exist for
// tests of their conversions through a real device.
struct CaptureOptions {
  SampleFormat format = SampleFormat::F32;
};

struct CaptureControl;

// A running capture. Movable; stop() ends it and waits for it. Dropping a
// handle that was not stopped lets the capture thread close the device and
// end on its own, without waiting for it.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<CaptureControl> control, std::shared_ptr<LevelCell> level,
                std::thread thread);
  CaptureHandle(CaptureHandle&& other) noexcept;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  ~CaptureHandle();

  // Sends the stop message and joins the capture thread. On return the
  // device is closed and the sink has been released: no sink call is running
  // or will run. Calling it again does nothing.
  void stop();

  float level() const { return level_->load(std::memory_order_relaxed); }
  const std::shared_ptr<LevelCell>& level_cell() const { return level_; }

 private:
  void release();

  std::shared_ptr<CaptureControl> control_;
  std::shared_ptr<LevelCell> level_;
  std::thread thread_;
};

// Opens the default input device on a new capture thread and starts it.
// Blocks until the device is running or has failed. Errors read
// "Microphone error: {error}" or "Microphone thread exited unexpectedly".
Result<CaptureHandle> start_capture(CaptureSink sink, CaptureOptions options = {});

}  // namespace parloo
