// Live transcription: the segmenter's cuts, the task's ordering, failures and
// abort with recognisers of the test's own, and the whole path from a live
// PulseAudio microphone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "capture/audio.h"
#include "audio_fixtures.h"
#include "recognition/stream.h"
#include "pulse_tsan_suppressions.h"

using namespace parloo;
using namespace parloo::testing;
using namespace std::chrono_literals;

namespace {

// A frame is 480 samples, 30 ms at 16 kHz. With a constant value the RMS of a frame is simply that
// value's magnitude, so a test can choose loudness directly.
std::vector<float> frames(size_t count, float value) { return std::vector<float>(count * 480, value); }

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds samples frame by frame and notes after which frame each utterance came.
struct Cuts {
  Segmenter segmenter;
  std::vector<std::vector<float>> utterances;
  std::vector<size_t> after_frame;
  size_t frames_pushed = 0;

  // The callback keeps a pointer to this object and reads frames_pushed when an utterance arrives,
  // so the object must stay in place while the callback is in use.
  UtteranceFn sink() {
    return [this](std::vector<float>&& u) {
      utterances.push_back(std::move(u));
      after_frame.push_back(frames_pushed);
    };
  }
  void push_frames(const std::vector<float>& samples) {
    for (size_t at = 0; at < samples.size(); at += 480) {
      // Counted before the push because the callback runs inside it: an utterance cut by the very
      // first frame is noted as 1, not 0.
      ++frames_pushed;
      // Takes a whole frame each time, so the sample count must be a multiple of 480; a shorter
      // tail would read past the end.
      segmenter.push(std::span<const float>(samples).subspan(at, 480), sink());
    }
  }
};

TEST(Segmenter, AFrameExactlyAtTheThresholdIsNotSpeech) {
  // Powers of two keep every RMS exact: floor 2^-8, threshold 3 * 2^-8.
  const float a = 1.0f / 256.0f;
  Cuts cuts;
  cuts.push_frames(frames(1, a));
  EXPECT_EQ(cuts.segmenter.noise_floor(), a);
  cuts.push_frames(frames(1, 3.0f * a));
  EXPECT_EQ(cuts.segmenter.speech_frames(), 0u);
  EXPECT_EQ(cuts.segmenter.trailing_silence(), 2u);
  // The frame at 3a moves the floor by 1% of the distance, from a to 1.02a. The threshold becomes
  // 3.06a, which the next frame at 4a clearly exceeds.
  EXPECT_EQ(cuts.segmenter.noise_floor(), a + 0.01f * (3.0f * a - a));  // the floor rises
  cuts.push_frames(frames(1, 4.0f * a));
  EXPECT_EQ(cuts.segmenter.speech_frames(), 1u);
  EXPECT_EQ(cuts.segmenter.trailing_silence(), 0u);
  EXPECT_EQ(cuts.segmenter.noise_floor(), a + 0.01f * (3.0f * a - a));  // speech leaves it
}

TEST(Segmenter, TwelveQuietFramesEndAnUtteranceInTheMiddleOfThePause) {
  Cuts cuts;
  cuts.push_frames(frames(40, 0.1f) + frames(11, 0.0f));
  EXPECT_TRUE(cuts.utterances.empty());
  cuts.push_frames(frames(1, 0.0f));
  ASSERT_EQ(cuts.utterances.size(), 1u);
  // Half of the twelve quiet frames stay with the utterance: 40 + 12 - 6 = 46 frames, or 22080
  // samples.
  EXPECT_EQ(cuts.utterances[0].size(), 52u * 480 - 6 * 480);
  // The rest of the pause starts the next utterance.
  EXPECT_EQ(cuts.segmenter.utterance_size(), 6u * 480);
  EXPECT_EQ(cuts.segmenter.speech_frames(), 0u);
  EXPECT_EQ(cuts.segmenter.trailing_silence(), 6u);
}

TEST(Segmenter, ShortSpeechIsCutOnlyOnceTheUtteranceHoldsOneSecond) {
  Cuts cuts;
  // The pause passed twelve quiet frames at frame 29, but 15840 samples are still short of the
  // 16000 that make one second, so nothing is cut yet.
  cuts.push_frames(frames(17, 0.1f) + frames(16, 0.0f));  // 33 frames: 15840 samples
  EXPECT_TRUE(cuts.utterances.empty());
  cuts.push_frames(frames(1, 0.0f));  // 16320 samples, 17 quiet frames
  ASSERT_EQ(cuts.utterances.size(), 1u);
  // The cut still falls in the middle of the pause: 17 quiet frames are 8160 samples, half of that
  // is 4080, and 16320 - 4080 = 12240. The result may thus be shorter than the second that was
  // needed to cut.
  EXPECT_EQ(cuts.utterances[0].size(), 16320u - (17 * 480) / 2);
  EXPECT_EQ(cuts.after_frame[0], 34u);
}

TEST(Segmenter, SpeechWithoutPauseIsCutAtTheQuietestWindowAfter28Seconds) {
  struct Case {
    std::optional<size_t> quiet_window;  // index k of a quieter 800-sample window
    size_t cut;
  };
  // The cut is in the middle of the quietest window: 368000 + 40 * 800 + 400 = 400400. Among
  // equally loud windows the first wins, so no quiet window at all gives the same cut as window 0.
  // Window 99 is the last before 448000.
  for (const Case& c : {Case{40, 400400}, Case{std::nullopt, 368400}, Case{99, 447600}, Case{0, 368400}}) {
    std::vector<float> speech(449000, 0.3f);
    // Alternating signs keep the same energy in each window, so only the window scaled below can
    // be quieter.
    for (size_t i = 0; i < speech.size(); i += 2) speech[i] = -0.3f;
    if (c.quiet_window) {
      size_t start = 368000 + 800 * *c.quiet_window;
      // The window drops to 0.06, quieter than its surroundings but still speech, so it does not
      // count as a pause.
      for (size_t i = start; i < start + 800; ++i) speech[i] *= 0.2f;
    }
    Cuts cuts;
    for (size_t at = 0; at + 480 <= speech.size() && cuts.utterances.empty(); at += 480) {
      cuts.push_frames(std::vector<float>(speech.begin() + at, speech.begin() + at + 480));
    }
    ASSERT_EQ(cuts.utterances.size(), 1u);
    EXPECT_EQ(cuts.utterances[0].size(), c.cut);
    // Cut at the frame that brought the utterance to 448000 samples or more;
    // the rest starts the next utterance and is recounted: all of it is speech.
    EXPECT_EQ(cuts.after_frame[0], 934u);
    // 933 frames are 447840 samples, just under 28 seconds; frame 934 brings 448320. For window 40
    // that leaves 448320 - 400400 = 47920 samples.
    EXPECT_EQ(cuts.segmenter.utterance_size(), 934u * 480 - c.cut);
    EXPECT_TRUE(std::equal(cuts.utterances[0].begin(), cuts.utterances[0].end(), speech.begin()));
    // The rest is counted in chunks of 480 with a shorter last one, hence the rounding up: 47920
    // samples make 100 chunks, and the 720 left after window 99 make 2.
    EXPECT_EQ(cuts.segmenter.speech_frames(), (934u * 480 - c.cut + 479) / 480);
    EXPECT_EQ(cuts.segmenter.trailing_silence(), 0u);
  }
}

TEST(Segmenter, LeadingSilenceIsTrimmedAndSilenceAloneGivesNothing) {
  Cuts cuts;
  cuts.push_frames(frames(20, 0.001f));
  // Twenty quiet frames are exactly 9600 samples and are still kept. The next one exceeds that,
  // and only the latest ten frames, 4800 samples, remain as the lead-in to any speech.
  EXPECT_EQ(cuts.segmenter.utterance_size(), 9600u);
  cuts.push_frames(frames(1, 0.001f));
  EXPECT_EQ(cuts.segmenter.utterance_size(), 4800u);
  // Ten minutes of quiet noise: the utterance never grows past 9600 samples.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.004f, 0.004f);
  std::vector<float> quiet(16000 * 600);
  for (float& s : quiet) s = noise(random);
  for (size_t at = 0; at < quiet.size(); at += 512) {
    // Pieces of 512 samples do not line up with frames of 480, so the segmenter has to carry a
    // remainder from one push to the next.
    cuts.segmenter.push(std::span<const float>(quiet).subspan(at, std::min<size_t>(512, quiet.size() - at)),
                        cuts.sink());
    ASSERT_LE(cuts.segmenter.utterance_size(), 9600u);
  }
  // Ending the audio does not force an utterance out: without speech the remaining quiet is
  // dropped.
  cuts.segmenter.finish(cuts.sink());
  EXPECT_TRUE(cuts.utterances.empty());
}

TEST(Segmenter, TheEndOfTheAudioSendsTheRestOnlyWithFiveSpeechFrames) {
  {
    Cuts cuts;
    // The cut leaves six quiet frames, and four loud ones follow. That is one speech frame short
    // of the five needed at the end.
    cuts.push_frames(frames(40, 0.1f) + frames(12, 0.0f) + frames(4, 0.1f));
    ASSERT_EQ(cuts.utterances.size(), 1u);
    cuts.segmenter.finish(cuts.sink());
    EXPECT_EQ(cuts.utterances.size(), 1u) << "a short last word is dropped";
  }
  {
    Cuts cuts;
    cuts.push_frames(frames(5, 0.1f));
    std::vector<float> tail(100, 0.1f);
    cuts.segmenter.push(tail, cuts.sink());
    // 100 samples are less than a frame, so they wait outside the utterance until more audio or
    // the end arrives.
    EXPECT_EQ(cuts.segmenter.pending_size(), 100u);
    cuts.segmenter.finish(cuts.sink());
    ASSERT_EQ(cuts.utterances.size(), 1u);
    EXPECT_EQ(cuts.utterances[0].size(), 5u * 480 + 100);  // the pending samples come along
  }
}

TEST(Segmenter, SpeechCountsUseChunksOf480WithAShorterLast) {
  // Four chunks: two loud, one quiet, and a last one of 150 samples. As the last counts as speech,
  // the quiet chunk before it is not trailing silence.
  std::vector<float> samples = frames(2, 0.1f) + frames(1, 0.0f) + std::vector<float>(100, 0.1f) +
                               std::vector<float>(50, 0.0f);
  SpeechCount count = count_speech(samples, 0.008f);
  EXPECT_EQ(count.speech, 3u);  // the last chunk (100 loud, 50 quiet) is loud over its own length
  EXPECT_EQ(count.trailing, 0u);
  count = count_speech(frames(3, 0.0f), 0.008f);
  EXPECT_EQ(count.speech, 0u);
  EXPECT_EQ(count.trailing, 3u);
}

TEST(LiveText, JoinTrimsAndLeavesOutEmptyTexts) {
  // Each text is trimmed, Unicode spaces included, and blank ones are skipped before joining, so a
  // single space separates the words.
  EXPECT_EQ(join_live_texts({" Hello ", "   ", "\u00a0world\u3000", "", "again\n"}), "Hello world again");
  EXPECT_EQ(join_live_texts({}), "");
}

// ---------------------------------------------------------------------------
// The task, with a recogniser whose answers the test releases.

struct Emitted {
  // The emitter receives event and window as views, so they are copied into strings that outlive
  // the call.
  std::string event, window, payload;
};

// The recogniser here records each call and hands back a task that blocks until the test calls
// answer, which lets a test choose the order in which utterances complete. Calls, answers and
// emitted events are shared with worker threads under one mutex, and each change notifies the
// waiters.
class LiveTask : public ::testing::Test {
 protected:
  struct Call {
    size_t samples = 0;
    bool released = false;
    std::optional<Result<std::string>> answer;
  };

