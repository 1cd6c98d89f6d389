// The on-device recogniser (whisper.cpp): the one-slot model cache, the
// two-pass transcription with its whisper states and threads, and the rule
// that preloads the model the next dictation needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"

struct whisper_context;

namespace parloo {

inline constexpr const char* kModelMissingMessage =
    "The on-device speech model isn't downloaded yet. Open Models \u2192 On this computer and "
    "click Download (one time, free).";
inline constexpr size_t kMinPassSamples = 17600;  // 1.1 s
inline constexpr float kNoSpeechLimit = 0.6f;

// Shared owner of one loaded whisper.cpp context.
using ModelHandle = std::shared_ptr<whisper_context>;

// Makes whisper.cpp and ggml print nothing.
void silence_library_logs();

Result<ModelHandle> load_model(const std::filesystem::path& path);
// The cached model or a fresh load, with the fallback to "base"; holds the
// cache mutex throughout, loads included.
Result<ModelHandle> get_model(const std::string& id);
void preload(const std::string& id);
void evict(const std::string& id);
void unload();
std::optional<std::string> cached_model_id();

// Blocking: the fast pass, and the full-size pass when the fast text loops.
Result<std::string> transcribe(const std::string& model_id, std::span<const float> samples,
                               const std::string& language, const std::vector<std::string>& vocabulary);
Result<std::string> transcribe_pass(const std::string& model_id, std::span<const float> samples,
                                    const std::string& language,
                                    const std::vector<std::string>& vocabulary, bool fast);

// One pass in detail: the text, the language it was heard in (detected
// when the setting leaves it open) and where the time went.
struct PassTimes {
  double wait_ms = 0;    // for the inference lock
  double state_ms = 0;   // making a whisper state (0 when one was handed over)
  double mel_ms = 0;     // spectrogram, plus language detection when it runs
  double encode_ms = 0;  // encoder (already inside mel_ms when detection ran)
  double decode_ms = 0;
};
struct PassOutcome {
  std::string text;
  std::string language;
  PassTimes times;
  int threads = 0;  // the pass ran on
};
struct PassOptions {
  bool fast = true;
  int threads = 0;  // 0: inference_threads() (cpu_load.h)
};
Result<PassOutcome> run_pass(const std::string& model_id, std::span<const float> samples,
                             const std::string& language, const std::vector<std::string>& vocabulary,
                             const PassOptions& options);

// The pass rules, for tests and benchmarks.
using PassFn = std::function<Result<std::string>(bool fast)>;
Result<std::string> run_two_passes(const PassFn& pass);
std::vector<std::string> repetition_words(std::string_view text);
bool has_repetition_loop(std::string_view text);
std::string whisper_language(std::string_view language);
std::optional<std::string> initial_prompt(const std::vector<std::string>& vocabulary);
int fast_audio_ctx(size_t n_samples);


struct RawSegment {
  const char* text = nullptr;  // as whisper.cpp hands it out; null is an error
  float no_speech_prob = 0;
};
Result<std::string> join_segments(const std::vector<RawSegment>& segments);

// Holds the process-wide inference lock (tests stop a transcription with it).
std::unique_lock<std::mutex> lock_inference_for_test();

// Whisper states alive now, and the most alive at once since the last
// reset: a state is only made for the piece the inference lock admits, and
// handed on to the next pass when one is already waiting for the lock.
struct StateCount {
  int live = 0;
  int peak = 0;
  int made = 0;     // since the last reset
  int waiting = 0;  // passes waiting for the inference lock now
};
StateCount whisper_state_count();
void reset_whisper_state_peak();

// While a hold is alive the state of the last pass is kept for the next
// one instead of freed: a dictation holds one from its start to its text,
// so its utterances share one state. Once the last hold is gone the state
// stays for the linger time (60 s unless set) for the next dictation, whose
// last pass would otherwise first-touch tens of megabytes of new pages; a
// thread of its own frees it then. Loading another model, evicting or
// unloading frees it at once unless a pass is running.
using StateHold = std::shared_ptr<void>;
StateHold hold_whisper_state();
void set_state_linger(std::chrono::milliseconds linger);
// Makes the held state ahead of the first pass (the model loaded first if
// need be), so no pass of the dictation pays for it. Blocking; does nothing
// without a hold or when a state is already kept.
void prepare_whisper_state(const std::string& model_id);

inline constexpr const char* kOutOfMemoryMessage =
    "Not enough memory for on-device recognition. Close other programs or choose a smaller model.";

// ---------------------------------------------------------------- preload rule

// The model the next dictation will need on the device, or nothing when the
// cloud will take it (or it will only report a missing key).
std::optional<std::string> preload_target(const Settings& settings);
// Start-up and every settings save: runs the rule and, when it calls for a
// preload, starts a thread of its own for it. True when one was started.
bool apply_preload_rule(const Settings& settings);

}  // namespace parloo
