/*
 * Turns recorded samples into text with whisper.cpp, keeping one model and at most one idle
 * recognition state between passes. A caller enters at transcribe, which runs a quick pass and
 * repeats it at full size when the text loops; each pass fetches the model from the cache, queues
 * on the inference lock, takes the state out of the slot or makes one, and joins the resulting
 * segments. The model cache has its own mutex, while the slot is touched only under the inference
 * lock, and the code gets the model before taking that lock. Holds and a linger timer decide how
 * long an idle state survives, and the preload rule at the end loads a model ahead of need.
 */
#include "recognition/local_stt.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "core/runtime.h"
#include "core/text.h"
#include "recognition/cpu_backend.h"
#include "recognition/cpu_load.h"
#include "recognition/model_catalogue.h"
#include "recognition/model_files.h"
#include "recognition/whisper_model.h"
#include "storage/usage.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "[local_stt]";
}

// ---------------------------------------------------------------- recogniser

ModelCache& model_cache() {
  // Allocated once and never destroyed, like the other statics here, so a detached preload or
  // linger thread can still use it while the process exits.
  static ModelCache* cache = new ModelCache;
  return *cache;
}

namespace {

// Held for a whole pass, so passes run one after another; it also guards the state slot.
std::mutex& inference_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// The libraries get a function that does nothing rather than a null pointer, which they take as a
// request for their default output to stderr.
void discard_log(ggml_log_level, const char*, void*) {}

// Lets a state kept after a dictation go, with the model reference it holds.
void drop_unheld_state();

// Alphabetic covers letters of every script and also combining vowel signs; the number types add
// digits, letter-like numerals such as Roman ones, and forms such as fractions.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Error load_error(const std::string& reason) {
  return make_error("Could not load the speech model (" + reason +
                    "). Try downloading it again in Settings.");
}

}  // namespace

// whisper.cpp and ggml each keep a log callback of their own, so both are set.
void silence_library_logs() {
  whisper_log_set(discard_log, nullptr);
  ggml_log_set(discard_log, nullptr);
}

// Checks come first, cheapest before dearest, and nothing is handed to whisper.cpp until all have
// passed. The handle returned owns the context and frees it when its last copy goes.
Result<ModelHandle> load_model(const fs::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) return make_error("model path is not valid UTF-8");
  // The path goes on as a C string, which would end at an embedded zero and name a different file.
  if (auto zero = native.find('\0'); zero != std::string::npos) {
    return load_error("A null byte was detected in a user-provided string. Index: " + std::to_string(zero));
  }
  // whisper.cpp trusts the file's fields; a damaged one would abort the
  // process (a start-up preload would then crash at every start).
  if (auto checked = check_model_file(path); !checked) return load_error(checked.error().message);
  // The processor code is loaded on the first model, not at start-up.
  if (auto backend = load_cpu_backend(); !backend) return backend.error();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = 134217728;
  whisper_context* context = nullptr;
  try {
    // Loads the weights without a recognition state. States are made separately by
    // new_counted_state, so one can be freed while the model stays cached.
    context = whisper_init_from_file_with_params_no_state(native.c_str(), params);
  } catch (const std::bad_alloc&) {
    return make_error(kOutOfMemoryMessage);
  } catch (const std::exception& error) {
    return load_error(error.what());
  }
  if (!context) return load_error("Failed to create a new whisper context.");
  return ModelHandle(context, whisper_free);
}

// Answers from the cache when the id matches; otherwise loads with the cache mutex held, so a
// second caller waits and then finds the model instead of loading it again. Handles already given
// out keep their model alive after the cache lets it go, so a running pass is not disturbed.
Result<ModelHandle> get_model(const std::string& id) {
  auto& cache = model_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.handle && cache.id == id) return cache.handle;
  }
  // A state kept from the last dictation holds the model it was made on:
  // both go before another one loads.
  drop_unheld_state();
  std::lock_guard lock(cache.mutex);
  // Looked up again because another thread may have loaded this model while the mutex was free.
  if (cache.handle && cache.id == id) return cache.handle;
  auto path = model_path(id);
  if (!path) return path.error();
  std::error_code ec;
  if (!fs::exists(*path, ec)) return make_error(kModelMissingMessage);
  // Without processor code no model loads: no fallback to "base" either.
  if (auto backend = load_cpu_backend(); !backend) return backend.error();
  // Release the previous model before loading: never two in the cache.
  cache.handle.reset();
  // Cleared along with the handle, so a failed load leaves an empty cache rather than an id with
  // no model.
  cache.id.clear();
  auto loaded = load_model(*path);
  if (!loaded) {
    auto base = model_path("base");
    // A file that is present but does not load falls back to the base model, unless base was the
    // one asked for or is not on disk; the error reported is then the first one.
    if (id == "base" || !base || !fs::exists(*base, ec)) return loaded.error();
    log_line(kTag, id + " failed to load (" + loaded.error().message + "); using base");
    loaded = load_model(*base);
    if (!loaded) return loaded.error();
  }
  // The requested id is stored even when base was loaded in its place. Later calls for that id
  // then hit the cache instead of retrying the damaged file each time, and cached_model_id answers
  // the requested id too.
  cache.id = id;
  cache.handle = *loaded;
  return cache.handle;
}

