// Capture: the pure conversions, mix and resampler, and the real device path
// through PortAudio with an ALSA file device (exact samples) and a private
// PulseAudio server (live clock).
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>

#include "capture/audio.h"
#include "audio_fixtures.h"
#include "pulse_tsan_suppressions.h"

using namespace parloo;
using namespace parloo::testing;
using namespace std::chrono_literals;

namespace {

// Integers are scaled by their negative full scale, so the lowest value gives exactly -1 and the
// highest stays just below 1: 32767 / 32768 = 0.999969482421875. Unsigned samples are first
// centred on 32768. For 32 bits the divisor is 2^31, so 2^16 becomes 2^-15, or 1 / 32768.
TEST(AudioConvert, DeviceSamplesBecomeFloats) {
  EXPECT_EQ(sample_to_float(int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_to_float(int16_t{32767}), 0.999969482421875f);
  EXPECT_EQ(sample_to_float(int16_t{0}), 0.0f);
  EXPECT_EQ(sample_to_float(uint16_t{32768}), 0.0f);
  EXPECT_EQ(sample_to_float(uint16_t{0}), -1.0f);
  EXPECT_EQ(sample_to_float(uint16_t{65535}), 0.999969482421875f);
  EXPECT_EQ(sample_to_float(int32_t{INT32_MIN}), -1.0f);
  EXPECT_EQ(sample_to_float(int32_t{1 << 16}), 1.0f / 32768.0f);
  EXPECT_EQ(sample_to_float(0.25f), 0.25f);
}

TEST(AudioConvert, OnlyTheFourFormatsAreTaken) {
  const std::vector<std::pair<SampleFormat, const char*>> formats = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I24, "I24"},
      {SampleFormat::I32, "I32"}, {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},
      {SampleFormat::U16, "U16"}, {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"},
      {SampleFormat::F32, "F32"}, {SampleFormat::F64, "F64"}};
  for (auto [format, name] : formats) {
    EXPECT_EQ(sample_format_name(format), name);
    // Written out by hand so that a format added to the supported set makes this test fail until
    // it is listed here.
    bool taken = format == SampleFormat::F32 || format == SampleFormat::I16 ||
                 format == SampleFormat::U16 || format == SampleFormat::I32;
    EXPECT_EQ(sample_format_supported(format), taken) << name;
  }
}

TEST(AudioConvert, MixAveragesEachFrameByTheFullChannelCount) {
  std::vector<float> out = {9.0f};  // cleared first
  std::vector<float> opposite = {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f};
  mix_to_mono(opposite, 2, out);
  EXPECT_EQ(out, std::vector<float>(3, 0.0f));

  // A lone last sample on a stereo device is divided by 2, not by 1.
  mix_to_mono(std::vector<float>{0.2f, 0.4f, 0.6f}, 2, out);
  // The expected values repeat the float additions and the division in frame order, so exact
  // equality can be asked for.
  EXPECT_EQ(out, (std::vector<float>{(0.2f + 0.4f) / 2.0f, 0.6f / 2.0f}));

  mix_to_mono(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 3, out);
  EXPECT_EQ(out, (std::vector<float>{(0.1f + 0.2f + 0.3f) / 3.0f, (0.4f + 0.5f) / 3.0f}));

  // The frames are (-1 + 0) / 2 = -0.5 and (0.5 + 0.5) / 2 = 0.5.
  mix_to_mono(std::vector<int16_t>{-32768, 0, 16384, 16384}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{-0.5f, 0.5f}));
  mix_to_mono(std::vector<uint16_t>{32768, 65535}, 1, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.999969482421875f}));
  // Two INT32_MIN samples would overflow if added as integers. Each has to become -1.0 before the
  // sum.
  mix_to_mono(std::vector<int32_t>{INT32_MIN, INT32_MIN}, 2, out);
  EXPECT_EQ(out, std::vector<float>{-1.0f});

  mix_to_mono(std::vector<float>{}, 2, out);
  EXPECT_TRUE(out.empty());
}

