/*
 * Carries a recording between the kept store, the recogniser and the history. A failed dictation
 * goes into the store with its length, app and error; a retry takes it out, recognises it, removes
 * the kept copy and records a new history entry. Delivered audio can be saved as a WAV file under
 * the same directory, and retranscribing reads that file back without touching store or history.
 * Both recognising paths work on a copy of the settings and refuse a result whose finished text is
 * empty.
 */
#include "app/kept_dictations.h"

#include <filesystem>

#include "app/controller.h"
#include "app/finishing.h"
#include "core/jsonio.h"
#include "core/text.h"
#include "core/wav.h"
#include "recognition/stt.h"
#include "storage/app_state.h"

namespace parloo {

namespace fs = std::filesystem;

std::string keep_failed_dictation(const AppHandle& app, std::string_view error, std::string_view app_name,
                                  std::vector<float> samples) {
  AppState& state = app.state();
  KeptDictation info;
  info.at = unix_millis_now();
  // Worked out here because the samples are moved into the store below: 32000 samples at 16 kHz
  // give 2.0 seconds.
  info.audio_secs = static_cast<float>(samples.size()) / static_cast<float>(kSampleRate);
  info.app = std::string(app_name);
  info.error = std::string(error);
  // Without history saving nothing of a dictation reaches the disk.
  bool in_memory = !state.settings_copy().save_history;
  (void)state.kept.keep(std::move(info), std::move(samples), in_memory);
  app.emit("history-changed", "main", "null");
  return kept_error_message(error);
}

Result<std::string> retry_kept_dictation(const AppHandle& app, uint64_t at) {
  AppState& state = app.state();
  if (!state.kept.claim_retry(at)) return make_error("That dictation is being transcribed already");
  // Built only after the claim succeeded, so a refused second call cannot release the first one's
  // claim. From here every return, early or not, gives the claim back.
  struct Release {
    KeptStore& store;
    uint64_t at;
    ~Release() { store.release_retry(at); }
  } release{state.kept, at};
  auto kept = state.kept.find(at);
  if (!kept) return kept.error();
  auto samples = state.kept.samples(at);
  if (!samples) return samples.error();
  // Read before the samples are moved into the recogniser; the record's length needs it
  // afterwards.
  const size_t count = samples->size();
  Settings settings = state.settings_copy();
  auto transcript = recognize(state.http, settings, std::move(*samples)).take();
  if (!transcript) return transcript.error();
  FinishedText finished = finish_text(trim_white_space(*transcript), settings);
  // Returning before the removal leaves the dictation in the store, so it can be retried again.
  if (finished.text.empty()) return make_error(kNothingHeard);

  Dictation record;
  record.at = unix_millis_now();
  record.words = count_words(finished.text);
  record.audio_secs = static_cast<float>(count) / 16000.0f;
  record.latency_ms = 0;  // not measured: no release to measure from
  record.app = kept->app;
  record.provider = cloud_usable(settings) ? "sarvam" : "local";
  record.dictionary_fixes = finished.fixes;
  record.text = settings.save_history ? finished.text : std::string();
  // The full text is remembered even when history saving is off and the record's own text is
  // empty.
  state.remember_last_text(record.at, finished.text);
  // An entry that is already gone counts as removed. Any other failure is only logged, since the
  // transcript exists and must still reach the history.
  if (auto removed = state.kept.remove(at); !removed && removed.error().message != kKeptGoneMessage) {
    log_line("[kept]", "could not remove the retried dictation: " + removed.error().message);
  }
  uint64_t new_at = record.at;
  record_dictation(app, std::move(record));
  OrderedJson out = OrderedJson::object();
  out["at"] = new_at;
  out["text"] = finished.text;
  // The replace handler turns invalid UTF-8 into the replacement character, where the library's
  // default would throw.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void keep_audio_if_asked(const AppHandle& app, const Settings& settings, uint64_t at,
                         std::span<const float> samples) {
  // With history saving off, nothing of a dictation reaches the disk.
  if (!settings.keep_audio || !settings.save_history) return;
  if (auto kept = keep_dictation_audio(app.state().kept.dir(), at, samples); !kept) {
    log_line("[kept]", "could not keep the dictation's audio: " + kept.error().message);
  }
}

Result<std::string> retranscribe_dictation(const AppHandle& app, uint64_t at, std::string_view provider) {
  AppState& state = app.state();
  const fs::path path = dictation_audio_path(state.kept.dir(), at);
  if (!fs::exists(path)) return make_error(kNoAudioMessage);
  auto audio = read_wav_file(path);
  if (!audio) return audio.error();
  // Checked before recognising because the samples are handed over without conversion; with one
  // channel, the interleaved samples are already plain mono.
  if (audio->sample_rate != kSampleRate || audio->channels != 1) {
    return make_error("the kept recording is not 16 kHz mono");
  }
  Settings settings = state.settings_copy();
  if (provider == "local") settings.stt_provider = Provider::Local;
  if (provider == "sarvam") settings.stt_provider = Provider::Sarvam;
  // Empty passes and leaves the settings' own provider in place; other names stop here, before any
  // recognition.
  if (!provider.empty() && provider != "local" && provider != "sarvam") {
    return make_error("provider must be \"local\" or \"sarvam\"");
  }
  auto transcript = recognize(state.http, settings, std::move(audio->interleaved)).take();
  if (!transcript) return transcript.error();
  FinishedText finished = finish_text(trim_white_space(*transcript), settings);
  if (finished.text.empty()) return make_error(kNothingHeard);
  OrderedJson out = OrderedJson::object();
  out["text"] = finished.text;
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace parloo
