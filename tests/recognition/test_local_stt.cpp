// The on-device recogniser: the pass rules, and whisper.cpp itself on
// generated micro models (model cache, fallback, preload, deletion).
// Long on purpose: the cases share the generated models, built once.
#include <gtest/gtest.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "recognition/local_stt.h"
#include "recognition/model_downloads.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"
#include "support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::kMicroShape;

namespace fs = std::filesystem;

// The setting is trimmed, lower-cased and cut at the first hyphen or underscore, so "pt-BR-x"
// becomes "pt" and "en_in" becomes "en". Blank text and the words "multi" and "unknown" all mean
// detection, which is spelt "auto".
TEST(PassRules, Language) {
  const std::pair<const char*, const char*> cases[] = {
      {"AUTO", "auto"}, {"  Multi  ", "auto"}, {"", "auto"},   {"unknown", "auto"}, {" \t", "auto"},
      {"Hi-IN", "hi"},  {"en_in", "en"},       {"EN", "en"},   {"fr", "fr"},        {"pt-BR-x", "pt"},
  };
  for (const auto& [setting, expected] : cases) {
    EXPECT_EQ(whisper_language(setting), expected) << "'" << setting << "'";
  }
}

// Entries are trimmed, blank ones dropped and the rest joined with a comma and a space. When
// nothing remains the result has no value, which callers must tell apart from an empty prompt.
TEST(PassRules, InitialPrompt) {
  EXPECT_FALSE(initial_prompt({}).has_value());
  EXPECT_FALSE(initial_prompt({"  ", "", "\t"}).has_value());
  EXPECT_EQ(initial_prompt({"Parloo", "  Sarvam  "}).value(), "Parloo, Sarvam");
  EXPECT_EQ(initial_prompt({" ", "Kubernetes", "", "kubectl"}).value(), "Kubernetes, kubectl");
}

// The figures fit one unit per 320 samples, rounded up, plus 256, capped at 1500. 160000 samples
// give 500 + 256 = 756; 16001 give 51 + 256 = 307; 448000 would give 1656 and are held at 1500.
TEST(PassRules, FastPassWindow) {
  EXPECT_EQ(fast_audio_ctx(17600), 311);   // 1.1 s, the padded minimum
  EXPECT_EQ(fast_audio_ctx(160000), 756);  // 10 s
  EXPECT_EQ(fast_audio_ctx(16000), 306);
  EXPECT_EQ(fast_audio_ctx(397000), 1497);
  EXPECT_EQ(fast_audio_ctx(398080), 1500);  // about 24.9 s: the full window
  EXPECT_EQ(fast_audio_ctx(448000), 1500);
  EXPECT_EQ(fast_audio_ctx(16001), 307);  // rounded up
}

// A loop is a run of three or more words followed at once by the same run, so a text needs at
// least six words to count. In "a b c d a b c" the d stands between the two runs, and the text
// passes.
TEST(PassRules, RepetitionLoop) {
  struct Case {
    const char* text;
    bool loops;
  };
  // The accented literals are split after their hex escapes because the next letter, c, is itself
  // a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"one two one two", false},                           // four words
      {"go go go go go", false},                            // five words, whatever they are
      {"the cat sat the cat sat", true},                    // three words said twice
      {"The cat sat, the CAT sat!", true},                  // case and punctuation do not count
      {"Hello! hello, HELLO.", false},                      // three equal words only
      {"a b c d a b c", false},                             // no immediate repetition
      {"intro one two three four one two three four", true},  // a run of four
      {"x y z w x y v z", false},
      {"1 2 3 1 2 3", true},                                // digits are alphanumeric
      {"\xc3\x89" "cole un deux \xc3\xa9" "cole un deux", true},  // Unicode lower case
      {"\xe0\xa4\xa8\xe0\xa4\xae \xe0\xa4\xb8\xe0\xa5\x87 \xe0\xa4\x86\xe0\xa4\xaa "
       "\xe0\xa4\xa8\xe0\xa4\xae \xe0\xa4\xb8\xe0\xa5\x87 \xe0\xa4\x86\xe0\xa4\xaa", true},
      {"-- -- -- -- -- -- -- --", false},                   // nothing alphanumeric is left
      {"a\u00a0b\u2003c a b c", true},                      // Unicode white space splits
  };
  for (const auto& c : cases) EXPECT_EQ(has_repetition_loop(c.text), c.loops) << c.text;
  // Words lose the punctuation around them and their capitals, which is why "sat," and "sat!"
  // compare equal in the cases above.
  EXPECT_EQ(repetition_words("\"Hello,\" (world)... 42!"), (std::vector<std::string>{"hello", "world", "42"}));
}