// Each value is distinct, non-zero and exact in a float for the sizes used here, so a dropped,
// repeated or shifted sample shows up. Starting at 1 / 65536 keeps the first sample apart from the
// resampler's leading zero. The offset lets successive buffers continue one ramp.
std::vector<float> ramp(size_t n, size_t offset = 0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(offset + i + 1) / 65536.0f;
  return x;
}

TEST(AudioResample, At48kHzBuffersOf512GiveChunksOf171_171_170) {
  LinearResampler resampler(48000);
  EXPECT_EQ(resampler.step, 3.0);
  std::vector<float> all, out;
  // 512 / 3 is not whole, but three buffers hold 1536 samples and give 1536 / 3 = 512 outputs,
  // split as 171 + 171 + 170. The pattern then repeats.
  const size_t expected_sizes[] = {171, 171, 170};
  for (size_t b = 0; b < 30; ++b) {
    std::vector<float> buffer = ramp(512, b * 512);
    all.insert(all.end(), buffer.begin(), buffer.end());
    resampler.process(buffer, out);
    ASSERT_EQ(out.size(), expected_sizes[b % 3]) << "buffer " << b;
    // Every third input sample, one sample late, across buffer boundaries.
    size_t first = (b * 512 + 2) / 3;  // index of this chunk's first output
    for (size_t k = 0; k < out.size(); ++k) {
      size_t at = 3 * (first + k);
      EXPECT_EQ(out[k], at == 0 ? 0.0f : all[at - 1]);
    }
  }
}

TEST(AudioResample, At16kHzTheInputComesOutOneSampleLate) {
  LinearResampler resampler(16000);
  std::vector<float> out, got;
  std::vector<float> input = ramp(1000);
  // Pieces of 137 leave a short last one (7 * 137 = 959, then 41), so the carried sample has to
  // survive uneven buffer sizes.
  for (size_t at = 0; at < input.size(); at += 137) {
    std::vector<float> piece(input.begin() + at, input.begin() + std::min(input.size(), at + 137));
    resampler.process(piece, out);
    EXPECT_EQ(out.size(), piece.size());
    got.insert(got.end(), out.begin(), out.end());
  }
  ASSERT_EQ(got.size(), input.size());
  EXPECT_EQ(got[0], 0.0f);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], input[i - 1]);
}

TEST(AudioResample, At8kHzEachInputGivesTwoOutputs) {
  LinearResampler resampler(8000);
  std::vector<float> out;
  resampler.process(std::vector<float>{0.5f, 1.0f}, out);
  // The step is 0.5, so each input gives a point at the previous sample and one halfway to the
  // current one. From the initial 0: 0 and 0.25 on the way to 0.5, then 0.5 and 0.75 on the way to
  // 1.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
  resampler.process(std::vector<float>{0.0f}, out);
  // The carried 1.0 comes out first, then the midpoint between it and the new 0.0.
  EXPECT_EQ(out, (std::vector<float>{1.0f, 0.5f}));
}

TEST(AudioResample, At44100HzChunksAverage160Per441Frames) {
  LinearResampler resampler(44100);
  // 44100 / 16000 = 441 / 160 = 2.75625, so output positions fall between input samples and have
  // to carry over from one buffer to the next.
  EXPECT_EQ(resampler.step, 2.75625);
  // The fixed seed makes the buffer sizes the same in each run.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> size(1, 2048);
  std::vector<float> out;
  size_t frames = 0, produced = 0;
  for (int b = 0; b < 5000; ++b) {
    size_t n = size(random);
    resampler.process(std::vector<float>(n, 0.1f), out);
    frames += n;
    produced += out.size();
  }
  // Outputs at positions 0, step, 2 step, ... below the frames seen.
  double expected = std::ceil(static_cast<double>(frames) / 2.75625);
  // Allows one sample for rounding in the running position. Over about five million frames, one
  // sample shifts the ratio below by about 2e-7, well inside its 1e-6 limit.
  EXPECT_NEAR(static_cast<double>(produced), expected, 1.0);
  EXPECT_NEAR(static_cast<double>(produced) / static_cast<double>(frames), 160.0 / 441.0, 1e-6);
}

