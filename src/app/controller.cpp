/*
 * Turns hotkey events into recordings, and recordings into pasted text and history records. One
 * loop in run_controller owns the active recording: a press starts it, and a release or the time
 * limit stops it and hands its samples to a finishing task. That task prefers the live transcript,
 * falls back to batch recognition, applies the text rules, pastes and then records. The loop and
 * the task share the busy flag, which blocks a new recording until the previous one is finished.
 */
#include "app/controller.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/jsonio.h"
#include "app/kept_dictations.h"
#include "core/text.h"
#include "recognition/local_stt.h"
#include "recognition/stream.h"
#include "recognition/stt.h"
#include "app/finishing.h"
#include "recognition/model_catalogue.h"

namespace parloo {

namespace {

using Clock = std::chrono::steady_clock;

// Samples shared between the capture sink and the controller.
struct SampleBuffer {
  // Guards samples, because the sink appends chunks while the controller may be moving the vector
  // out.
  std::mutex mutex;
  std::vector<float> samples;
};

// Sends the microphone's level to the overlay every kLevelPeriod while a
// recording runs. Stopping wakes its thread and joins it, so no level goes
// out after the recording ends and the release waits for no period.
class LevelMeter {
 public:
  // The thread captures this, so the meter must stay at one address. With copying deleted there is
  // no move either, which is why ActiveRecording holds it through a unique_ptr.
  LevelMeter(AppHandle app, std::shared_ptr<LevelCell> level)
      : thread_([this, app = std::move(app), level = std::move(level)] { run(app, *level); }) {}
  ~LevelMeter() { stop(); }
  LevelMeter(const LevelMeter&) = delete;
  LevelMeter& operator=(const LevelMeter&) = delete;