TEST(PassRules, SegmentFiltering) {
  // A segment goes when its no-speech figure is above 0.6 (exactly 0.6 stays), when it is blank,
  // or when one bracket pair encloses it whole. A bracket opened in one segment and closed in
  // another is ordinary text, as is a lone "[".
  std::vector<RawSegment> segments = {
      {"[BLANK_AUDIO]", 0.1f}, {" (music) ", 0.1f}, {" Hello ", 0.1f},  {"(open", 0.1f},
      {"close]", 0.1f},        {"   ", 0.1f},       {nullptr, 0.7f},    {"dropped", 0.61f},
      {"kept", 0.6f},          {"bad \xff", 0.0f},  {"[", 0.0f},
  };
  // The null text at 0.7 does no harm here because the no-speech limit drops that segment before
  // its text is looked at. The stray byte 0xff comes out as the Unicode replacement character
  // instead of failing the join.
  auto text = join_segments(segments);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "Hello (open close] kept bad \xef\xbf\xbd [");

  EXPECT_EQ(join_segments({{"x", 0.9f}, {"y", 0.95f}}).value(), "");  // all silent: empty, not an error
  // A null text in a segment that passes the limit fails the whole join; the good "a" before it is
  // not returned on its own.
  auto null_text = join_segments({{"a", 0.0f}, {nullptr, 0.2f}});
  ASSERT_FALSE(null_text.ok());
  EXPECT_EQ(null_text.error().message, "Whisper returned a null pointer.");
}

TEST(PassRules, TwoPasses) {
  // Records the flag of each pass in order, true for the fast one, so the cases can check which
  // passes ran as well as what came back.
  std::vector<bool> calls;
  auto pass_returning = [&](std::string fast_text, Result<std::string> full) {
    return [&calls, fast_text, full](bool fast) -> Result<std::string> {
      calls.push_back(fast);
      return fast ? Result<std::string>(fast_text) : full;
    };
  };
  // Five words are too few to loop, so the fast text is final and the full pass, which would have
  // said "full", is not run.
  EXPECT_EQ(run_two_passes(pass_returning("a b c d e", std::string("full"))).value(), "a b c d e");
  EXPECT_EQ(calls, (std::vector<bool>{true}));

  calls.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_two_passes(pass_returning("one two three one two three", std::string("full"))).value(), "full");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[local_stt] repeated words in the fast pass; transcribing again at full size\n");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));

  calls.clear();
  // Once the fast text is judged to loop it is given up for good: when the full pass then fails,
  // its error is returned and not the looping text.
  auto failed_full = run_two_passes(pass_returning("a b c a b c", make_error("full failed")));
  ASSERT_FALSE(failed_full.ok());
  EXPECT_EQ(failed_full.error().message, "full failed");

  calls.clear();
  // An error from the fast pass ends the run at once. Full size is a remedy for repetition, not a
  // retry after failure.
  auto failed_fast = run_two_passes([&](bool fast) -> Result<std::string> {
    calls.push_back(fast);
    return make_error("fast failed");
  });
  EXPECT_EQ(failed_fast.error().message, "fast failed");
  EXPECT_EQ(calls, (std::vector<bool>{true}));
}