TEST(AudioResample, AnEmptyBufferChangesNothing) {
  LinearResampler resampler(48000);
  std::vector<float> out = {1.0f};
  resampler.process(ramp(100), out);
  // These two fields are what the resampler carries between buffers. A change here would shift or
  // click the next chunk.
  double position = resampler.position;
  float previous = resampler.previous;
  resampler.process(std::vector<float>{}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(resampler.position, position);
  EXPECT_EQ(resampler.previous, previous);
}

TEST(AudioConverter, LevelIsTheRmsOfTheLatestChunkAndEmptyBuffersAreSkipped) {
  auto level = std::make_shared<LevelCell>(0.0f);
  std::vector<std::vector<float>> chunks;
  ChunkConverter converter(1, 16000, level,
                           [&](std::span<const float> c) { chunks.emplace_back(c.begin(), c.end()); });
  converter.push(std::span<const float>());
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(level->load(), 0.0f);

  std::vector<float> half(64);
  // Every square is 0.25, so a chunk made wholly of these samples has an RMS of exactly 0.5.
  for (size_t i = 0; i < half.size(); ++i) half[i] = i % 2 ? 0.5f : -0.5f;
  // The first chunk begins with the resampler's initial 0, so its RMS is sqrt(63 * 0.25 / 64),
  // about 0.496. The second begins with a carried 0.5 and gives exactly 0.5.
  converter.push(std::span<const float>(half));
  converter.push(std::span<const float>(half));  // first output of a chunk is the carried sample
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(level->load(), 0.5f);

  converter.push(std::span<const float>());
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(level->load(), 0.5f);

  std::vector<float> zeros(64, 0.0f);
  // The same delay applies here: the first chunk of zeros still starts with a carried 0.5 and has
  // an RMS of 0.0625, so a second push is needed to reach 0.
  converter.push(std::span<const float>(zeros));
  converter.push(std::span<const float>(zeros));
  EXPECT_EQ(level->load(), 0.0f);
  EXPECT_EQ(chunks.size(), 4u);
  EXPECT_EQ(rms_level(std::vector<float>{}), 0.0f);
}

// ---------------------------------------------------------------------------
// Real devices.

// Collects chunks up to a wanted count; counts every call and notes whether a
// call is running.
struct Collector {
  // Guards samples, which the capture thread fills. The tests set want before the capture starts
  // and leave it alone afterwards.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<float> samples;
  size_t want = 0;
  // The counter and the flag are atomic so that a test can read them without the mutex while a
  // sink call may be running.
  std::atomic<size_t> calls{0};
  std::atomic<bool> in_call{false};

  // The token lives inside the returned function. A test that keeps just a weak_ptr to it can tell
  // when the last copy of the sink has been destroyed.
  CaptureSink sink(std::shared_ptr<int> alive = nullptr) {
    return [this, alive](std::span<const float> chunk) {
      in_call = true;
      ++calls;
      {
        std::lock_guard lock(mutex);
        // Whole chunks are added, so samples can end up longer than want. Later chunks are counted
        // but not stored, which bounds memory when a device without a clock runs on.
        if (samples.size() < want) {
          samples.insert(samples.end(), chunk.begin(), chunk.end());
          if (samples.size() >= want) cv.notify_all();
        }
      }
      in_call = false;
    };
  }
  // Returns false on timeout. The wanted count is tested under the lock, so samples that arrived
  // before the call are not missed.
  bool wait_for_samples(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return samples.size() >= want; });
  }
};

