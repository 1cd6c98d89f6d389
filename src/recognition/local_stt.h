// The on-device recogniser (whisper.cpp) and its model files: the catalogue,
// the models directory, the one-slot model cache, the two-pass transcription,
// preloading, and model downloads and deletion.
#pragma once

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
#include "core/events.h"
#include "core/http.h"
#include "core/types.h"

struct whisper_context;

namespace parloo {

// ---------------------------------------------------------------- catalogue

struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  uint32_t size_mb;
  uint32_t min_ram_gb;
  std::string_view sha1;  // of the published file, lower-case hex
};

const std::vector<CatalogueEntry>& model_catalogue();
bool is_catalogue_model(std::string_view id);

// As sent to the pages.
struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  uint32_t size_mb = 0;
  bool downloaded = false;
  uint32_t min_ram_gb = 0;
  bool recommended = false;
};

std::vector<ModelInfo> local_models();
std::string model_infos_json(const std::vector<ModelInfo>& models);

// Physical memory in GiB, measured once; 0 when it cannot be read.
double ram_gb();
double measure_ram_gb();
std::string machine_info_json(double ram);

std::string recommended_model_for(double ram);
std::string recommended_model();

using PresenceTest = std::function<bool(std::string_view id)>;
std::string effective_local_model_for(const Settings& settings, double ram, const PresenceTest& present);
std::string effective_local_model(const Settings& settings);

// ---------------------------------------------------------------- files

inline constexpr const char* kModelsDirNotSet = "local speech models directory not initialized";

// Set once at start-up; later calls change nothing and answer false.
bool set_models_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> models_dir();
Result<std::filesystem::path> model_path(std::string_view id);
bool is_model_downloaded(std::string_view id);
// Test hook: forgets the directory so a test can set its own.
void reset_models_dir_for_test();

// ---------------------------------------------------------------- recogniser

inline constexpr const char* kModelMissingMessage =
    "The on-device speech model isn't downloaded yet. Open Models \u2192 On this computer and "
    "click Download (one time, free).";
inline constexpr size_t kMinPassSamples = 17600;  // 1.1 s
inline constexpr float kNoSpeechLimit = 0.6f;

// Shared owner of one loaded whisper.cpp context.
using ModelHandle = std::shared_ptr<whisper_context>;

// Makes whisper.cpp and ggml print nothing.
void silence_library_logs();

// The structure whisper.cpp 1.9.1's loader relies on, checked before the
// file reaches it: the library asserts, divides by zero or reads past its
// buffers on fields it takes on trust. Passing means every tensor the
// header calls for is present once, in the expected shape and type, with
// its data inside the file.
Status check_model_bytes(std::string_view bytes);
Status check_model_file(const std::filesystem::path& path);
// The hyper-parameters of a file that passed the check.
struct ModelHeader {
  int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
};
Result<ModelHeader> read_model_header(std::string_view bytes);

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
  int threads = 0;  // 0: inference_threads()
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

// What the scheduler says at one moment, for the thread count of a pass.
struct CpuFigures {
  int allowed = 0;    // cores this thread may run on (sched_getaffinity); 0: unknown
  int online = 0;     // cores of the machine; 0: unknown
  int runnable = -1;  // threads runnable on the whole machine now, the caller included; -1: unknown
};
// Threads for a pass: the allowed cores nobody else is running on (at least
// one, at most eight). OpenMP-style barriers make every thread wait for the
// slowest, so a thread on a core somebody else holds costs more than it
// brings (on two busy cores two threads took 2.8x as long as one).
int choose_inference_threads(const CpuFigures& figures);
CpuFigures read_cpu_figures();
// choose_inference_threads(read_cpu_figures()), read afresh on every call.
int inference_threads();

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
// so its utterances share one state. The last hold to go frees it (on the
// blocking pool: a running pass is not waited for).
using StateHold = std::shared_ptr<void>;
StateHold hold_whisper_state();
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

// ---------------------------------------------------------------- downloads

inline constexpr const char* kModelRepoUrl = "https://huggingface.co/ggerganov/whisper.cpp";
inline constexpr uint64_t kMebibyte = 1024 * 1024;
inline constexpr uint64_t kProgressStep = 2 * 1024 * 1024;
inline constexpr size_t kDownloadBuffer = 8192;

// The repository base: the constant above, or a loopback
// PARLOO_MODEL_REPO_URL for tests, read once. A refused override is an
// error, never a silent switch to the real repository.
Result<std::string> model_repo_url();
Result<std::string> model_download_url(std::string_view id);

// A download without an announced length must be 50 % to 200 % of the
// catalogue size; no download may exceed 200 %.
struct SizeClass {
  uint64_t min_bytes = 0;
  uint64_t max_bytes = 0;
};
SizeClass size_class(const CatalogueEntry& entry);

// The SHA-1 a downloaded model file must have: the catalogue's published one,
// or, with a loopback repository (tests), the test's own from
// PARLOO_MODEL_SHA1 ("<id>=<hex>,..."; a model it does not name is not
// checked). Nothing for an unknown id.
std::optional<std::string> expected_model_sha1(std::string_view id);

// Lower-case hex SHA-1 of the bytes.
std::string sha1_hex(std::string_view bytes);

// Blocking; one at a time in the whole process, and one per model across
// processes (a lock beside the model file). Progress goes out as
// "model-download" events to every window.
Status download_model(const HttpClient& client, const std::string& id, const EventEmitter& emit);

// What a cancelled download_model returns.
inline constexpr const char* kDownloadCancelled = "Download cancelled";

// Stops the running download of this model, in this process or another one
// (which it asks through a file beside the model and waits for): its partial
// file is removed and download_model returns kDownloadCancelled. Nothing
// running is an error that says so.
Status cancel_download(const std::string& id);
Status delete_model(const std::string& id);

}  // namespace parloo