namespace {

// Gives each test an empty models directory of its own. The directory setting, the cached model
// and the usage figures belong to the process, not to the fixture, so they are reset around each
// test to keep one test's model from answering in the next.
class Whisper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests compare captured stderr to the exact text, so the library's own log lines must
    // not mix with it.
    silence_library_logs();
    reset_usage_for_test();
    reset_models_dir_for_test();
    unload();
    models = home.path() / "models";
    fs::create_directories(models);
    // A fatal failure here makes googletest skip the test body, so no test runs against an unset
    // directory.
    ASSERT_TRUE(set_models_dir(models));
  }
  void TearDown() override {
    unload();
    reset_models_dir_for_test();
  }
  // The model speaks the given text whatever the audio holds. The leading space is trimmed when
  // segments are joined, which is why tests expect "hello". With silent set, the segments land
  // above the no-speech limit.
  void install(const std::string& id, const std::string& text = " hello", bool silent = false) {
    parloo::testing::install_model(models, id, kMicroShape, {text, silent});
  }
  // The file exists under the expected name but fails to load, which takes a different path from a
  // missing file: it can fall back to base, and a missing one cannot.
  void install_garbage(const std::string& id) {
    parloo::testing::write_file(models / ("ggml-" + id + ".bin"), "this is not a whisper model");
  }
  // The default of 4800 samples is 0.3 s at 16 kHz, below the padded minimum of 17600. Zeros are
  // enough because the words come from the generated model.
  static Result<std::string> hear(const std::string& id, size_t samples = 4800) {
    return transcribe(id, std::vector<float>(samples, 0.0f), "", {});
  }
  TempDir home;
  fs::path models;
};

}  // namespace

TEST_F(Whisper, TranscribesAShortClipPaddedToTheMinimum) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base");
  std::vector<float> clip(4800, 0.0f);  // 0.3 s
  auto text = transcribe("base", clip, "", {});
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "hello");
  EXPECT_EQ(clip.size(), 4800u);  // the caller's samples are untouched
  // Language and vocabulary reach the library without disturbing the run.
  auto hindi = transcribe("base", clip, "Hi-IN", {"Parloo", "  Sarvam  "});
  ASSERT_TRUE(hindi.ok()) << hindi.error().message;
  EXPECT_EQ(*hindi, "hello");
  // The last argument picks the pass, and false asks for full size directly, without a fast pass
  // before it.
  auto full = transcribe_pass("base", clip, "en", {}, false);
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(*full, "hello");
}

// Silence is a successful result with empty text, so a caller must not take an empty string for a
// failure.
TEST_F(Whisper, SegmentsAboveTheNoSpeechLimitGiveEmptyText) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base", " hello", true);
  auto text = hear("base", 32000);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "");
}

TEST_F(Whisper, LoopingFastPassIsTranscribedAgainAtFullSize) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base", " one two three one two three");
  ::testing::internal::CaptureStderr();
  // The model repeats itself at full size as well. That second text is accepted as it is, with one
  // log line and no third pass, so a speaker who really repeats words still gets them.
  auto text = hear("base", 32000);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "one two three one two three");
  EXPECT_EQ(log, "[local_stt] repeated words in the fast pass; transcribing again at full size\n");
}

TEST_F(Whisper, ModelErrors) {
  auto missing = hear("base");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kModelMissingMessage);

  install_garbage("base");
  auto garbage = hear("base");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message,
            "Could not load the speech model (not a whisper.cpp model file). Try downloading it again in "
            "Settings.");
  // A failed load leaves the cache empty, so the next request reads the file again and can succeed
  // after a new download.
  EXPECT_FALSE(cached_model_id().has_value());

  // The explicit length of 16 keeps the bytes after the null, which a plain C string would lose:
  // ten characters, the null at index 10, then five more. Passed on as a C string, the path would
  // name another file.
  auto nul = load_model(fs::path(std::string("/tmp/model\0x.bin", 16)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message,
            "Could not load the speech model (A null byte was detected in a user-provided string. "
            "Index: 10). Try downloading it again in Settings.");

  // The byte 0xff cannot occur in UTF-8. This error comes back without the advice to download
  // again, since the path is at fault and not the file.
  auto not_utf8 = load_model(fs::path("/tmp/model-\xff.bin"));
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message, "model path is not valid UTF-8");
}

TEST_F(Whisper, DirectoryNotSet) {
  // Undoes what SetUp set. The error must differ from the one for a missing model, as no path
  // could be formed to look for it.
  reset_models_dir_for_test();
  auto text = hear("base");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, kModelsDirNotSet);
}