// Missing files are passed over silently, since a preload is only a head start; a failed load is
// logged and the next get_model tries again.
void preload(const std::string& id) {
  if (!is_model_downloaded(id)) return;
  auto model = get_model(id);
  if (!model) log_line(kTag, "preload failed: " + model.error().message);
}

// Does nothing when another model is cached. The slot is emptied after the cache mutex is
// released, because the slot's state carries a model reference that would keep the weights in
// memory.
void evict(const std::string& id) {
  auto& cache = model_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.id != id) return;
    cache.handle.reset();
    cache.id.clear();
  }
  drop_unheld_state();
}

void unload() {
  auto& cache = model_cache();
  {
    std::lock_guard lock(cache.mutex);
    cache.handle.reset();
    cache.id.clear();
  }
  drop_unheld_state();
}

std::optional<std::string> cached_model_id() {
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.handle) return std::nullopt;
  return cache.id;
}

// While the caller keeps the returned lock, passes queue up and show in the waiting figure of
// whisper_state_count.
std::unique_lock<std::mutex> lock_inference_for_test() { return std::unique_lock(inference_mutex()); }

namespace {

struct StateCounter {
  std::mutex mutex;
  StateCount count;
};

StateCounter& state_counter() {
  static StateCounter* counter = new StateCounter;
  return *counter;
}

// The count drops only after the memory is freed, so live never reads lower than what is really
// allocated.
void free_counted_state(whisper_state* state) {
  whisper_free_state(state);
  auto& counter = state_counter();
  std::lock_guard lock(counter.mutex);
  --counter.count.live;
}

using StateHandle = std::unique_ptr<whisper_state, void (*)(whisper_state*)>;

// Returns an empty handle when whisper.cpp cannot make a state. The counters are left alone then,
// and an empty handle never runs its deleter, so live stays balanced.
StateHandle new_counted_state(whisper_context* context) {
  StateHandle state(whisper_init_state(context), free_counted_state);
  if (state) {
    auto& counter = state_counter();
    std::lock_guard lock(counter.mutex);
    // The new state is counted before the comparison: with live at 1 and peak at 1, a second state
    // makes both 2.
    counter.count.peak = std::max(counter.count.peak, ++counter.count.live);
    ++counter.count.made;
  } else {
    state.release();
  }
  return state;
}

// The state the last pass used, kept for a pass already waiting for the
// lock (the pieces of a long recording share one state instead of each
// allocating and freeing its own) and for an open dictation and a while
// after it. Guarded by the inference lock.
struct StateSlot {
  // The model the state was made on. The reference keeps that context alive for as long as the
  // state exists, even after the cache has moved to another model.
  ModelHandle model;
  StateHandle state{nullptr, free_counted_state};
};

StateSlot& state_slot() {
  static StateSlot* slot = new StateSlot;
  return *slot;
}

// Passes queued for the inference lock. A pass stops counting once it is admitted, so a running
// one does not see itself as a reason to keep its state.
std::atomic<int>& passes_waiting() {
  static std::atomic<int> waiting{0};
  return waiting;
}

// Open holds from hold_whisper_state; reaching zero starts the linger time, it does not free the
// state at once.
std::atomic<int>& state_holds() {
  static std::atomic<int> holds{0};
  return holds;
}

// Asked under the inference lock by the code that then keeps or empties the slot. A hold taken
// just after a negative answer costs a new state, nothing more.
bool keep_state() { return passes_waiting().load() > 0 || state_holds().load() > 0; }

std::atomic<long long>& state_linger_ms() {
  static std::atomic<long long> linger{60000};
  return linger;
}

// Frees the state once the last hold has been gone for the linger time. One
// thread at a time, started on demand and gone once nothing is pending.
struct LingerTimer {
  // Guards the deadline and both flags. It is not held while the inference lock is taken, so
  // releasing a hold never waits for a pass.
  std::mutex mutex;
  std::condition_variable wake;
  std::chrono::steady_clock::time_point deadline;
  // Set when a deadline is pending; running says whether a thread exists to see it through. They
  // differ while the thread is freeing the state, or when no thread could be started.
  bool armed = false;
  bool running = false;
};

LingerTimer& linger_timer() {
  static LingerTimer* timer = new LingerTimer;
  return *timer;
}

// Under the inference lock.
void empty_slot() {
  StateSlot& slot = state_slot();
  // The state goes before the model it was made on, since dropping the model may free the context.
  slot.state.reset();
  slot.model.reset();
}

// Waits for the inference lock, unlike drop_unheld_state, so it belongs on the timer's thread and
// not on a caller that must answer soon.
void free_unheld_state() {
  std::lock_guard lock(inference_mutex());
  if (!keep_state()) empty_slot();
}

// With a hold open the slot is left alone, so an evicted or replaced model can stay in memory
// until the hold and its linger are over or a pass on another model empties the slot.
void drop_unheld_state() {
  // Never waits for a pass: a running pass took the state out of the slot
  // and puts it back only for a hold or a waiting pass.
  std::unique_lock lock(inference_mutex(), std::try_to_lock);
  if (lock.owns_lock() && !keep_state()) empty_slot();
}

void free_when_linger_ends() {
  auto& timer = linger_timer();
  std::unique_lock lock(timer.mutex);
  // Loops because the deadline may move while it sleeps, the wait may wake early, and a new
  // release may arm the timer again while the state is being freed.
  while (timer.armed) {
    if (std::chrono::steady_clock::now() < timer.deadline) {
      timer.wake.wait_until(lock, timer.deadline);
      continue;
    }
    timer.armed = false;
    // Freeing can wait for a whole pass, so the timer mutex is let go meanwhile; armed is cleared
    // first, so a release in that gap is seen as a new request.
    lock.unlock();
    // Waits for a running pass, which may still hand the state on.
    free_unheld_state();
    lock.lock();
  }
  // Cleared under the same lock as the last look at armed. A release therefore either reaches this
  // thread in time or finds running false and starts another.
  timer.running = false;
}

void release_state_hold() {
  // fetch_sub gives the value before the subtraction, so 1 means this was the last hold; with 2
  // another is still open and nothing is timed.
  if (state_holds().fetch_sub(1) != 1) return;
  auto& timer = linger_timer();
  std::lock_guard lock(timer.mutex);
  timer.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state_linger_ms().load());
  timer.armed = true;
  // The sleeping thread is woken to read the new deadline. A hold taken during the linger does not
  // disarm the timer; free_unheld_state sees it when the time is up and keeps the state.
  if (timer.running) {
    timer.wake.notify_one();
    return;
  }
  try {
    std::thread(free_when_linger_ends).detach();
    // Set after the start, yet in time: the new thread first needs the timer mutex, which is held
    // here until return.
    timer.running = true;
  } catch (const std::system_error&) {
    // No thread to spare: the next pass without a hold frees it.
  }
}

}  // namespace

