// The dictation controller: hotkey events in, recordings, the finishing task
// (live result or batch recognition, rules, paste, history) and the overlay
// and level events out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/app_state.h"
#include "capture/audio.h"
#include "core/error.h"
#include "keys/hotkey.h"
#include "core/runtime.h"
#include "recognition/stt.h"
#include "core/types.h"

namespace parloo {

struct LiveProgress;

inline constexpr std::chrono::milliseconds kHotkeyPoll{500};
inline constexpr std::chrono::milliseconds kShortestRecording{300};
inline constexpr size_t kFewestSamples = 5333;
inline constexpr float kSilenceThreshold = 0.02f;
inline constexpr std::chrono::milliseconds kLevelPeriod{50};
inline constexpr const char* kNothingHeard = "Didn't catch that";

// Seconds a recording may last: 0 minutes counts as 1, more than 60 as 60.
uint32_t recording_limit_secs(uint32_t max_recording_mins);
// How long the finishing task waits for the live result.
std::chrono::seconds live_result_wait(size_t sample_count);

// {"state","message"} for the "hud" event.
std::string hud_payload(std::string_view state, std::string_view message = "");
// A level value as the "level" payload (null when not finite).
std::string level_payload(float level);

// A running capture as the controller sees it.
struct RunningCapture {
  std::function<void()> stop;         // returns once no chunk is delivered any more
  std::shared_ptr<LevelCell> level;   // written by the capture, read by the meter
};
using ChunkSink = CaptureSink;

// The live transcription of one recording: chunks go in through feed, the
// task ends with the transcript once close() was called.
struct LiveSession {
  Task<Result<std::string>> task;
  std::function<void(std::vector<float> chunk)> feed;
  std::function<void()> close;
  // Held until the dictation is over (the on-device recogniser's state).
  std::shared_ptr<void> keep;
  // The utterances recognised so far; none where the session keeps no record.
  std::shared_ptr<LiveProgress> progress;
};

// What the controller uses from the rest of the program. The application
// wires the real modules; each call may come from any thread.
struct ControllerPorts {
  std::function<Result<RunningCapture>(ChunkSink sink)> start_capture;
  std::function<LiveSession(const Settings& settings)> start_live;
  std::function<bool(const Settings& settings)> cloud_usable;
  std::function<void()> warm_up;
  std::function<Task<Result<std::string>>(const Settings& settings, std::vector<float> samples)> recognize;
  // After a live transcription that failed or was late partway: its texts
  // kept, only the rest recognised (see recognize_rest). Empty: the whole
  // recording goes to recognize.
  std::function<Task<Result<std::string>>(const Settings& settings, std::vector<float> samples,
                                          std::vector<RecognisedPiece> known, std::vector<Piece> rest)>
      recognize_rest;
  // Blocking; runs on the blocking pool.
  std::function<Status(const std::string& text)> paste;
  std::function<std::string()> target_app_name;
  std::function<void()> place_overlay;
  // Starts the finishing task in the background; empty: on the task pool.
  std::function<void(std::function<void()> task)> run_finishing;
};

// The live transcription over the live audio channel, each utterance
// recognised by recognize_chunk with this settings copy.
LiveSession start_live_session(const AppHandle& app, const Settings& settings);

// What a live transcription left to do over a recording of `total` samples:
// the utterances it recognised, and the stretches still to recognise (the
// utterances that failed or were not done, and the audio it had not
// reached). Nothing when it recognised no text at all.
struct LiveLeftovers {
  std::vector<RecognisedPiece> known;
  std::vector<Piece> rest;
};
std::optional<LiveLeftovers> live_leftovers(LiveProgress& progress, size_t total);

// Runs the controller loop on the calling thread until the channel closes.
void run_controller(AppHandle app, HotkeyReceiver events, ControllerPorts ports);

// Appends the record (keeping the newest 5000), saves, and announces it.
void record_dictation(const AppHandle& app, Dictation record);

}  // namespace parloo