TEST_F(Whisper, CacheKeepsOneModelAndAMissingFileLeavesItAlone) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base");
  install("tiny", " tiny");
  auto base = get_model("base");
  ASSERT_TRUE(base.ok());
  // An equal pointer shows that the second request was served from the cache and did not load the
  // file again.
  EXPECT_EQ(get_model("base")->get(), base->get());
  EXPECT_EQ(cached_model_id(), "base");

  // The file's absence is noticed before the cached model is given up. Base is installed here and
  // still does not stand in: the fallback covers files that fail to load, not files that are
  // missing.
  auto absent = get_model("small");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(cached_model_id(), "base");

  EXPECT_EQ(hear("tiny").value(), "tiny");
  EXPECT_EQ(cached_model_id(), "tiny");
  // The replaced model lives on while someone holds it.
  EXPECT_EQ(base->use_count(), 1);

  // Evicting names a model, so a request for one that is no longer cached must leave the current
  // one in place.
  evict("base");
  EXPECT_EQ(cached_model_id(), "tiny");
  evict("tiny");
  EXPECT_FALSE(cached_model_id().has_value());
  EXPECT_TRUE(get_model("base").ok());
  unload();
  EXPECT_FALSE(cached_model_id().has_value());
}

// Keeping the fallback under the requested id matters: cached as "base", it would not match the
// next request for "small", and the damaged file would be tried and logged again for each
// dictation.
TEST_F(Whisper, FallsBackToBaseAndKeepsItUnderTheRequestedId) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install_garbage("small");
  install("base", " from base");
  ::testing::internal::CaptureStderr();
  auto first = get_model("small");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(log,
            "[local_stt] small failed to load (Could not load the speech model (not a whisper.cpp model "
            "file). Try downloading it again in Settings.); using base\n");
  EXPECT_EQ(cached_model_id(), "small");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hear("small").value(), "from base");
  EXPECT_EQ(get_model("small")->get(), first->get()) << "no second load attempt";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Whisper, NoFallbackForBaseItselfOrWithoutBase) {
  install_garbage("small");
  auto without_base = get_model("small");
  ASSERT_FALSE(without_base.ok());
  EXPECT_NE(without_base.error().message.find("not a whisper.cpp model file"), std::string::npos);

  install_garbage("base");
  ::testing::internal::CaptureStderr();
  // Base has nothing to fall back to, so its error is returned to the caller and no line about
  // using base is written.
  auto base = get_model("base");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(base.ok());
  EXPECT_FALSE(cached_model_id().has_value());
}

TEST_F(Whisper, DeletingAModelInUseDoesNotDisturbTheTranscription) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base");
  // Starts as an error so that a thread that never stored its result cannot pass. The thread
  // writes it and the test reads it after the join, so it needs no lock.
  Result<std::string> text = make_error("not run");
  std::thread transcription;
  {
    // Taken before the thread starts, so the transcription is sure to be stopped short of
    // inference while the model is deleted.
    auto held = lock_inference_for_test();
    transcription = std::thread([&] { text = hear("base"); });
    // Once the model is cached the transcription holds its own reference;
    // it then waits for the inference lock.
    while (cached_model_id() != "base") std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Deleting must not wait for the inference lock, which this thread holds. It removes the file
    // and the cache's reference, and the transcription's own reference keeps the loaded weights
    // alive.
    ASSERT_TRUE(delete_model("base").ok());
    EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
    EXPECT_FALSE(cached_model_id().has_value());
  }
  // The join comes after the block that holds the lock; inside it, the transcription could never
  // finish and the test would hang.
  transcription.join();
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "hello");
}

TEST_F(Whisper, ConcurrentTranscriptionsShareTheModel) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements do not move and each thread writes its own
  // without a lock.
  std::vector<std::string> texts(4);
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      auto text = hear("base", 16000 + 4000 * i);
      texts[i] = text.ok() ? *text : text.error().message;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : texts) EXPECT_EQ(text, "hello");
}