// The hold lasts as long as the token returned; the deleter gives it back, so no separate release
// call is needed.
StateHold hold_whisper_state() {
  state_holds().fetch_add(1);
  return StateHold(new char(0), [](char* token) {
    delete token;
    release_state_hold();
  });
}

// Makes the state while a dictation is still open, so the pass at its end need not spend time on
// it. Without a hold it does nothing, since nobody would be due to free the result.
void prepare_whisper_state(const std::string& model_id) {
  if (state_holds().load() == 0) return;
  auto model = get_model(model_id);
  if (!model) return;  // the pass reports it
  try {
    std::lock_guard lock(inference_mutex());
    // Asked again because loading the model or waiting for the lock can outlast the hold, and its
    // linger clean-up may already have run.
    if (state_holds().load() == 0) return;
    StateSlot& slot = state_slot();
    if (slot.state && slot.model == *model) return;
    // The old state goes before the new one is made, so the two never take up memory together.
    empty_slot();
    slot.state = new_counted_state(model->get());
    if (slot.state) slot.model = *model;
  } catch (const std::bad_alloc&) {
    // The pass tries again and reports it.
  }
}

// Applies from the next time the last hold is released; a deadline already set does not move.
void set_state_linger(std::chrono::milliseconds linger) { state_linger_ms().store(linger.count()); }