  UtteranceRecognizer recognizer() {
    return [this](std::vector<float> samples) {
      size_t index;
      {
        std::lock_guard lock(mutex);
        // Taken under the lock, the index is the position in call order, so answer(0) always
        // belongs to the first utterance handed over.
        index = calls.size();
        Call call;
        call.samples = samples.size();
        calls.push_back(std::move(call));
        changed.notify_all();
      }
      // The wait happens in the spawned task, so the recogniser returns at once and further
      // utterances can be handed over meanwhile. The task keeps the index and not a reference,
      // because calls may move its elements as it grows. It does not look at its cancel token and
      // ends only when released.
      return spawn([this, index](const CancelToken&) -> Result<std::string> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return calls[index].released; });
        if (throw_on.count(index)) throw std::runtime_error("worker lost");
        return *calls[index].answer;
      });
    };
  }

  EventEmitter emitter() {
    return [this](std::string_view event, std::string_view window, const std::string& payload) {
      std::lock_guard lock(mutex);
      emitted.push_back({std::string(event), std::string(window), payload});
      changed.notify_all();
    };
  }

  void answer(size_t index, Result<std::string> result) {
    std::lock_guard lock(mutex);
    // at() throws if that call has not been made yet, so a test waits with wait_for_calls first.
    calls.at(index).answer = std::move(result);
    calls.at(index).released = true;
    changed.notify_all();
  }

  bool wait_for_calls(size_t n) {
    std::unique_lock lock(mutex);
    // The time limit turns an utterance that never arrives into a failed assertion instead of a
    // test that hangs.
    return changed.wait_for(lock, 30s, [&] { return calls.size() >= n; });
  }
  bool wait_for_events(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return emitted.size() >= n; });
  }
  std::vector<std::string> payloads() {
    // The mutex is not recursive, so this must not be called while the test holds it.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : emitted) {
      EXPECT_EQ(e.event, "live-text");
      EXPECT_EQ(e.window, "overlay");
      out.push_back(e.payload);
    }
    return out;
  }

  // One utterance: 40 speech frames, then a pause of 13 frames that cuts it.
  static std::vector<float> utterance() { return frames(40, 0.1f) + frames(13, 0.0f); }

  void start() {
    // The fixture keeps the sender, and the task owns the receiver. The task sees the end of the
    // audio once the channel is closed, and a cancelled task leaves a sender whose send fails.
    auto channel = make_live_audio_channel();
    audio = std::move(channel.sender);
    task = spawn_live_transcription(std::move(channel.receiver), recognizer(), emitter(), progress);
  }

  // Guards calls, throw_on and emitted wherever worker threads use them. It is declared before the
  // task, so it is destroyed after it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::set<size_t> throw_on;
  std::vector<Emitted> emitted;
  LiveAudioSender audio;
  Task<Result<std::string>> task;
  std::shared_ptr<LiveProgress> progress = std::make_shared<LiveProgress>();
};