// A set language is used as it is; an open one is detected, at the fast
// pass's window and at full size alike, and the text does not change.
TEST_F(Whisper, LanguageIsSetOrDetected) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  struct Case {
    const char* setting;
    bool fast;
    std::vector<std::string> vocabulary;
    const char* favoured;  // by the model, for detection
    const char* heard;
  };
  // Where a language is set, the model favours a different one, so a detection run by mistake
  // would show: with "en" set and "hi" favoured, the answer must be "en". The open settings must
  // return the favoured one.
  const Case cases[] = {
      {"", true, {}, "hi", "hi"},          {"", false, {}, "hi", "hi"},
      {"auto", true, {"Parloo"}, "ta", "ta"}, {"Multi", false, {}, "ta", "ta"},
      {"en", true, {}, "hi", "en"},        {"en-IN", false, {}, "hi", "en"},
      {"de", true, {"Parloo"}, "ta", "de"}, {"Hi-IN", true, {}, "ta", "hi"},
  };
  // The padded minimum, 3 s (a trimmed window) and 25 s (the full window).
  const size_t lengths[] = {4800, 48000, 400000};
  for (const auto& c : cases) {
    parloo::testing::FixtureOptions options;
    // The language tokens follow <|startoftranscript|> in the library's order.
    options.language_token = 50259 + whisper_lang_id(c.favoured);
    parloo::testing::install_model(models, "base", kMicroShape, options);
    // The cache goes by id and does not notice that the file was replaced, so without this the
    // previous case's model would answer.
    unload();
    // In the fast pass 48000 samples give a window of 150 + 256 = 406, while 400000 would give
    // 1506 and are capped at 1500.
    for (size_t length : lengths) {
      std::vector<float> clip(length);
      for (size_t i = 0; i < length; ++i) clip[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
      auto outcome = run_pass("base", clip, c.setting, c.vocabulary, PassOptions{c.fast, 0});
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome->text, "hello") << c.setting << " " << length;
      EXPECT_EQ(outcome->language, c.heard) << c.setting << " " << length << (c.fast ? " fast" : " full");
    }
  }
}

// Passes queued behind the inference lock take one state over in turn; the
// last frees it, so nothing is held between dictations.
TEST_F(Whisper, QueuedPassesShareOneState) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install("base");
  // Loaded ahead, so the four threads find the model cached and go on to queue at the lock.
  ASSERT_TRUE(get_model("base").ok());
  // The made and peak counts checked below are measured from here.
  reset_whisper_state_peak();
  ASSERT_EQ(whisper_state_count().live, 0);
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  {
    // Held until all four passes wait. Otherwise an early pass could finish with nobody behind it
    // and free the state, and a later one would make a second.
    auto held = lock_inference_for_test();
    for (size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] {
        // The passes differ in length, in set or detected language, and in size (the third is
        // full), so the one state has to serve a mixture without carrying anything over into the
        // text.
        auto text = transcribe_pass("base", std::vector<float>(16000 + 40000 * i, 0.0f), i % 2 ? "" : "en", {},
                                    i != 2);
        texts[i] = text.ok() ? *text : text.error().message;
      });
    }
    while (whisper_state_count().waiting < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : texts) EXPECT_EQ(text, "hello");
  EXPECT_EQ(whisper_state_count().made, 1);
  EXPECT_EQ(whisper_state_count().peak, 1);
  EXPECT_EQ(whisper_state_count().live, 0);

  // One at a time, each pass makes its own.
  for (int i = 0; i < 2; ++i) {
    auto text = hear("base");
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, "hello");
  }
  // One state for the whole queue above plus one for each of the two separate passes.
  EXPECT_EQ(whisper_state_count().made, 3);
  EXPECT_EQ(whisper_state_count().live, 0);
}