StateCount whisper_state_count() {
  auto& counter = state_counter();
  std::lock_guard lock(counter.mutex);
  StateCount count = counter.count;
  count.waiting = passes_waiting().load();
  return count;
}

void reset_whisper_state_peak() {
  auto& counter = state_counter();
  std::lock_guard lock(counter.mutex);
  // The peak restarts from the states alive now, not from zero, so it never falls below live.
  counter.count.peak = counter.count.live;
  counter.count.made = 0;
}

std::string whisper_language(std::string_view language) {
  std::string lowered = lower_case(trim_white_space(language));
  if (lowered.empty() || lowered == "auto" || lowered == "multi" || lowered == "unknown") return "auto";
  // Only the part before the region is kept: "en-US" and "en_gb" both become "en". With no
  // separator the whole text stays.
  return lowered.substr(0, lowered.find_first_of("_-"));
}

// Joins the words with commas and skips blank ones: "Asha", " ", "Pune" gives "Asha, Pune". With
// no words left the pass runs without a prompt.
std::optional<std::string> initial_prompt(const std::vector<std::string>& vocabulary) {
  std::string prompt;
  for (const auto& word : vocabulary) {
    auto trimmed = trim_white_space(word);
    if (trimmed.empty()) continue;
    if (!prompt.empty()) prompt += ", ";
    prompt += trimmed;
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

// Encoder positions for the fast pass: 50 for each second at 16,000 samples a second, plus a
// margin of 256. Five seconds (80,000 samples) give 250 + 256 = 506; from about 24.9 seconds on
// the result stays at 1500, the model's full window.
int fast_audio_ctx(size_t n_samples) {
  const double frames = std::ceil(static_cast<double>(n_samples) / 16000.0 * 50.0 + 256.0);
  return frames >= 1500.0 ? 1500 : static_cast<int>(frames);
}


Result<std::string> join_segments(const std::vector<RawSegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    // A probability exactly at the limit is kept. This comes before the null check, so a silent
    // segment without text is no error.
    if (segment.no_speech_prob > kNoSpeechLimit) continue;
    if (!segment.text) return make_error("Whisper returned a null pointer.");
    std::string decoded = utf8_lossy(segment.text);
    std::string_view text = trim_white_space(decoded);
    if (text.empty()) continue;
    // Sound notes such as "[BLANK_AUDIO]" or "(music)" are dropped; both ends must match, so
    // "hello (noise)" stays.
    const bool parenthesised = text.front() == '(' && text.back() == ')';
    const bool bracketed = text.front() == '[' && text.back() == ']';
    if (parenthesised || bracketed) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return std::string(trim_white_space(out));
}

// Splits at Unicode white space, strips punctuation from both ends and lowers the case, so "Yes,
// yes." compares as two equal words. Marks inside a word stay, as in "don't", and a piece with no
// letter or digit, such as "--", gives no word.
std::vector<std::string> repetition_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    // Skip white space, then take everything up to the next white space.
    int32_t start = i;
    UChar32 c;
    int32_t next = i;
    U8_NEXT(s, next, length, c);
    // U8_NEXT gives a negative value for malformed bytes; these never count as white space or
    // letters, so they stay inside a word but are stripped from its ends.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      i = next;
      continue;
    }
    int32_t end = next;
    while (end < length) {
      int32_t after = end;
      U8_NEXT(s, after, length, c);
      if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
      end = after;
    }
    i = end;
    // Strip what is not a letter or digit at both ends.
    int32_t word_begin = start;
    // When nothing in the piece is a letter or digit this runs up to end, which leaves the
    // backward loop nothing to do and the word empty.
    while (word_begin < end) {
      int32_t after = word_begin;
      U8_NEXT(s, after, end, c);
      if (c >= 0 && is_alphanumeric(c)) break;
      word_begin = after;
    }
    int32_t word_end = end;
    while (word_end > word_begin) {
      int32_t before = word_end;
      U8_PREV(s, word_begin, before, c);
      if (c >= 0 && is_alphanumeric(c)) break;
      word_end = before;
    }
    if (word_end > word_begin) {
      std::string word = lower_case(text.substr(static_cast<size_t>(word_begin),
                                                static_cast<size_t>(word_end - word_begin)));
      if (!word.empty()) words.push_back(std::move(word));
    }
  }
  return words;
}