TEST_F(LiveTask, TextsAppearInSpeakingOrderWhateverTheOrderOfCompletion) {
  start();
  for (int i = 0; i < 3; ++i) audio.send(utterance());
  audio.close();
  ASSERT_TRUE(wait_for_calls(3));
  // The pause has 13 quiet frames, but the 12th already cuts: 52 - 6 = 46 frames. The 13th joins
  // the six left over at the start of the next utterance.
  EXPECT_EQ(calls[0].samples, 52u * 480 - 6 * 480);

  answer(2, std::string("three"));
  // Gives a text shown out of order time to appear; without the pause the check could pass simply
  // by being early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(payloads().empty()) << "nothing is shown before the first utterance is known";
  answer(0, std::string(" one "));
  ASSERT_TRUE(wait_for_events(1));
  answer(1, std::string("two"));
  ASSERT_TRUE(task.wait_for(30s));
  Result<std::string> result = task.take();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, "one two three");
  // Each event carries the whole text so far as a JSON string, quotes included, not only the new
  // part.
  EXPECT_EQ(payloads(), (std::vector<std::string>{"\"one\"", "\"one two\"", "\"one two three\""}));
}

TEST_F(LiveTask, ATextOfSpacesLeavesNoDoubleSpace) {
  start();
  for (int i = 0; i < 3; ++i) audio.send(utterance());
  audio = LiveAudioSender();  // the last sender gone closes the channel
  ASSERT_TRUE(wait_for_calls(3));
  answer(0, std::string("a"));
  answer(1, std::string("   "));
  answer(2, std::string("b"));
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_EQ(*task.take(), "a b");
  // The blank text still produces its event, which repeats "a" unchanged.
  EXPECT_EQ(payloads(), (std::vector<std::string>{"\"a\"", "\"a\"", "\"a b\""}));
}