// A dictation holds one state from its start: made ahead of its first pass,
// shared by its passes, and kept for a while after its hold goes.
TEST_F(Whisper, AnOpenDictationKeepsOneState) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  // Long enough that the timer cannot fire during the test, so until it is shortened below, a
  // state that goes was let go by something else.
  set_state_linger(std::chrono::hours(1));
  install("base");
  ASSERT_TRUE(get_model("base").ok());
  reset_whisper_state_peak();
  ASSERT_EQ(whisper_state_count().live, 0);
  prepare_whisper_state("base");  // without a hold: nothing
  EXPECT_EQ(whisper_state_count().made, 0);
  {
    StateHold hold = hold_whisper_state();
    prepare_whisper_state("base");
    EXPECT_EQ(whisper_state_count().made, 1);
    prepare_whisper_state("base");  // already there
    EXPECT_EQ(whisper_state_count().made, 1);
    for (int i = 0; i < 3; ++i) {
      // The middle pass detects the language at full size and the outer two are fast with English
      // set; none of these changes calls for a new state.
      auto outcome = run_pass("base", std::vector<float>(16000, 0.0f), i % 2 ? "" : "en", {}, PassOptions{i != 1, 0});
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome->text, "hello");
      EXPECT_GE(outcome->threads, 1);
    }
    EXPECT_EQ(whisper_state_count().made, 1);
    EXPECT_EQ(whisper_state_count().live, 1);
    // Two dictations' holds overlap (the last one's finishing, the next
    // one's start).
    StateHold second = hold_whisper_state();
    // The state belongs to the holds together, not to the one that made it, so ending the first
    // while the second is open must leave it alive.
    hold.reset();
    ASSERT_TRUE(hear("base").ok());
    EXPECT_EQ(whisper_state_count().live, 1);
  }
  // The next dictation, within the linger time, takes the same state.
  EXPECT_EQ(whisper_state_count().live, 1);
  {
    StateHold hold = hold_whisper_state();
    prepare_whisper_state("base");
    ASSERT_TRUE(hear("base").ok());
  }
  EXPECT_EQ(whisper_state_count().made, 1);
  EXPECT_EQ(whisper_state_count().peak, 1);
  EXPECT_EQ(whisper_state_count().live, 1);

  // Loading another model, evicting or unloading lets it go at once, with
  // the model it holds.
  install("tiny");
  // The first case loads "tiny" over base. Were the state to linger in any of these cases, it
  // would keep the old model's memory in use after the cache had dropped it.
  struct Case {
    const char* what;
    std::function<void()> drop;
  } cases[] = {
      {"another model", [] { ASSERT_TRUE(get_model("tiny").ok()); }},
      {"evict", [] { evict("base"); }},
      {"unload", [] { unload(); }},
  };
  for (const auto& c : cases) {
    // The previous case removed or replaced base, so it is loaded afresh for each one.
    ASSERT_TRUE(get_model("base").ok());
    {
      StateHold hold = hold_whisper_state();
      prepare_whisper_state("base");
    }
    // The hold has ended by now and the state is alive through the linger time alone, which is
    // what the drop has to cut short.
    ASSERT_EQ(whisper_state_count().live, 1) << c.what;
    c.drop();
    EXPECT_EQ(whisper_state_count().live, 0) << c.what;
  }

  // Otherwise it goes once the linger time has passed without a hold.
  set_state_linger(std::chrono::milliseconds(20));
  {
    StateHold hold = hold_whisper_state();
    // The unload case left no model cached, so this call also loads base from its file before it
    // makes the state.
    prepare_whisper_state("base");
    EXPECT_EQ(whisper_state_count().live, 1);
  }
  // Polls for up to 500 × 10 ms = 5 s and stops as soon as the state is gone, so a slow machine
  // does not fail the test and a fast one does not wait.
  for (int i = 0; i < 500 && whisper_state_count().live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(whisper_state_count().live, 0);
  // A hold whose model is missing prepares nothing and fails nothing.
  StateHold hold = hold_whisper_state();
  // The file for "small" was never installed, and the cached base is not used in its place.
  prepare_whisper_state("small");
  EXPECT_EQ(whisper_state_count().live, 0);
}

TEST_F(Whisper, Preload) {
  preload("base");  // absent: nothing happens
  EXPECT_FALSE(cached_model_id().has_value());
  install("base");
  preload("base");
  EXPECT_EQ(cached_model_id(), "base");

  install_garbage("tiny");
  ::testing::internal::CaptureStderr();
  preload("tiny");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(log.rfind("[local_stt] tiny failed to load (", 0), 0u) << log;  // falls back to base
  EXPECT_EQ(cached_model_id(), "tiny");

  unload();
  install_garbage("base");
  ::testing::internal::CaptureStderr();
  // Preload returns nothing, so its one line on stderr is the sole sign of failure. An absent
  // file, as at the start of this test, is not a failure and writes nothing.
  preload("base");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[local_stt] preload failed: Could not load the speech model (not a whisper.cpp model file). "
            "Try downloading it again in Settings.\n");
}

