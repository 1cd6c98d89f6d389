/*
 * Opens the microphone for a test recording and for a short sound check. The capture delivers
 * chunks on its own thread, so samples and peak sit in shared, mutex-guarded objects that the sink
 * keeps alive. A test recording lives in the application state between start and stop; stopping
 * takes it out, ends the capture, and only then collects and recognises the samples. The starter
 * is a parameter, so a different sound source can be used.
 */
#include "app/recording.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/jsonio.h"
#include "recognition/stt.h"
#include "app/finishing.h"
#include "recognition/model_files.h"

namespace parloo {

namespace {

struct SharedSamples {
  std::mutex mutex;
  std::vector<float> samples;
};

}  // namespace

Result<RunningCapture> start_microphone(ChunkSink sink) {
  auto handle = start_capture(std::move(sink));
  if (!handle) return handle.error();
  // The handle owns a thread and can only be moved; sharing it lets the stop function be copied,
  // and the capture lasts as long as a copy exists.
  auto capture = std::make_shared<CaptureHandle>(std::move(*handle));
  RunningCapture running;
  running.level = capture->level_cell();
  // Dropped without stop(), the handle lets the capture end on its own.
  running.stop = [capture] { capture->stop(); };
  return running;
}

Status start_test_recording(AppState& state, const CaptureStarter& start) {
  // Held while the microphone opens, so two starts cannot both open it.
  std::lock_guard lock(state.test_recording_mutex);
  if (state.test_recording) return {};
  // Owned by both the sink and the function that takes the samples, so it outlives whichever goes
  // first.
  auto buffer = std::make_shared<SharedSamples>();
  auto capture = start([buffer](std::span<const float> chunk) {
    std::lock_guard lock(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), chunk.begin(), chunk.end());
  });
  if (!capture) return capture.error();
  state.test_recording = TestRecording{
      capture->stop,
      [buffer] {
        std::lock_guard lock(buffer->mutex);
        return std::move(buffer->samples);
      },
  };
  return {};
}

Result<std::string> stop_test_recording(AppState& state, const std::optional<std::string>& model) {
  std::optional<TestRecording> recording;
  {
    std::lock_guard lock(state.test_recording_mutex);
    // Swapping under the lock gives the recording to one caller; a second stop finds nothing. The
    // lock ends here, so recognition does not block a new start.
    recording.swap(state.test_recording);
  }
  if (!recording) return make_error("Not recording");
  // Stopping comes before taking: the microphone's stop waits for the capture thread to end, so no
  // later chunk is missed.
  recording->stop();
  std::vector<float> samples = recording->take_samples();

  Settings settings = state.settings_copy();
  // Changes only the local copy, so the chosen model applies to this test and the stored settings
  // stay as they are.
  if (model && !model->empty()) {
    if (!is_model_downloaded(*model)) return make_error("Download this model first");
    settings.stt_provider = Provider::Local;
    settings.local_model = *model;
  }
  // Taken before the samples are moved away; 48000 samples are reported as 3 seconds.
  const size_t count = samples.size();
  const auto started = std::chrono::steady_clock::now();
  auto text = recognize(state.http, settings, std::move(samples)).take();
  if (!text) return text.error();
  FinishedText finished = finish_text(*text, settings);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  uint64_t transcribe_ms = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());

  std::string out = "{\"text\":" + json_quote(finished.text) +
                    ",\"audio_secs\":" + format_float32(static_cast<float>(count) / 16000.0f) +
                    ",\"transcribe_ms\":" + std::to_string(transcribe_ms) + "}";
  return out;
}

Result<bool> probe_microphone(const CaptureStarter& start) {
  struct Peak {
    std::mutex mutex;
    float value = 0.0f;
  };
  auto peak = std::make_shared<Peak>();
  auto capture = start([peak](std::span<const float> chunk) {
    float loudest = 0.0f;
    // The absolute value makes negative samples count, and the scan runs before locking to keep
    // the lock short.
    for (float s : chunk) loudest = std::max(loudest, std::fabs(s));
    std::lock_guard lock(peak->mutex);
    peak->value = std::max(peak->value, loudest);
  });
  if (!capture) return capture.error();
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kProbeListen);
  capture->stop();
  std::lock_guard lock(peak->mutex);
  return peak->value > 0.0f;
}

}  // namespace parloo