TEST_F(LiveTask, SilenceGivesAnEmptyResultAndNoEvent) {
  start();
  // 200 quiet frames arrive, but no speech, so the recogniser is not called once and the result is
  // a success with an empty text.
  for (int i = 0; i < 20; ++i) audio.send(frames(10, 0.0f));
  audio.close();
  ASSERT_TRUE(task.wait_for(30s));
  Result<std::string> result = task.take();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(payloads().empty());
}

TEST_F(LiveTask, OneFailedUtteranceFailsTheResultWhileTheSegmenterDrains) {
  start();
  audio.send(utterance());
  audio.send(utterance());
  ASSERT_TRUE(wait_for_calls(2));
  // The first text is answered before the failure and is therefore still shown; the third,
  // answered after it, is not.
  answer(0, std::string("kept"));
  answer(1, make_error("Network is down"));
  // The task still runs while audio comes in, and later utterances are
  // still sent to the recogniser.
  EXPECT_FALSE(task.wait_for(200ms));
  audio.send(utterance());
  ASSERT_TRUE(wait_for_calls(3));
  answer(2, std::string("unused"));
  audio.close();
  ASSERT_TRUE(task.wait_for(30s));
  Result<std::string> result = task.take();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Network is down");
  EXPECT_EQ(payloads(), std::vector<std::string>{"\"kept\""});
}