namespace {

// Overwrites four bytes in the machine's byte order. Copying works at any alignment, but the
// caller must keep the offset plus four within the string.
void put_i32(std::string& bytes, size_t at, int32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// Where a tensor's header starts in a fixture file: 3 fields, its dims, its name.
size_t tensor_header(const std::string& bytes, const std::string& name, int dims) {
  // Finds the first occurrence, so the name must not appear earlier in the file, for instance as
  // part of a longer name.
  size_t at = bytes.find(name);
  if (at == std::string::npos) throw std::runtime_error("no tensor " + name);
  // The three fields take 12 bytes and each dimension 4. With two dimensions the name starts 20
  // bytes after the header, the type is at 8 and the dimensions at 12 and 16; the damage cases
  // below use these offsets.
  return at - 12 - 4 * static_cast<size_t>(dims);
}

}  // namespace

// Damaged files whisper.cpp would abort on (assertions, division by zero,
// reads past its buffers) or load half-empty: each is a clear error, from
// the check, from loading, from recognition and from the start-up preload.
TEST_F(Whisper, DamagedModelFilesAreErrorsNotCrashes) {
  const std::string good = parloo::testing::read_file(parloo::testing::cached_whisper_model(kMicroShape));
  // The undamaged bytes must pass first, or the failures below could not be put down to the one
  // change each case makes.
  ASSERT_TRUE(check_model_bytes(good).ok()) << check_model_bytes(good).error().message;
  // The header is 48 bytes, the two mel filter sizes 8, and the 80 × 201 filter values 4 bytes
  // each: 56 + 64320 = 64376. The token count sits there and the first token's length 4 bytes
  // later.
  constexpr size_t kVocabCount = 48 + 8 + 80 * 201 * 4;
  const size_t first = tensor_header(good, "encoder.positional_embedding", 2);
  const size_t embedding = tensor_header(good, "decoder.token_embedding.weight", 2);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // Both helpers return a function that runs later, so offsets and sizes are captured by value.
  auto field = [](size_t at, int32_t value) { return [at, value](std::string& b) { put_i32(b, at, value); }; };
  auto cut_to = [](size_t size) { return [size](std::string& b) { b.resize(size); }; };
  // Each error is a part of the expected message. The cuts fall at telling places: at the first
  // tensor nothing but header and vocabulary is left, 6 bytes further on half of the 12 fixed
  // header bytes are there, and the 5 trailing bytes are too few to be another tensor header.
  const Case cases[] = {
      {"bad magic", field(0, 0x12345678), "not a whisper.cpp model file"},
      {"vocabulary size off by one", field(4, 51864), "'decoder.token_embedding.weight' has the wrong shape"},
      {"vocabulary size tiny", field(4, 10), "vocabulary size 10"},
      {"audio context zero", field(8, 0), "context sizes"},
      {"state size zero", field(12, 0), "state size 0"},
      {"state size huge", field(12, 1 << 30), "state size"},
      {"audio heads zero", field(16, 0), "head count 0"},
      {"audio heads not dividing the state", field(16, 3), "head count 3"},
      {"audio layers zero", field(20, 0), "layer count 0"},
      {"audio layers huge", field(20, 1 << 30), "layer count"},
      {"text heads zero", field(32, 0), "head count 0"},
      {"text layers negative", field(36, -1), "layer count -1"},
      {"mel bands zero", field(40, 0), "mel band count 0"},
      {"unknown weight type", field(44, 5), "unknown weight type 5"},
      {"negative weight type", field(44, -1), "unknown weight type -1"},
      {"mel filter width huge", field(52, 1 << 30), "mel filter size"},
      {"vocabulary longer than its size", field(kVocabCount, 60000), "vocabulary of 60000 tokens"},
      {"token length beyond the file", field(kVocabCount + 4, 0x7fffffff), "too long"},
      {"tensor with five dimensions", field(first, 5), "5 dimensions"},
      {"tensor name length beyond the file", field(first + 4, 0x7fffff00), "tensor name is too long"},
      {"unknown tensor type", field(first + 8, 99), "wrong type"},
      {"removed tensor type", field(first + 8, 4), "wrong type"},
      {"tensor dimension zero", field(first + 12, 0), "wrong shape"},
      {"tensor dimension huge", field(embedding + 16, 0x7fffffff), "wrong shape"},
      {"tensor renamed", [first](std::string& b) { b[first + 20] = 'X'; }, "unexpected tensor"},
      {"truncated by one byte", cut_to(good.size() - 1), "goes past the end of the file"},
      {"truncated in half", cut_to(good.size() / 2), "goes past the end of the file"},
      {"header and vocabulary only", cut_to(first), "cut short (0 of 50 tensors)"},
      {"truncated in a tensor header", cut_to(first + 6), "tensor header is cut short"},
      {"header only", cut_to(30), "header is cut short"},
      {"empty", cut_to(0), "not a whisper.cpp model file"},
      {"trailing bytes", [](std::string& b) { b += "extra"; }, "tensor header is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so damage does not add up.
    std::string bytes = good;
    c.damage(bytes);
    auto checked = check_model_bytes(bytes);
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().message.find(c.error), std::string::npos) << checked.error().message;

    unload();
    parloo::testing::write_file(models / "ggml-base.bin", bytes);
    auto loaded = load_model(models / "ggml-base.bin");
    ASSERT_FALSE(loaded.ok());
    // The loader passes on the check's own words inside its message, which shows that the file was
    // refused by the check and did not reach the library.
    EXPECT_EQ(loaded.error().message,
              "Could not load the speech model (" + checked.error().message + "). Try downloading it again in Settings.");
    auto heard = hear("base");
    ASSERT_FALSE(heard.ok());
    EXPECT_EQ(heard.error().message, loaded.error().message);
    ::testing::internal::CaptureStderr();
    preload("base");  // the start-up path: one line, and the process goes on
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[local_stt] preload failed: " + loaded.error().message + "\n");
    EXPECT_FALSE(cached_model_id().has_value());
  }
}

// The other half of the rule: a check that is too strict would refuse good models, so both shapes
// and a padded file must pass it and then load.
TEST_F(Whisper, WhatTheCheckAcceptsTheLibraryLoads) {
  for (const auto& shape : {parloo::testing::kNanoShape, kMicroShape}) {
    const auto path = parloo::testing::cached_whisper_model(shape);
    ASSERT_TRUE(check_model_file(path).ok()) << shape.name;
    EXPECT_TRUE(load_model(path).ok()) << shape.name;
  }
  parloo::testing::FixtureOptions padded;
  // Exactly 3 MiB. The extra size must be made up within the format, since loose bytes at the end
  // are refused.
  padded.exact_size = 3 * 1024 * 1024;
  const auto path = parloo::testing::cached_whisper_model(parloo::testing::kNanoShape, padded);
  EXPECT_EQ(fs::file_size(path), padded.exact_size);
  ASSERT_TRUE(check_model_file(path).ok());
  EXPECT_TRUE(load_model(path).ok());

  const auto header = read_model_header(parloo::testing::read_file(path));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->n_vocab, 51865);
  EXPECT_EQ(header->n_audio_state, 16);
  EXPECT_EQ(header->ftype, 1);