struct DeviceCase {
  unsigned rate;
  unsigned channels;
  SampleFormat format;
};

class AudioFileDevice : public ::testing::TestWithParam<DeviceCase> {};

// Expected 16 kHz output of a whole mono signal, computed per output sample.
std::vector<float> expected_output(const std::vector<float>& mono, double rate) {
  const double step = rate / 16000.0;
  std::vector<float> out;
  // The position is multiplied out from k instead of being added up, so rounding errors do not
  // build up over a long signal.
  for (size_t k = 0;; ++k) {
    double position = static_cast<double>(k) * step;
    if (position >= static_cast<double>(mono.size())) break;
    size_t i = static_cast<size_t>(position);
    // Output lies between the previous input and the current one, which gives the resampler's
    // one-sample delay. Before the first input there is silence.
    float a = i > 0 ? mono[i - 1] : 0.0f;
    float b = mono[i];
    out.push_back(a + (b - a) * static_cast<float>(position - static_cast<double>(i)));
  }
  return out;
}

TEST_P(AudioFileDevice, CaptureReproducesTheExpectedSamples) {
  const DeviceCase c = GetParam();
  TempDir dir;
  std::string why;
  std::vector<float> speech = speak(dir.path(), "The quick brown fox jumps over the lazy dog", why);
  // Missing speech skips the test, with the reason given. Once there is speech, a failed
  // resampling is a test failure.
  if (speech.empty()) GTEST_SKIP() << why;
  std::vector<float> left = resample_with_sox(dir.path(), speech, c.rate, why);
  ASSERT_FALSE(left.empty()) << why;

  // Device samples: stereo carries different channels; integers are quantised.
  std::vector<float> device_values;
  std::string raw;
  std::vector<float> mono(left.size());
  {
    std::vector<int16_t> i16;
    std::vector<int32_t> i32;
    std::vector<float> f32;
    for (size_t j = 0; j < left.size(); ++j) {
      // Clipping to 0.99 keeps the rounded integers inside their range.
      float l = std::max(-0.99f, std::min(0.99f, left[j]));
      // The second channel is scaled by -0.25, so a correct stereo mix is (1 - 0.25) / 2 = 0.375
      // of the first. Taking one channel alone, or swapping the frame order, would give something
      // else.
      float frame[2] = {l, -0.25f * l};
      float sum = 0.0f;
      for (unsigned ch = 0; ch < c.channels; ++ch) {
        float value = frame[ch];
        if (c.format == SampleFormat::I16) {
          auto q = static_cast<int16_t>(std::lround(value * 32767.0f));
          i16.push_back(q);
          // The expected value is taken back from the rounded integer with the converter's
          // divisor, 32768, although 32767 was used to write it. Quantisation is then part of the
          // expectation and needs no tolerance.
          value = static_cast<float>(q) / 32768.0f;
        } else if (c.format == SampleFormat::I32) {
          // Worked out in double because a float has 24 significant bits, too few for a 32-bit
          // sample.
          auto q = static_cast<int32_t>(std::lround(static_cast<double>(value) * 2147483647.0));
          i32.push_back(q);
          value = static_cast<float>(static_cast<double>(q) / 2147483648.0);
        } else {
          f32.push_back(value);
        }
        sum += value;
      }
      mono[j] = sum / static_cast<float>(c.channels);
    }
    raw = c.format == SampleFormat::I16 ? raw_bytes(i16) : c.format == SampleFormat::I32 ? raw_bytes(i32) : raw_bytes(f32);
  }
  RawFormat raw_format = c.format == SampleFormat::I16   ? RawFormat::Int16
                         : c.format == SampleFormat::I32 ? RawFormat::Int32
                                                         : RawFormat::Float32;
  // Set up before start_capture, which has to find this device as the input.
  AlsaFileDevice device(dir.path(), raw, c.rate, c.channels, raw_format);
  std::vector<float> expected = expected_output(mono, c.rate);

  Collector collector;
  collector.want = expected.size();
  auto capture = start_capture(collector.sink(), CaptureOptions{c.format});
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  bool filled = collector.wait_for_samples(120s);
  // Stopped before the samples are read: no sink call runs after this, so the comparison needs no
  // lock.
  capture->stop();
  ASSERT_TRUE(filled) << "got " << collector.samples.size() << " of " << expected.size();
  // The steps 3, 1 and 0.5 are exact in binary, so those rates must match bit for bit. 2.75625 is
  // not, so 44100 Hz gets a small allowance.
  float tolerance = c.rate == 44100 ? 1e-5f : 0.0f;
  size_t mismatches = 0;
  for (size_t k = 0; k < expected.size(); ++k) {
    if (std::fabs(collector.samples[k] - expected[k]) > tolerance) {
      // Reports the first five differences in detail. One wrong offset could otherwise print a
      // line for nearly every sample.
      if (++mismatches <= 5) {
        ADD_FAILURE() << "sample " << k << ": " << collector.samples[k] << " != " << expected[k];
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioFileDevice,
                         ::testing::Values(DeviceCase{48000, 2, SampleFormat::F32},
                                           DeviceCase{44100, 1, SampleFormat::F32},
                                           DeviceCase{16000, 1, SampleFormat::I16},
                                           DeviceCase{8000, 2, SampleFormat::I32}),
                         [](const auto& info) {
                           // Gives names such as 48000Hz_2ch_F32. GoogleTest needs them to be
                           // unique and made of letters, digits and underscores.
                           return std::to_string(info.param.rate) + "Hz_" +
                                  std::to_string(info.param.channels) + "ch_" +
                                  std::string(sample_format_name(info.param.format));
                         });

TEST(AudioCapture, StopReturnsOnlyWhenNoSinkCallRunsOrWillRun) {
  TempDir dir;
  // Ten seconds of a tone; the device then delivers zeros without a clock,
  // so the callback runs back to back until the stream is closed.
  std::vector<float> tone(480000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.06f);
  AlsaFileDevice device(dir.path(), raw_bytes(tone), 48000, 1, RawFormat::Float32);

  Collector collector;
  collector.want = 16000;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> sink_alive = alive;
  // The token is moved, not copied, so the test itself does not keep the sink's token alive.
  auto capture = start_capture(collector.sink(std::move(alive)));
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  ASSERT_TRUE(collector.wait_for_samples(60s));
  EXPECT_GT(capture->level(), 0.1f);

  capture->stop();
  // Checked at once after stop() returns: a call still in progress would show here. The count
  // compared after the pause below catches calls that start later.
  EXPECT_FALSE(collector.in_call.load());
  EXPECT_TRUE(sink_alive.expired()) << "the sink is released when capture stops";
  size_t calls = collector.calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collector.calls.load(), calls);
  capture->stop();  // a second stop does nothing
}

TEST(AudioCapture, ADroppedHandleEndsTheCaptureOnItsOwn) {
  TempDir dir;
  AlsaFileDevice device(dir.path(), raw_bytes(std::vector<float>(48000, 0.25f)), 48000, 2,
                        RawFormat::Float32);
  Collector collector;
  collector.want = 100;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> sink_alive = alive;
  {
    // The handle lives in this block alone and is destroyed without a call to stop().
    auto capture = start_capture(collector.sink(std::move(alive)));
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    ASSERT_TRUE(collector.wait_for_samples(60s));
  }
  // Nobody waits, but the capture thread closes the device and lets the sink go.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Dropping the handle does not wait for the capture thread, so the release is polled for, with a
  // limit that keeps a stuck thread from hanging the test.
  while (!sink_alive.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sink_alive.expired());
  size_t calls = collector.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector.calls.load(), calls);
}

TEST(AudioCapture, NoInputDeviceFailsAndLeavesNoThread) {
  TempDir dir;
  ScopedEnv env;
  AlsaFileDevice::write_absent(dir.path(), env);
  // Counted before the attempt. The later check allows fewer threads, since one left from earlier
  // work may end meanwhile.
  size_t threads_before = thread_count();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> sink_alive = alive;
  Collector collector;
  auto capture = start_capture(collector.sink(std::move(alive)));
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error().message, "Microphone error: no microphone found");
  // A failed start must let the sink go as well, or whatever the sink owns would be kept alive.
  EXPECT_TRUE(sink_alive.expired());
  EXPECT_LE(thread_count(), threads_before);
  EXPECT_EQ(collector.calls.load(), 0u);
}