// The caller that finishes a failed transcription learns where each
// utterance lies in the audio and what it said, the utterances after the
// failure included, so that only the failed one is recognised again.
TEST_F(LiveTask, TheProgressHoldsEachUtterancesRangeAndTextPastAFailure) {
  start();
  audio.send(frames(40, 0.0f));  // silence before the speech is left out
  for (int i = 0; i < 3; ++i) audio.send(utterance());
  // Three speech frames are below the five needed when the audio ends, so they add no fourth
  // utterance.
  audio.send(frames(3, 0.1f));  // too short to be an utterance
  ASSERT_TRUE(wait_for_calls(3));
  answer(0, std::string("one"));
  answer(1, make_error("Network is down"));
  answer(2, std::string("three"));
  audio.close();
  ASSERT_TRUE(task.wait_for(30s));
  Result<std::string> result = task.take();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Network is down");
  // The task writes the progress from another thread, so it is read under the progress's own
  // mutex.
  std::lock_guard lock(progress->mutex);
  const size_t f = 480;
  ASSERT_EQ(progress->utterances.size(), 3u);
  // The pre-roll was cut twice (at 21 frames, to 10): 18 of the 40 silent
  // frames are left; each cut is in the middle of its pause.
  struct Expected {
    size_t start, end;
    std::optional<std::string> text;
  };
  // Frame 21 trims the silence to 10 frames, frame 32 does so again, and the last eight make 18.
  // So 22 frames are dropped and the first range starts at 22 * 480. After that each range begins
  // where the one before ends, and the failed one has no text.
  const Expected expected[] = {{22 * f, 22 * f + calls[0].samples, "one"},
                               {22 * f + calls[0].samples, 22 * f + calls[0].samples + calls[1].samples, std::nullopt},
                               {22 * f + calls[0].samples + calls[1].samples,
                                22 * f + calls[0].samples + calls[1].samples + calls[2].samples, "three"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(progress->utterances[i].start, expected[i].start);
    EXPECT_EQ(progress->utterances[i].end, expected[i].end);
    EXPECT_EQ(progress->utterances[i].text, expected[i].text);
  }
  // 64 frames: 18 of lead-in, 40 of speech and half of the twelve quiet frames.
  EXPECT_EQ(calls[0].samples, 18 * f + 40 * f + 6 * f);
  // 40 + 159 + 3 = 202 frames. Silence that was trimmed and the short last word count too,
  // although no utterance holds them.
  EXPECT_EQ(progress->settled, 40 * f + 3 * 53 * f + 3 * f) << "all the audio once it ended";
  EXPECT_EQ(payloads(), std::vector<std::string>{"\"one\""}) << "nothing is shown after the failure";
}

TEST_F(LiveTask, ARecognitionThatThrowsFailsTheResult) {
  start();
  audio.send(utterance());
  audio.close();
  ASSERT_TRUE(wait_for_calls(1));
  {
    std::lock_guard lock(mutex);
    // Set before the answer releases the call; the other way round the worker could wake first and
    // return "never".
    throw_on.insert(0);
  }
  answer(0, std::string("never"));
  ASSERT_TRUE(task.wait_for(30s));
  Result<std::string> result = task.take();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("worker lost"), std::string::npos) << result.error().message;
}