// True when a run of three or more words is followed at once by the same run. "thank you so much
// thank you so much" matches at run 4, start 0; "no no no no" has only four words and passes as
// ordinary speech.
bool has_repetition_loop(std::string_view text) {
  const auto words = repetition_words(text);
  const size_t n = words.size();
  if (n < 6) return false;
  for (size_t run = 3; run <= n / 2; ++run) {
    // Both runs must fit: with 8 words and a run of 3, starts 0 to 2 are tried.
    for (size_t i = 0; i + 2 * run <= n; ++i) {
      if (std::equal(words.begin() + static_cast<std::ptrdiff_t>(i),
                     words.begin() + static_cast<std::ptrdiff_t>(i + run),
                     words.begin() + static_cast<std::ptrdiff_t>(i + run))) {
        return true;
      }
    }
  }
  return false;
}

// The second result is returned as it is, even if it repeats too or fails, so there are at most
// two passes. An error in the first pass is not retried.
Result<std::string> run_two_passes(const PassFn& pass) {
  auto fast = pass(true);
  if (!fast) return fast;
  if (!has_repetition_loop(*fast)) return fast;
  log_line(kTag, "repeated words in the fast pass; transcribing again at full size");
  return pass(false);
}

Result<PassOutcome> run_pass(const std::string& model_id, std::span<const float> samples,
                             const std::string& language, const std::vector<std::string>& vocabulary,
                             const PassOptions& options) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  try {
    std::vector<float> audio(samples.begin(), samples.end());
    // Short audio is filled up with silence to the least length a pass takes.
    if (audio.size() < kMinPassSamples) audio.resize(kMinPassSamples, 0.0f);
    auto model = get_model(model_id);
    if (!model) return model.error();

    const std::string lang = whisper_language(language);
    const bool detecting = lang == "auto";
    const std::optional<std::string> prompt = initial_prompt(vocabulary);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    // The parameters keep bare pointers to lang, the prompt and marks, so these must outlive the
    // whisper_full_with_state call.
    params.language = lang.c_str();
    params.initial_prompt = prompt ? prompt->c_str() : nullptr;
    // Detection runs at this context too (see scripts/patches), and its
    // encoding is the one the transcription uses.
    params.audio_ctx = options.fast ? fast_audio_ctx(audio.size()) : 0;

    // The encoder-begin call comes after the spectrogram (and detection);
    // the first abort check comes right after the first encoding.
    struct Marks {
      Clock::time_point encoder_begin{};
      Clock::time_point encoded{};
    } marks;
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
      auto* m = static_cast<Marks*>(data);
      // Only the first call is noted, as an unset time point marks a call not yet seen; returning
      // true lets the encoder go on.
      if (m->encoder_begin == Clock::time_point{}) m->encoder_begin = Clock::now();
      return true;
    };
    params.encoder_begin_callback_user_data = &marks;
    params.abort_callback = [](void* data) {
      auto* m = static_cast<Marks*>(data);
      if (m->encoded == Clock::time_point{}) m->encoded = Clock::now();
      // False means do not abort: the callback serves only as a clock.
      return false;
    };
    params.abort_callback_user_data = &marks;

    PassOutcome outcome;
    const auto asked = Clock::now();
    // Counted before the lock is asked for, so the pass now running sees this one and leaves its
    // state in the slot.
    passes_waiting().fetch_add(1);
    std::unique_lock lock(inference_mutex());
    passes_waiting().fetch_sub(1);
    const auto admitted = Clock::now();
    // Chosen now, from what is free once this pass may run.
    params.n_threads = options.threads > 0 ? options.threads : inference_threads();
    outcome.threads = params.n_threads;
    // The state (tens to hundreds of MB) is made only once this piece may
    // run, or taken over from the pass before it.
    StateSlot& slot = state_slot();
    // The state leaves the slot for the length of the pass. On an error return it is not put back,
    // hold or no hold, and it is freed before the lock is released because it is declared after
    // it.
    StateHandle state = std::move(slot.state);
    const ModelHandle state_model = std::move(slot.model);
    // A state fits only the model it was made on. It is freed before its successor is made, while
    // state_model still keeps the old context alive.
    if (state && state_model != *model) state.reset();
    if (!state) state = new_counted_state(model->get());
    if (!state) return make_error(kOutOfMemoryMessage);
    const auto ready = Clock::now();
    const int code = whisper_full_with_state(model->get(), state.get(), params, audio.data(),
                                             static_cast<int>(audio.size()));
    const auto done = Clock::now();
    if (code != 0) {
      std::string reason;
      switch (code) {
        case -1: reason = "Failed to calculate the spectrogram for some reason."; break;
        case 7: reason = "Failed to run the encoder."; break;
        case 8: reason = "Failed to run the decoder."; break;
        default:
          reason = "Generic whisper error. Varies depending on the function. Error code: " +
                   std::to_string(code);
      }
      return make_error("speech recognition failed: " + reason);
    }
    const int count = whisper_full_n_segments_from_state(state.get());
    std::vector<RawSegment> segments;
    segments.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
      // The text pointers belong to the state, so join_segments copies from them before the state
      // is handed on or freed.
      segments.push_back({whisper_full_get_segment_text_from_state(state.get(), i),
                          whisper_full_get_segment_no_speech_prob_from_state(state.get(), i)});
    }
    auto text = join_segments(segments);
    if (!text) return text.error();
    outcome.text = std::move(*text);
    const char* heard = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    outcome.language = heard ? heard : "";

    PassTimes& times = outcome.times;
    times.wait_ms = ms(asked, admitted);
    times.state_ms = ms(admitted, ready);
    // If the encoder never began, all the time counts as mel_ms and decode_ms comes out as zero.
    const auto begin = marks.encoder_begin == Clock::time_point{} ? done : marks.encoder_begin;
    times.mel_ms = ms(ready, begin);
    // With language detection the first encoding happens before encoder_begin, so the mark cannot
    // split the rest; encoding and decoding are then reported together in decode_ms.
    if (!detecting && marks.encoded != Clock::time_point{}) {
      times.encode_ms = ms(begin, marks.encoded);
      times.decode_ms = ms(marks.encoded, done);
    } else {
      times.decode_ms = ms(begin, done);
    }

    // A pass already waiting (the next piece of a long recording) or the
    // next utterance of an open dictation takes the state over; otherwise it
    // goes, so an idle program holds none.
    if (keep_state()) {
      slot.state = std::move(state);
      slot.model = *model;
    }
    return outcome;
  } catch (const std::bad_alloc&) {
    return make_error(kOutOfMemoryMessage);
  }
}