  // The flag is set under the mutex so that the wait in run cannot miss it between its check and
  // its sleep. The joinable test makes a second call harmless, as when the destructor follows an
  // explicit stop.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The first level goes out at once, then one per period. The lock is dropped while emitting so
  // that stop can set its flag meanwhile; the wait's predicate then sees the flag and returns
  // without sleeping.
  void run(const AppHandle& app, const LevelCell& level) {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      lock.unlock();
      app.emit("level", "overlay", level_payload(level.load(std::memory_order_relaxed)));
      lock.lock();
      wake_.wait_until(lock, Clock::now() + kLevelPeriod, [this] { return stopped_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

struct ActiveRecording {
  RunningCapture capture;
  std::string app_name;
  Clock::time_point started;
  std::shared_ptr<SampleBuffer> buffer;
  std::unique_ptr<LevelMeter> meter;
  LiveSession live;
};

// What is left of a recording once its capture has ended. It owns everything the finishing task
// needs, so the loop can drop the ActiveRecording straight away.
struct StoppedRecording {
  std::string app_name;
  std::vector<float> samples;
  Clock::duration duration;
  Task<Result<std::string>> live;
  std::shared_ptr<void> keep;
  std::shared_ptr<LiveProgress> progress;
};

void emit_hud(const AppHandle& app, std::string_view state, std::string_view message = "") {
  app.emit("hud", "overlay", hud_payload(state, message));
}

// Settings are read afresh on each call, so a changed limit also applies to a recording already
// running.
uint32_t current_limit_secs(const AppHandle& app) {
  return recording_limit_secs(app.state().settings_copy().max_recording_mins);
}

// The order matters: the capture stops first, and since its stop returns only when no more chunks
// come, the buffer is complete and the live channel has had every chunk before it is closed.
// Closing is what lets the live task end with its transcript.
StoppedRecording stop_recording(ActiveRecording& active) {
  active.meter->stop();
  active.capture.stop();
  active.live.close();
  StoppedRecording stopped;
  {
    std::lock_guard lock(active.buffer->mutex);
    stopped.samples = std::move(active.buffer->samples);
    active.buffer->samples.clear();
  }
  stopped.duration = Clock::now() - active.started;
  stopped.app_name = std::move(active.app_name);
  stopped.live = std::move(active.live.task);
  stopped.keep = std::move(active.live.keep);
  stopped.progress = std::move(active.live.progress);
  return stopped;
}

// Returns nothing when the capture cannot start, after showing its error. The helper thread refers
// to this function's locals, so it is joined before either return.
std::optional<ActiveRecording> start_recording(const AppHandle& app, const ControllerPorts& ports) {
  // Target application and overlay placement run beside capture start-up.
  std::string app_name;
  std::thread target([&app, &ports, &app_name] {
    try {
      app_name = ports.target_app_name();
    } catch (...) {
      // A failed lookup leaves the name empty and the recording goes on without it.
      app_name.clear();
    }
    ports.place_overlay();
    emit_hud(app, "listening");
  });

  Settings settings = app.state().settings_copy();
  LiveSession live = ports.start_live(settings);
  if (ports.cloud_usable(settings)) ports.warm_up();

  auto buffer = std::make_shared<SampleBuffer>();
  auto feed = live.feed;
  ChunkSink sink = [buffer, feed](std::span<const float> chunk) {
    {
      std::lock_guard lock(buffer->mutex);
      buffer->samples.insert(buffer->samples.end(), chunk.begin(), chunk.end());
    }
    // Fed outside the lock, with a copy of its own, so the live channel never holds up access to
    // the buffer.
    feed(std::vector<float>(chunk.begin(), chunk.end()));
  };

  auto capture = ports.start_capture(std::move(sink));
  if (!capture) {
    // Closing ends the live session that was already started. The join comes before the error is
    // shown, so the helper's "listening" cannot replace it on the overlay.
    live.close();
    target.join();
    emit_hud(app, "error", capture.error().message);
    return std::nullopt;
  }

  auto meter = std::make_unique<LevelMeter>(app, capture->level);

  ActiveRecording active;
  active.started = Clock::now();
  // app_name is written by the helper thread and may be read only after this join.
  target.join();
  active.capture = std::move(*capture);
  active.app_name = std::move(app_name);
  active.buffer = std::move(buffer);
  active.meter = std::move(meter);
  active.live = std::move(live);
  return active;
}

// The comparison is strict: a peak of exactly the threshold still counts as silence, as does an
// empty recording.
bool any_sound(const std::vector<float>& samples) {
  for (float s : samples) {
    if (std::fabs(s) > kSilenceThreshold) return true;
  }
  return false;
}

// Clears a flag when the scope ends, however it ends.
struct ClearOnExit {
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag.store(false, std::memory_order_relaxed); }
};

// The finishing task's body; the busy flag is cleared by the caller.
void finish_recording(const AppHandle& app, const ControllerPorts& ports, StoppedRecording recording) {
  const size_t count = recording.samples.size();
  // At 16000 samples a second, 5333 samples are about a third of a second. Anything shorter is
  // dropped without recognition or an error.
  if (count < kFewestSamples) {
    recording.live.cancel();
    emit_hud(app, "hidden");
    return;
  }
  emit_hud(app, "thinking");
  Settings settings = app.state().settings_copy();
  const auto released = Clock::now();

  // What the user said is kept with its audio, to be retried later.
  auto fail = [&app, &recording](const std::string& message) {
    log_line("[controller]", "dictation failed: " + message);
    // This moves the samples away, so each caller returns right after fail. The text shown is
    // whatever keep_failed_dictation answers.
    emit_hud(app, "error", keep_failed_dictation(app, message, recording.app_name, std::move(recording.samples)));
  };

  std::optional<std::string> transcript;
  // The deadline counts from the release, not from the start of the recording.
  if (!recording.live.wait_until(released + live_result_wait(count))) {
    log_line("[stream]", "timed out; falling back to batch transcription");
  } else {
    try {
      auto live = recording.live.take();
      if (!live) {
        log_line("[stream]", "falling back to batch transcription: " + live.error().message);
      } else if (!trim_white_space(*live).empty()) {
        transcript = std::move(*live);
      } else if (!any_sound(recording.samples)) {
        // An empty live result is believed only when the audio is quiet too; it then ends as
        // "Didn't catch that". If there was sound, transcript stays unset and batch recognition
        // gets a try.
        transcript = std::string();
      }
    } catch (...) {
      // A live task that failed outright: batch recognition, silently.
    }
  }
  if (!transcript) {
    std::optional<LiveLeftovers> leftovers;
    // After a timeout the live task may still be adding utterances, so live_leftovers reads the
    // progress under its lock. Without a progress record or the port, the whole recording is
    // recognised again.
    if (recording.progress && ports.recognize_rest) leftovers = live_leftovers(*recording.progress, count);
    Result<std::string> batch = make_error("");
    if (leftovers) {
      // What the live transcription recognised is kept (and was paid for):
      // only the rest is recognised again.
      log_line("[stream]", "keeping the text of " + std::to_string(leftovers->known.size()) +
                               " utterances; recognising the rest");
      // The samples are passed as a copy, because a failure or the audio keeping below still needs
      // them.
      batch = ports.recognize_rest(settings, recording.samples, std::move(leftovers->known),
                                   std::move(leftovers->rest))
                  .take();
    } else {
      batch = ports.recognize(settings, recording.samples).take();
    }
    if (!batch) return fail(batch.error().message);
    transcript = std::move(*batch);
  }

  FinishedText finished = finish_text(*transcript, settings);
  // Reached for an empty transcript and also when the replacement rules removed all the text.
  // Nothing is pasted or recorded.
  if (finished.text.empty()) {
    emit_hud(app, "error", kNothingHeard);
    return;
  }
  // In the history 0 means "not measured" (records from before the field
  // existed): a measured time, often under a millisecond when the live
  // transcript was ready at the release, is rounded up.
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - released);
  // Rounds up to whole milliseconds: 1500 µs gives 2, 200 µs gives 1, and 0 is raised to 1.
  uint32_t latency_ms = static_cast<uint32_t>(std::max<int64_t>(1, (latency.count() + 999) / 1000));
  log_line("[controller]", "text ready " + std::to_string(latency_ms) + " ms after release");

  Dictation record;
  record.at = unix_millis_now();
  record.words = count_words(finished.text);
  record.audio_secs = static_cast<float>(count) / 16000.0f;
  record.latency_ms = latency_ms;
  record.app = recording.app_name;
  record.provider = ports.cloud_usable(settings) ? "sarvam" : "local";
  record.polished = false;
  record.dictionary_fixes = finished.fixes;
  // With history saving off the record still carries its word count, length and latency, only
  // without the text.
  record.text = settings.save_history ? finished.text : std::string();

  // The closure refers to ports, which stays valid because take below waits for the paste to end.
  auto paste = spawn_blocking([&ports, text = finished.text](const CancelToken&) { return ports.paste(text); });
  Status pasted;
  try {
    // Exceptions are turned into an error Status so that a paste that throws also goes through
    // fail, which keeps the dictation for a retry.
    pasted = paste.take();
  } catch (const std::exception& e) {
    pasted = make_error(std::string("the paste failed: ") + e.what());
  } catch (...) {
    pasted = make_error("the paste failed");
  }
  if (!pasted) return fail(pasted.error().message);

  emit_hud(app, "done");
  // The same timestamp goes to the last text, the kept audio and the history record. The record is
  // moved away last because record.at is still read here.
  app.state().remember_last_text(record.at, finished.text);
  keep_audio_if_asked(app, settings, record.at, recording.samples);
  record_dictation(app, std::move(record));
}

}  // namespace

// Example with total 48000: utterance 0 to 16000 has text, 16000 to 32000 has none, and settled is
// 32000. The first becomes known; the rest is 16000 to 32000 and 32000 to 48000.
std::optional<LiveLeftovers> live_leftovers(LiveProgress& progress, size_t total) {
  LiveLeftovers leftovers;
  bool any_text = false;
  size_t settled = 0;
  {
    std::lock_guard lock(progress.mutex);
    for (const auto& utterance : progress.utterances) {
      // Bounds are cut to the recording's length; a piece that ends up empty is skipped.
      const Piece piece{std::min(utterance.start, total), std::min(utterance.end, total)};
      if (piece.start >= piece.end) continue;
      if (utterance.text) {
        // A blank text counts as recognised and is not tried again, but it alone does not make the
        // live result worth keeping.
        if (!trim_white_space(*utterance.text).empty()) any_text = true;
        leftovers.known.push_back({piece, *utterance.text});
      } else {
        leftovers.rest.push_back(piece);
      }
    }
    settled = std::min(progress.settled, total);
  }
  if (!any_text) return std::nullopt;
  // The audio the segmenter had not gone through yet (a late transcription).
  if (settled < total) leftovers.rest.push_back({settled, total});
  return leftovers;
}

uint32_t recording_limit_secs(uint32_t max_recording_mins) {
  if (max_recording_mins == 0) return 60;
  // Capped before multiplying, so a huge setting cannot overflow.
  return std::min<uint32_t>(max_recording_mins, 60) * 60;
}

std::chrono::seconds live_result_wait(size_t sample_count) {
  // Eight seconds plus one for each full 320000 samples, which is 20 seconds of audio: a
  // one-minute recording of 960000 samples waits 11 seconds.
  return std::chrono::seconds(8 + sample_count / 320000);
}

std::string hud_payload(std::string_view state, std::string_view message) {
  return "{\"state\":" + json_quote(state) + ",\"message\":" + json_quote(message) + "}";
}

std::string level_payload(float level) {
  return format_float32(level);
}

LiveSession start_live_session(const AppHandle& app, const Settings& settings) {
  auto channel = make_live_audio_channel();
  // Shared because both feed and close below hold the sender.
  auto sender = std::make_shared<LiveAudioSender>(std::move(channel.sender));
  // App and settings are captured by value, since utterances are recognised after this function
  // has returned.
  UtteranceRecognizer recognize_utterance = [app, settings](std::vector<float> samples) {
    return recognize_chunk(app.state().http, settings, std::move(samples));
  };
  EventEmitter emit = [app](std::string_view event, std::string_view window, const std::string& payload) {
    app.emit(event, window, payload);
  };
  LiveSession session;
  if (!cloud_usable(settings)) {
    // The utterances share one whisper state, made while the user speaks.
    session.keep = hold_whisper_state();
    (void)spawn_blocking([model = effective_local_model(settings)](const CancelToken&) {
      // Runs on the blocking pool so that preparing the model does not delay the start of the
      // capture.
      prepare_whisper_state(model);
      return true;
    });
  }
  session.progress = std::make_shared<LiveProgress>();
  session.task = spawn_live_transcription(std::move(channel.receiver), std::move(recognize_utterance),
                                          std::move(emit), session.progress);
  session.feed = [sender](std::vector<float> chunk) { sender->send(std::move(chunk)); };
  session.close = [sender] { sender->close(); };
  return session;
}

void record_dictation(const AppHandle& app, Dictation record) {
  // A failed save is only logged, and the change is announced either way.
  if (auto saved = app.state().history.append(std::move(record)); !saved) {
    log_line("[history]", saved.error().message);
  }
  app.emit("history-changed", "main", "null");
}

void run_controller(AppHandle app, HotkeyReceiver events, ControllerPorts ports) {
  // Shared with the finishing task, which may outlive this loop.
  auto shared_ports = std::make_shared<const ControllerPorts>(std::move(ports));
  auto busy = std::make_shared<std::atomic<bool>>(false);
  std::optional<ActiveRecording> active;

  auto release = [&] {
    StoppedRecording stopped = stop_recording(*active);
    active.reset();
    // A press shorter than 300 ms is taken as accidental: the live task is cancelled and the
    // overlay hidden.
    if (stopped.duration < kShortestRecording) {
      stopped.live.cancel();
      emit_hud(app, "hidden");
      return;
    }
    // Set before the task is started, so the loop cannot accept a new press in between.
    busy->store(true, std::memory_order_relaxed);
    // Exactly one of the task and a failed start reports and clears the busy
    // flag: a task queued by a start that then threw may still run.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto stopped_shared = std::make_shared<StoppedRecording>(std::move(stopped));
    auto finishing = [app, shared_ports, busy, claimed, stopped_shared] {
      // exchange returns the old value, so only the first to arrive sees false and carries on.
      if (claimed->exchange(true)) return;
      ClearOnExit clear_busy{*busy};
      try {
        finish_recording(app, *shared_ports, std::move(*stopped_shared));
      } catch (const std::exception& e) {
        log_line("[controller]", std::string("dictation failed: ") + e.what());
        emit_hud(app, "error", e.what());
      } catch (...) {
        log_line("[controller]", "dictation failed: unknown error");
        emit_hud(app, "error", "unknown error");
      }
    };
    try {
      if (shared_ports->run_finishing) {
        shared_ports->run_finishing(std::move(finishing));
      } else {
        (void)spawn([finishing = std::move(finishing)](const CancelToken&) {
          finishing();
          return true;
        });
      }
    } catch (...) {
      // If the task has already claimed the recording, it does the reporting and clears the flag
      // itself.
      if (claimed->exchange(true)) return;
      busy->store(false, std::memory_order_relaxed);
      log_line("[controller]", "dictation failed: could not start the finishing task");
      emit_hud(app, "error", "could not start the finishing task");
    }
  };

  for (;;) {
    auto received = events.recv_until(Clock::now() + kHotkeyPoll);
    if (received.outcome == HotkeyReceiver::Outcome::Closed) {
      // When the channel closes, a running recording is stopped and dropped without being
      // transcribed.
      if (active) {
        active->meter->stop();
        active->capture.stop();
        active->live.close();
      }
      return;
    }
    if (received.outcome == HotkeyReceiver::Outcome::Timeout) {
      if (!active) continue;
      uint32_t limit = current_limit_secs(app);
      // The limit is checked only when a poll passes without an event, so a recording can run
      // about half a second over it.
      if (Clock::now() - active->started >= std::chrono::seconds(limit)) {
        log_line("[controller]", "reached the " + std::to_string(limit / 60) + " min limit; stopping");
        request_unlock();
        release();
      }
      continue;
    }
    switch (received.event) {
      case HotkeyEvent::Pressed:
        app.emit("hotkey-state", "main", "true");
        // A press during a recording or while the last one is being finished starts nothing,
        // though the main window still hears of the key.
        if (busy->load(std::memory_order_relaxed) || active) break;
        active = start_recording(app, *shared_ports);
        break;
      case HotkeyEvent::Released:
        app.emit("hotkey-state", "main", "false");
        // Nothing is active if the limit already ended the recording or its start failed; the
        // release is then ignored.
        if (active) release();
        break;
      case HotkeyEvent::Cancelled:
        app.emit("hotkey-state", "main", "false");
        if (active) {
          // Stopped like a release, but the samples are discarded and the live task cancelled.
          StoppedRecording stopped = stop_recording(*active);
          active.reset();
          stopped.live.cancel();
          emit_hud(app, "hidden");
        }
        break;
      default:  // Locked, and any code this version does not know
        if (active) emit_hud(app, "locked", std::to_string(current_limit_secs(app) / 60));
        break;
    }
  }
}

}  // namespace parloo