TEST_F(LiveTask, AbortStopsBothLoopsAndNothingMoreIsEmitted) {
  start();
  audio.send(utterance());
  ASSERT_TRUE(wait_for_calls(1));
  // Neither the end of the audio nor an answer can end the task here, so finishing within the
  // limit must come from the cancel.
  task.cancel();  // the audio channel stays open and the recognition runs on
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_FALSE(task.take().ok());
  // Shows that a late text is dropped, and also releases the worker, which would otherwise go on
  // waiting.
  answer(0, std::string("late"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(payloads().empty());
  EXPECT_FALSE(audio.send(utterance())) << "the receiver is gone";
}

// ---------------------------------------------------------------------------
// From a live microphone: two sentences with a 600 ms pause.

TEST(LiveTranscription, TwoSentencesFromALiveMicrophoneGiveTwoUtterances) {
  TempDir dir;
  std::string why;
  // An empty result means that no speech could be made here, with the reason in why; the test is
  // then skipped instead of failed.
  std::vector<float> first = speak(dir.path(), "The weather is lovely today and the sun is shining", why);
  std::vector<float> second = speak(dir.path(), "Please send the report to the whole team before noon", why);
  if (first.empty() || second.empty()) GTEST_SKIP() << why;
  PulseServer pulse(dir.path());
  if (std::string failed = pulse.start(); !failed.empty()) {
    // Only a missing PulseAudio excuses a failed start. If the program is there, the failure
    // counts.
    if (!find_program("pulseaudio")) GTEST_SKIP() << failed;
    FAIL() << failed;
  }
  // 4800 samples are 300 ms and 9600 are 600 ms. The pause is thus 20 frames long, more than the
  // twelve that end an utterance.
  std::vector<float> zeros300(4800, 0.0f), pause(9600, 0.0f);
  std::vector<float> played = zeros300 + first + pause + second + zeros300;
  const size_t second_ends = zeros300.size() + first.size() + pause.size() + second.size();

  std::mutex mutex;
  std::vector<size_t> written_at_call;  // writer position when each utterance was handed over
  std::vector<size_t> lengths;
  std::vector<std::string> shown;
  UtteranceRecognizer recognize = [&](std::vector<float> samples) {
    std::lock_guard lock(mutex);
    // The playback position at this moment tells below whether the first utterance was handed over
    // live or only after everything had been played.
    written_at_call.push_back(pulse.written());
    lengths.push_back(samples.size());
    std::string text = lengths.size() == 1 ? "first" : "second";
    return spawn([text](const CancelToken&) { return Result<std::string>(text); });
  };
  EventEmitter emit = [&](std::string_view, std::string_view, const std::string& payload) {
    std::lock_guard lock(mutex);
    shown.push_back(payload);
  };
  auto channel = make_live_audio_channel();
  auto live = spawn_live_transcription(std::move(channel.receiver), recognize, emit);
  LiveAudioSender sender = std::move(channel.sender);
  auto capture = start_capture([sender](std::span<const float> chunk) {
    // The chunk is only a view of the capture's samples, so they are copied into a vector that the
    // channel can own.
    sender.send(std::vector<float>(chunk.begin(), chunk.end()));
  });
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  pulse.play(played);
  pulse.finish_playing();
  // Leaves the last samples time to pass from the server through the capture before it stops.
  std::this_thread::sleep_for(500ms);
  capture->stop();
  // Closed explicitly, because the capture callback holds its own copy of the sender and dropping
  // this one need not end the channel. It comes after the stop, so that no captured audio is cut
  // off.
  sender.close();

  ASSERT_TRUE(live.wait_for(60s));
  Result<std::string> result = live.take();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, "first second");
  std::lock_guard lock(mutex);
  ASSERT_EQ(lengths.size(), 2u);
  // The first sentence went to the recogniser while the second was spoken.
  EXPECT_LT(written_at_call[0], second_ends);
  // The hand-over cannot come before the first sentence has been played, since the pause after it
  // is what triggers the cut.
  EXPECT_GT(written_at_call[0], zeros300.size() + first.size());
  // It holds the first sentence and part of the pause, not the second.
  EXPECT_GT(lengths[0], first.size() * 9 / 10);
  EXPECT_LT(lengths[0], first.size() + pause.size() + 4800);
  // The limit of nine tenths allows for a quiet start or end of the sentence being trimmed, but
  // not for a lost part of it.
  EXPECT_GT(lengths[1], second.size() * 9 / 10);
  EXPECT_EQ(shown, (std::vector<std::string>{"\"first\"", "\"first second\""}));
}

}  // namespace