// Passes 0 threads, which lets run_pass choose the number once it holds the lock.
Result<std::string> transcribe_pass(const std::string& model_id, std::span<const float> samples,
                                    const std::string& language,
                                    const std::vector<std::string>& vocabulary, bool fast) {
  auto outcome = run_pass(model_id, samples, language, vocabulary, PassOptions{fast, 0});
  if (!outcome) return outcome.error();
  return std::move(outcome->text);
}

Result<std::string> transcribe(const std::string& model_id, std::span<const float> samples,
                               const std::string& language, const std::vector<std::string>& vocabulary) {
  return run_two_passes([&](bool fast) {
    return transcribe_pass(model_id, samples, language, vocabulary, fast);
  });
}

// ---------------------------------------------------------------- preload rule

std::optional<std::string> preload_target(const Settings& settings) {
  // With this provider a local model is needed only as a stand-by: with a key, when usage_status
  // reports not available; without one, when the model is already downloaded. Other settings name
  // the local model whether or not it is on disk, and preload checks that.
  if (settings.stt_provider == Provider::Sarvam) {
    if (!trim_white_space(settings.sarvam_api_key).empty()) {
      if (usage_status().available) return std::nullopt;
    } else if (!is_model_downloaded(effective_local_model(settings))) {
      return std::nullopt;
    }
  }
  return effective_local_model(settings);
}

bool apply_preload_rule(const Settings& settings) {
  auto target = preload_target(settings);
  if (!target) return false;
  // Loading can take long, so it runs on a detached thread that owns its copy of the id. True
  // means the thread was started, not that a model was loaded.
  std::thread([id = std::move(*target)] { preload(id); }).detach();
  return true;
}

}  // namespace parloo