TEST(AudioCapture, FormatsOutsideTheFourAreRefused) {
  TempDir dir;
  // A working device is present, so each refusal comes from the requested format and not from a
  // missing microphone.
  AlsaFileDevice device(dir.path(), raw_bytes(std::vector<float>(4800, 0.25f)), 48000, 1,
                        RawFormat::Float32);
  const std::vector<std::pair<SampleFormat, std::string>> cases = {
      {SampleFormat::I8, "Microphone error: unsupported microphone sample format I8"},
      {SampleFormat::U8, "Microphone error: unsupported microphone sample format U8"},
      {SampleFormat::I24, "Microphone error: unsupported microphone sample format I24"},
      {SampleFormat::F64, "Microphone error: unsupported microphone sample format F64"},
  };
  for (const auto& [format, message] : cases) {
    Collector collector;
    auto capture = start_capture(collector.sink(), CaptureOptions{format});
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().message, message);
  }
}

TEST(AudioCapture, LiveClockThroughPulseAudio) {
  TempDir dir;
  PulseServer pulse(dir.path());
  // An empty string means the server is running. The test is skipped just when the pulseaudio
  // program cannot be found; an installed server that does not start is a failure.
  if (std::string why = pulse.start(); !why.empty()) {
    if (!find_program("pulseaudio")) GTEST_SKIP() << why;
    FAIL() << why;
  }
  // Two seconds of a 440 Hz tone at half scale, written in real time.
  std::vector<float> tone(32000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  Collector collector;
  // A count that cannot be reached keeps each chunk, so the size of samples is the total received.
  collector.want = SIZE_MAX;
  auto capture = start_capture(collector.sink());
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  auto started = std::chrono::steady_clock::now();
  pulse.play(tone);

  // The level follows the tone while it plays (RMS of a 0.5 sine is 0.354).
  float loudest = 0.0f;
  while (pulse.written() < tone.size()) {
    loudest = std::max(loudest, capture->level());
    std::this_thread::sleep_for(20ms);
  }
  pulse.finish_playing();
  auto played = std::chrono::steady_clock::now() - started;
  // Leaves time for audio still in the sound server's buffers to reach the sink.
  std::this_thread::sleep_for(300ms);
  capture->stop();
  size_t calls = collector.calls.load();
  size_t received = collector.samples.size();
  // The bounds leave room around 0.354 for chunks that do not hold whole periods, and still catch
  // a level that stays silent or follows the peak.
  EXPECT_GT(loudest, 0.2f);
  EXPECT_LT(loudest, 0.5f);
  EXPECT_GT(calls, 10u);
  // Samples arrive at the pace they are played: about two seconds' worth,
  // not more than was written (a clockless device would deliver far more).
  EXPECT_GT(received, 16000u);
  // Two seconds at 16 kHz are 32000 samples. The limits of one and three seconds leave room for
  // start-up, buffering and the silence around the tone.
  EXPECT_LT(received, 16000u * 3);
  EXPECT_GE(played, 1500ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector.calls.load(), calls);
}

// The sound server numbers its clients in order, so the number of the
// running capture's connection tells how many connections the capture made to
// start it (reading the device list opens each device once more).
std::optional<long> capture_client_number(const fs::path& pulse_dir) {
  auto listed = run_process({"/usr/bin/pactl", "list", "short", "clients"},
                            {{"PULSE_SERVER", std::getenv("PULSE_SERVER")},
                             {"PULSE_CLIENTCONFIG", std::getenv("PULSE_CLIENTCONFIG")},
                             {"HOME", (pulse_dir / "home").string()}});
  std::optional<long> number;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // The listing shows pactl's own connection too, so that line is left out. Of the rest the last
    // one is kept; std::stol reads the number at the start of the line and stops at the first
    // other character.
    if (line.find("pactl") == std::string::npos && !line.empty()) number = std::stol(line);
  }
  return number;
}