  // Paths that cannot be read as a file come back as errors, like damaged contents.
  EXPECT_FALSE(check_model_file(home.path()).ok()) << "a directory";
  EXPECT_FALSE(check_model_file(home.path() / "absent.bin").ok());
}

TEST_F(Whisper, PreloadRule) {
  auto settings = [](Provider provider, std::string key) {
    Settings s;
    s.stt_provider = provider;
    s.sarvam_api_key = std::move(key);
    s.local_model = "base";
    return s;
  };
  // The model need not be present for the local provider: preload itself skips it.
  EXPECT_EQ(preload_target(settings(Provider::Local, "key")), "base");
  EXPECT_EQ(preload_target(settings(Provider::Sarvam, "key")), std::nullopt);  // the cloud takes it
  EXPECT_EQ(preload_target(settings(Provider::Sarvam, " ")), std::nullopt);    // only the key message
  install("base");
  // With a blank key the cloud cannot be used, so the installed model is the one a dictation would
  // need. Before the install the same settings gave nothing.
  EXPECT_EQ(preload_target(settings(Provider::Sarvam, " ")), "base");
  EXPECT_EQ(preload_target(settings(Provider::Sarvam, "key")), std::nullopt);
  // The recorded usage turns the answer for the same keyed settings from nothing to "base", so the
  // order of these lines matters.
  record_usage(1800.0);
  EXPECT_EQ(preload_target(settings(Provider::Sarvam, "key")), "base");

  // True means that a load was started, not that it has finished; the result has to be waited for.
  EXPECT_TRUE(apply_preload_rule(settings(Provider::Local, "")));
  // The load runs on a thread of its own.
  for (int i = 0; i < 3000 && cached_model_id() != "base"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cached_model_id(), "base");
  // Clearing the usage gives the keyed cloud settings back their first answer, and with no target
  // the rule starts no load and returns false.
  reset_usage_for_test();
  EXPECT_FALSE(apply_preload_rule(settings(Provider::Sarvam, "key")));
}
