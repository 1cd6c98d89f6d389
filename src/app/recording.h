// Microphone use outside dictation: the Models page's test recording and the
// probe that checks that sound reaches the program.
#pragma once

#include <optional>
#include <string>

#include "storage/app_state.h"
#include "app/controller.h"
#include "core/error.h"

namespace parloo {

inline constexpr std::chrono::milliseconds kProbeListen{700};

// The default microphone with a chunk sink, as the controller and the
// commands use it.
Result<RunningCapture> start_microphone(ChunkSink sink);

using CaptureStarter = std::function<Result<RunningCapture>(ChunkSink sink)>;

// "start_test_recording": a second start while one runs changes nothing.
Status start_test_recording(AppState& state, const CaptureStarter& start = start_microphone);

// "stop_test_recording": {"text","audio_secs","transcribe_ms"}.
Result<std::string> stop_test_recording(AppState& state, const std::optional<std::string>& model);

// "request_microphone": listens 700 ms; true when any sample was not zero.
Result<bool> probe_microphone(const CaptureStarter& start = start_microphone);

}  // namespace parloo