TEST(AudioCapture, TheDeviceListIsKeptUntilTheSoundSetupChanges) {
  TempDir dir;
  PulseServer pulse(dir.path());
  if (std::string why = pulse.start(); !why.empty()) {
    if (!find_program("pulseaudio")) GTEST_SKIP() << why;
    FAIL() << why;
  }
  auto start_and_number = [&] {
    Collector collector;
    auto capture = start_capture(collector.sink());
    EXPECT_TRUE(capture.ok()) << capture.error().message;
    // The number is read while the capture is still running, because its connection is gone from
    // the list once it stops.
    auto number = capture.ok() ? capture_client_number(dir.path()) : std::nullopt;
    if (capture.ok()) capture->stop();
    // Stands for a failed start or an empty listing. If it came back each time the differences
    // would be 0, so the checks below would still fail.
    return number.value_or(-100);
  };
  long first = start_and_number();
  long second = start_and_number();
  // If one capture is client n, the pactl run that reads it is n + 1 and the next capture n + 2,
  // hence a difference of 2 when the device list is not read again.
  long third = start_and_number();
  // Each capture connects once, and each listing is one more client.
  EXPECT_EQ(second - first, 2) << first << " " << second;
  EXPECT_EQ(third - second, 2) << second << " " << third;

  // An ALSA configuration file written again: the list is read afresh.
  const fs::path config = std::getenv("ALSA_CONFIG_PATH");
  std::string content = read_file(config);
  // The pause lets the second write get a later file time than the first.
  std::this_thread::sleep_for(10ms);
  // The added newline leaves the configuration's meaning as it was, so it is the rewriting of the
  // file that causes the fresh read.
  write_file(config, content + "\n");
  long after_change = start_and_number();
  EXPECT_GT(after_change - third, 2) << third << " " << after_change;
  // The new list is kept in its turn: the next start is back to a single connection.
  EXPECT_EQ(start_and_number() - after_change, 2);
}

TEST(AudioCapture, AStreamErrorIsLoggedAndCaptureRunsUntilStopped) {
  TempDir dir;
  PulseServer pulse(dir.path());
  if (std::string why = pulse.start(); !why.empty()) {
    if (!find_program("pulseaudio")) GTEST_SKIP() << why;
    FAIL() << why;
  }
  Collector collector;
  collector.want = 1600;
  // Redirected before the capture starts, so nothing it logs is missed.
  StderrToFile err(dir.path() / "stderr.txt");
  auto capture = start_capture(collector.sink());
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  pulse.play(std::vector<float>(16000, 0.25f));
  // Waits until audio flows, so the server is taken away from a stream that is known to work.
  ASSERT_TRUE(collector.wait_for_samples(30s));
  pulse.stop();  // the sound server goes away under the running stream
  // The error is noticed on another thread, so the log is waited for instead of being read once.
  EXPECT_TRUE(err.wait_for("[audio] stream error: ", 30s)) << err.contents();
  // The capture is still there for its owner to stop.
  EXPECT_GT(capture->level(), 0.1f);
  // Stopping must still return, and still end the sink calls, when the stream has already failed.
  capture->stop();
  size_t calls = collector.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector.calls.load(), calls);
}

}  // namespace
