// Recogniser dispatch: the split, the pieces in flight, the provider rule
// with the real recognisers (a loopback service and generated whisper models).
// Long on purpose: the cases share one loopback service and its models.
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/wav.h"
#include "recognition/local_stt.h"
#include "model_fixtures.h"
#include "recognition/sarvam.h"
#include "recognition/stt.h"
#include "recognition/model_files.h"
#include "core/text.h"
#include "support.h"
#include "test_stt_support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::CloudAnswer;
using parloo::testing::FakeSarvam;
using parloo::testing::ReceivedRequest;
using parloo::testing::TempDir;

namespace {

// Fills only the fields the provider rule looks at and leaves the rest at their defaults. The
// model is "base" unless a case names another, which matches the default id of install_local.
Settings settings_with(Provider provider, std::string key, std::string local_model = "base") {
  Settings settings;
  settings.stt_provider = provider;
  settings.sarvam_api_key = std::move(key);
  settings.local_model = std::move(local_model);
  return settings;
}

// One entry of 1800 seconds is enough to close the cloud: CloudUsable turns false after this call
// although the key is still good.
void reach_usage_limit() { record_usage(1800.0); }

// Blocks the test until the task ends, with two minutes as the bound for a hang. EXPECT is used
// because the ASSERT macros can only return from a void function, and this one has a result to
// hand back.
Result<std::string> run(Task<Result<std::string>> task) {
  EXPECT_TRUE(task.wait_for(std::chrono::seconds(120))) << "recognition did not finish";
  return task.take();
}

// A service that answers every piece with "cloud <piece number>".
CloudAnswer numbered(const ReceivedRequest& request) {
  // The number comes from the marker in the audio that was sent, not from the order of arrival. A
  // joined text such as "cloud 1 cloud 3" therefore shows which stretch of the recording each
  // answer belongs to.
  int piece = parloo::testing::marker_piece(request.marker);
  return CloudAnswer{200, "{\"transcript\": \"cloud " + std::to_string(piece) + "\"}"};
}

// Usage, the models directory, the loaded model and the fake service all live outside the fixture
// and outlast a test, so they are put back both before and after each case. Only the temporary
// home and the HTTP client are new objects per test.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    silence_library_logs();
    FakeSarvam::instance().reset();
    // A key of this test's own keeps requests of earlier tests out of its counts.
    FakeSarvam::instance().accept_only_key(key());
    reset_usage_for_test();
    reset_models_dir_for_test();
    unload();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a
    // models directory that was not set.
    ASSERT_TRUE(set_models_dir(home.path() / "models"));
  }
  // The micro model always produces the given word, so finding it in a result proves the piece was
  // recognised on the device. The leading space is trimmed on the way out: " local" is expected as
  // "local".
  void install_local(const std::string& id = "base", const std::string& word = " local") {
    parloo::testing::install_model(home.path() / "models", id, parloo::testing::kMicroShape, {word, false});
  }
  // Runs before the member home is destroyed, so the model is unloaded and the models directory no
  // longer points into the temporary folder by the time that folder goes.
  void TearDown() override {
    FakeSarvam::instance().sync();
    FakeSarvam::instance().accept_only_key("");
    unload();
    reset_models_dir_for_test();
  }
  FakeSarvam& fake() { return FakeSarvam::instance(); }
  // The name of the running test serves as its API key, which makes it unique within the fixture
  // without a counter.
  static std::string key() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  TempDir home;
  HttpClient client;
};

}  // namespace

TEST(Split, PieceBoundaries) {
  // A recording of exactly 448000 samples, 28 s at 16 kHz, is still one piece; the limit is
  // inclusive.
  std::vector<float> exact(kLongestPiece, 0.1f);
  EXPECT_EQ(split_pieces(exact), (std::vector<Piece>{{0, kLongestPiece}}));

  std::vector<float> one_more(kLongestPiece + 1, 0.1f);
  auto two = split_pieces(one_more);
  ASSERT_EQ(two.size(), 2u);
  // The search runs from sample 320000 to 448000 in windows of 800, and a cut falls 400 samples
  // into the chosen one. The first window gives 320400 and the last, starting at 447200, gives
  // 447600. A flat signal has no quiet spot, so any cut in that range is accepted.
  EXPECT_GE(two[0].end, 320400u);
  EXPECT_LE(two[0].end, 447600u);
  EXPECT_EQ(two[1], (Piece{two[0].end, kLongestPiece + 1}));

  // Empty input gives one empty piece rather than an empty list, so a caller can count on at least
  // one piece.
  EXPECT_EQ(split_pieces({}), (std::vector<Piece>{{0, 0}}));
}

// In silence all windows tie, so each cut lands in the first one, 320400 samples after the start
// of the piece. For 2000000 samples that makes five cuts, the last at 1602000. The remaining
// 398000 samples fit into one piece and are not cut again.
TEST(Split, SilenceIsCutAtTheFirstWindowOfEveryPiece) {
  std::vector<float> silence(2000000, 0.0f);
  auto pieces = split_pieces(silence);
  size_t start = 0;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i], (Piece{start, start + 320400}));
    start += 320400;
  }
  EXPECT_EQ(pieces.back(), (Piece{start, silence.size()}));
  EXPECT_LE(pieces.back().end - pieces.back().start, kLongestPiece);
}

// NaN compares false with everything and infinity is not below infinity, so no window can win as
// the quietest. The cut must then fall back to the longest piece: 448000, 896000, and a rest of
// 104000 samples. This also guarantees progress, since a cut at the start of a piece would never
// end.
TEST(Split, NonFiniteWindowsLeaveTheCutAtTheLongestPiece) {
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> samples(1000000, bad);
    auto pieces = split_pieces(samples);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (Piece{0, 448000}));
    EXPECT_EQ(pieces[1], (Piece{448000, 896000}));
    EXPECT_EQ(pieces[2], (Piece{896000, 1000000}));
  }
}

TEST(Split, CutsInTheMiddleOfTheQuietestWindow) {
  std::vector<float> samples(700000, 0.5f);
  // The quietest 50 ms: window 100 of the search span, i.e. 25 s in.
  const size_t quiet = kSearchStart + 100 * kQuietWindow;
  // This window starts at 320000 + 100 * 800 = 400000, so the expected cut is 400400. The 299600
  // samples after it fit into one piece, hence exactly two.
  for (size_t i = quiet; i < quiet + kQuietWindow; ++i) samples[i] = 0.01f;
  // A quieter stretch that straddles two windows does not count as one.
  for (size_t i = quiet + 8 * kQuietWindow + 400; i < quiet + 9 * kQuietWindow + 400; ++i) samples[i] = 0.0f;
  auto pieces = split_pieces(samples);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].end, quiet + kCutOffset);
}

TEST(Split, EarliestWindowWinsTies) {
  std::vector<float> samples(600000, 0.5f);
  const size_t a = kSearchStart + 10 * kQuietWindow;
  const size_t b = kSearchStart + 50 * kQuietWindow;
  // Both windows get identical samples, so only the order of the search can decide. The cut
  // belongs at 320000 + 10 * 800 + 400 = 328400, not in the later window.
  for (size_t i = 0; i < kQuietWindow; ++i) samples[a + i] = samples[b + i] = 0.1f;
  EXPECT_EQ(split_pieces(samples)[0].end, a + kCutOffset);
}

// Texts are trimmed before the check for emptiness, so a piece of only white space vanishes as
// well and leaves no double space between its neighbours.
TEST(Split, JoiningTrimsAndDropsEmptyTexts) {
  EXPECT_EQ(join_piece_texts({"Hello", "", " world "}), "Hello world");
  EXPECT_EQ(join_piece_texts({" ", "\n"}), "");
  EXPECT_EQ(join_piece_texts({}), "");
}

TEST(Route, ProviderRule) {
  // One row of the decision table. "available" tells whether the usage allowance has room,
  // "present" whether a local model is installed; the key is judged after trimming, so two spaces
  // count as blank.
  struct Case {
    const char* name;
    Provider provider;
    const char* key;
    bool available;
    bool present;
    Route route;
  };
  const Case cases[] = {
      {"key and allowance: cloud", Provider::Sarvam, "k", true, true, Route::Cloud},
      {"key and allowance, no model: cloud", Provider::Sarvam, "k", true, false, Route::Cloud},
      {"blank key, model present: device, silently", Provider::Sarvam, "  ", true, true, Route::OnDevice},
      {"blank key, no model: cloud reports the key", Provider::Sarvam, "", true, false, Route::Cloud},
      {"limit reached, no model", Provider::Sarvam, "k", false, false, Route::LimitReached},
      {"limit reached, model present: device", Provider::Sarvam, "k", false, true, Route::OnDevice},
      {"local provider always on the device", Provider::Local, "k", true, false, Route::OnDevice},
      {"local provider, nothing at all", Provider::Local, "", false, false, Route::OnDevice},
  };
  for (const auto& c : cases) {
    // The row with a blank key and no model expects the cloud although no request can succeed
    // there: that route is the one that reports the missing key to the user. Printing the row's
    // name identifies it when a case fails.
    EXPECT_EQ(choose_route(settings_with(c.provider, c.key), c.available, c.present), c.route) << c.name;
  }
}

TEST_F(Dispatch, CloudUsable) {
  EXPECT_FALSE(cloud_usable(settings_with(Provider::Local, "key")));
  EXPECT_TRUE(cloud_usable(settings_with(Provider::Sarvam, key())));
  EXPECT_TRUE(cloud_usable(settings_with(Provider::Sarvam, " ")));  // only to report the key
  // The same blank key gives the opposite answer once a model is installed, because the device can
  // then do the work and there is no missing key to report. The install has to stay below the
  // first three checks.
  install_local();
  EXPECT_FALSE(cloud_usable(settings_with(Provider::Sarvam, " ")));
  reach_usage_limit();
  EXPECT_FALSE(cloud_usable(settings_with(Provider::Sarvam, key())));
}

TEST_F(Dispatch, ProviderBranchesWithTheRealRecognisers) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  // A fixed answer that differs from the model's word "local", so every result below tells by
  // itself which recogniser produced it.
  fake().reset([](const ReceivedRequest&) { return CloudAnswer{200, "{\"transcript\": \"from the cloud\"}"}; });
  std::vector<float> clip(8000, 0.0f);

  // A blank key and no model: the missing-key message, nothing sent.
  auto missing = run(recognize_chunk(client, settings_with(Provider::Sarvam, "  "), clip));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kMissingKeyMessage);
  EXPECT_TRUE(fake().requests().empty());

  // A key within the limits: the cloud.
  auto cloud = run(recognize_chunk(client, settings_with(Provider::Sarvam, key()), clip));
  ASSERT_TRUE(cloud.ok()) << cloud.error().message;
  EXPECT_EQ(*cloud, "from the cloud");
  EXPECT_EQ(usage_entries_for_test().size(), 1u);

  // The limit reached and no model.
  reach_usage_limit();
  // Taken after reach_usage_limit, which adds an entry of its own. The later comparison then shows
  // only what the recognition on the device added, which is nothing.
  const size_t recorded = usage_entries_for_test().size();
  auto limited = run(recognize_chunk(client, settings_with(Provider::Sarvam, key()), clip));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message, kLimitReachedMessage);

  // The limit reached with a model: on the device, nothing recorded.
  install_local();
  auto device = run(recognize_chunk(client, settings_with(Provider::Sarvam, key()), clip));
  ASSERT_TRUE(device.ok()) << device.error().message;
  EXPECT_EQ(*device, "local");
  EXPECT_EQ(usage_entries_for_test().size(), recorded);

  // A blank key with a model: on the device without any message.
  auto blank = run(recognize_chunk(client, settings_with(Provider::Sarvam, ""), clip));
  ASSERT_TRUE(blank.ok()) << blank.error().message;
  EXPECT_EQ(*blank, "local");

  // The local provider ignores key and allowance alike.
  reset_usage_for_test();
  auto local = run(recognize_chunk(client, settings_with(Provider::Local, "key"), clip));
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ(*local, "local");
  // Counts over the whole test: of the six calls only the one with a key, and with usage left,
  // reached the service.
  EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(Dispatch, OnDeviceFailureIsNotSentToTheCloud) {
  // The local provider with no model file: the recogniser's own message.
  auto missing = run(recognize_chunk(client, settings_with(Provider::Local, "key"), std::vector<float>(100)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kModelMissingMessage);
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(Dispatch, AutoModelResolvesToWhatIsPresent) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install_local("base", " base model");
  // "auto" names no model file itself; the text "base model" can only come from the installed
  // model, so the setting was resolved to it.
  auto text = run(recognize_chunk(client, settings_with(Provider::Local, "key", "auto"), std::vector<float>(100)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "base model");
}

TEST_F(Dispatch, PiecesAreJoinedInOrderWhateverTheirCompletionOrder) {
  fake().reset([](const ReceivedRequest& request) {
    int piece = parloo::testing::marker_piece(request.marker);
    // The first piece answers last.
    CloudAnswer answer = numbered(request);
    // Piece 1 answers 600 ms after the others, so joining by completion would put its text last.
    // Piece 2 returns only spaces: it disappears from the text but was answered, which is why four
    // usage entries are still expected.
    answer.delay = std::chrono::milliseconds(piece == 1 ? 600 : 0);
    if (piece == 2) answer.body = "{\"transcript\": \"  \"}";
    return answer;
  });
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(4)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "cloud 1 cloud 3 cloud 4");
  EXPECT_EQ(fake().requests().size(), 4u);
  EXPECT_EQ(usage_entries_for_test().size(), 4u);
}

// A run of failed pieces leaves one note with the first one's reason; the
// text recognised before it is kept.
TEST_F(Dispatch, FirstFailureInPieceOrderWins) {
  fake().reset([](const ReceivedRequest& request) {
    int piece = parloo::testing::marker_piece(request.marker);
    // Piece 2 fails 400 ms later than piece 3, so piece 3's error is known first. The note must
    // still carry the reason of piece 2, the earlier one in the recording.
    if (piece == 2) return CloudAnswer{500, "second failed", std::chrono::milliseconds(400)};
    if (piece == 3) return CloudAnswer{503, "third failed"};
    return numbered(request);
  });
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(3)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  // Pieces 2 and 3 share one note from the start of the first to the end of the last. Piece 2
  // starts at sample 320400, which is 20.025 s and is shown as 0:20; whole seconds are shown,
  // rounded down.
  EXPECT_EQ(*text, "cloud 1 [0:20\u20130:52 not recognised: Sarvam error (500 Internal Server Error): second failed]");

  // Nothing recognised at all: the first failure is the result.
  fake().reset([](const ReceivedRequest& request) {
    if (parloo::testing::marker_piece(request.marker) == 1) {
      return CloudAnswer{500, "first failed", std::chrono::milliseconds(400)};
    }
    return CloudAnswer{503, "later failed"};
  });
  auto none = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(3)));
  // With no text at all there is nothing to attach a note to, so the call itself fails. Again the
  // slower error of piece 1 wins over the faster ones after it.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Sarvam error (500 Internal Server Error): first failed");
}

TEST_F(Dispatch, SecondOfThreeFailingKeepsTheFirstAndThird) {
  fake().reset([](const ReceivedRequest& request) {
    if (parloo::testing::marker_piece(request.marker) == 2) return CloudAnswer{429, "busy"};
    return numbered(request);
  });
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(3)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  // The note closes at the end of the failed piece, sample 640800 or 40.05 s, and the text resumes
  // behind it. One failure between two successes neither stops the recording nor costs the third
  // piece.
  EXPECT_EQ(*text, "cloud 1 [0:20\u20130:40 not recognised: Sarvam error (429 Too Many Requests): busy] cloud 3");
  EXPECT_EQ(usage_entries_for_test().size(), 2u) << "only answered pieces are counted";
}

// 50 s left: six pieces would go out at once, each passing a check of the
// recorded usage alone. The promised seconds count too, so two pieces go,
// the window is not passed, and their text is kept with a note.
TEST_F(Dispatch, LimitReachedMidRecordingKeepsTheTextAndIsNeverPassed) {
  // Each full piece is 320400 samples, 20.025 s. Two promise 40.05 s and fit into the 50 s left; a
  // third would make 60.075 s and is held back.
  record_usage(kUsageWindowLimit - 50.0);
  fake().reset([](const ReceivedRequest& request) {
    CloudAnswer answer = numbered(request);
    // The delay keeps the first two pieces unanswered while the next ones are considered, so their
    // seconds are only promised and not yet recorded. Without it the case could pass on recorded
    // usage alone.
    answer.delay = std::chrono::milliseconds(200);
    return answer;
  });
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(10)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  // All eight pieces that were held back end up in a single note, running from the start of piece
  // 3 to the end of the recording.
  EXPECT_EQ(*text, "cloud 1 cloud 2 [0:40\u20133:12 not recognised: " + std::string(kLimitReachedMessage) + "]");
  EXPECT_EQ(fake().requests().size(), 2u);
  EXPECT_LE(usage_status().window_used_secs, kUsageWindowLimit);
  // Every promise has to be settled when its piece ends. One left behind would keep shrinking the
  // allowance for later recordings.
  EXPECT_EQ(reserved_usage_for_test(), 0.0);
}

// With a model on the device, what the cloud could not do is done there:
// the pieces past the limit, and a piece the service failed.
TEST_F(Dispatch, WithAModelTheRestIsRecognisedOnTheDevice) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install_local("base", " local");
  fake().reset([](const ReceivedRequest& request) {
    if (parloo::testing::marker_piece(request.marker) == 2) return CloudAnswer{500, "down"};
    return numbered(request);
  });
  auto failed = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(3)));
  ASSERT_TRUE(failed.ok()) << failed.error().message;
  // The word of the model stands exactly where the failed piece was, with no note, because the
  // stretch was recognised after all.
  EXPECT_EQ(*failed, "cloud 1 local cloud 3");

  fake().reset(numbered);
  // The first half of the test has already recorded seconds for pieces 1 and 3, so they are
  // subtracted to leave exactly 50 s again. That admits two pieces of 20.025 s; pieces 3 and 4 go
  // to the device.
  record_usage(kUsageWindowLimit - 50.0 - usage_status().window_used_secs);
  auto limited = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(4)));
  ASSERT_TRUE(limited.ok()) << limited.error().message;
  EXPECT_EQ(*limited, "cloud 1 cloud 2 local local");
  EXPECT_LE(usage_status().window_used_secs, kUsageWindowLimit);
}

// The rest of a live dictation: the utterances already recognised keep their
// text and are not sent again; only the stretch between them is recognised,
// through the cloud, the device when the limit is reached, or a note.
TEST_F(Dispatch, TheRestOfARecordingKeepsTheKnownTextsAndRecognisesOnlyTheRest) {
  const auto recording = parloo::testing::marked_recording(3);
  // 320400, the length of every marked piece but the last. The known pieces and the rest built
  // from it cover the recording without gap or overlap, as recognize_rest is given them here.
  const size_t cut = kSearchStart + kCutOffset;
  const std::vector<RecognisedPiece> known = {{{0, cut}, "live 1"}, {{2 * cut, recording.size()}, "live 3"}};
  const std::vector<Piece> rest = {{cut, 2 * cut}};
  struct Case {
    const char* name;
    bool limit_reached;
    bool model;
    std::string text;
    size_t requests;
  };
  // The row with the model comes last on purpose: once installed, it stays in the models directory
  // for the remaining rows and would turn the expected note into recognised text.
  const Case cases[] = {
      {"through the cloud", false, false, "live 1 cloud 2 live 3", 1},
      {"limit reached, no model", true, false,
       "live 1 [0:20\u20130:40 not recognised: " + std::string(kLimitReachedMessage) + "] live 3", 0},
      {"limit reached, a model on the device", true, true, "live 1 local live 3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.model) {
      // The skip sits inside the branch, so the rows that need no inference have already run when
      // it takes effect.
      PARLOO_SKIP_INFERENCE_UNDER_TSAN();
      install_local("base", " local");
    }
    reset_usage_for_test();
    if (c.limit_reached) reach_usage_limit();
    // Resetting the service also clears its list of requests, so each row's count starts from
    // zero.
    fake().reset(numbered);
    auto text = run(recognize_rest(client, settings_with(Provider::Sarvam, key()), recording, known, rest));
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(fake().requests().size(), c.requests);
  }
}

// A service that keeps failing is not waited on for every piece: after six
// failures in a row the pieces not yet sent are noted without being tried.
TEST_F(Dispatch, AServiceThatKeepsFailingIsNotAskedForEveryPiece) {
  fake().reset([](const ReceivedRequest& request) {
    // The one success keeps the result from being a plain error; the failures then end up as a
    // note behind its text.
    if (parloo::testing::marker_piece(request.marker) == 1) return numbered(request);
    return CloudAnswer{503, "down"};
  });
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(16)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "cloud 1 [0:20\u20135:12 not recognised: Sarvam error (503 Service Unavailable): down]");
  // Six pieces go out at first, and each of pieces 1 to 6 lets another one out when it is done,
  // which makes 12. Piece 7 is then the sixth failure in a row, counted from piece 2, and pieces
  // 13 to 16 are never sent. The note covers them together with the failed ones.
  EXPECT_EQ(fake().requests().size(), 12u);
}

TEST_F(Dispatch, ControlCharactersNeverLeaveTheRecognisers) {
  fake().reset([](const ReceivedRequest&) {
    // The raw string keeps the escapes as JSON text, so they become real characters only in the
    // recogniser's parser. NUL, ESC, DEL, carriage return and the C1 characters must go, while
    // line feed and tab stay. The "[31m" is ordinary text once its ESC is gone.
    return CloudAnswer{200, R"({"transcript": "Hello\u0000 \u001b[31mworld\u009b\u007f\r\n\tend\u0085"})"};
  });
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), std::vector<float>(8000, 0.0f)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "Hello [31mworld\n\tend");
  // The same answer goes through the single-chunk entry point, since recognize and recognize_chunk
  // both hand text to callers directly.
  auto chunk = run(recognize_chunk(client, settings_with(Provider::Sarvam, key()), std::vector<float>(8000, 0.0f)));
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  EXPECT_EQ(*chunk, "Hello [31mworld\n\tend");
}

TEST_F(Dispatch, AtMostSixPiecesInFlight) {
  fake().reset(numbered);
  // Answers are held back until six requests are open together. Without this, quick answers could
  // finish before the sixth piece is sent and the measured maximum would depend on timing. Ten
  // pieces leave more than six to send, so a missing cap would show as a higher number.
  fake().hold_until_in_flight(6);
  auto text = run(recognize(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(10)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text,
            "cloud 1 cloud 2 cloud 3 cloud 4 cloud 5 cloud 6 cloud 7 cloud 8 cloud 9 cloud 10");
  EXPECT_EQ(fake().max_in_flight(), 6);
}

TEST_F(Dispatch, LongRecordingOnTheDevice) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install_local("base", " piece");
  auto text = run(recognize(client, settings_with(Provider::Local, ""), parloo::testing::marked_recording(3)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "piece piece piece");
}

TEST_F(Dispatch, AMinuteOnTheDeviceHoldsOneWhisperStateAtATime) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  install_local("base", " piece");
  // Two full pieces of 320400 samples and a last one of 319200 add up to 960000, exactly 60 s at
  // 16 kHz. The last is below the longest piece, so it is not cut again.
  const auto recording = parloo::testing::marked_recording(3, 319200);  // 60 s
  ASSERT_EQ(recording.size(), 60u * 16000u);
  // The peak is kept across tests, so it is cleared first; the check that no state is live makes
  // sure the later peak of 1 comes from this recording alone.
  reset_whisper_state_peak();
  ASSERT_EQ(whisper_state_count().live, 0);
  auto text = run(recognize(client, settings_with(Provider::Local, ""), recording));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "piece piece piece");
  // The pieces in flight wait for the inference lock without a state.
  EXPECT_EQ(whisper_state_count().peak, 1);
  EXPECT_EQ(whisper_state_count().live, 0);
}

TEST_F(Dispatch, WarmUpOpensTheConnectionTheRequestReuses) {
  fake().reset(numbered);
  auto warm = warm_up(client);
  ASSERT_TRUE(warm.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(fake().heads(), 1);
  // The same client has to serve both calls, because an open connection can only be reused by the
  // client that holds it. The recording is a single piece, so one request is all that could open a
  // second connection.
  auto text = run(recognize_chunk(client, settings_with(Provider::Sarvam, key()), parloo::testing::marked_recording(1)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(fake().connections().size(), 1u) << "the request should reuse the warm connection";
}

TEST_F(Dispatch, WarmUpIgnoresFailures) {
  HttpClient other;
  // Whatever the service answers, the task ends with nothing to report.
  fake().reset();
  auto warm = warm_up(other);
  ASSERT_TRUE(warm.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(warm.take());
}

TEST(Text, ControlCharactersAreDropped) {
  // The NUL case needs an explicit length, as a plain literal would end at "a". U+0080 to U+009F
  // are the bytes C2 80 to C2 9F in UTF-8, and the no-break space is C2 A0: it shares the lead
  // byte but must be kept, so the second byte has to be checked too.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "ab"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"line\r\nnext\ttab", "line\nnext\ttab"},
      {"del\x7f", "del"},
      {"c1 \u0080\u009b\u009f end", "c1  end"},
      {"kept \u00a0\u00e9\u20ac\u00a0", "kept \u00a0\u00e9\u20ac\u00a0"},
      {"\xc2", "\xc2"},  // a lone lead byte is not a C1 character
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_control_characters(in), out) << in;
}

TEST(Text, WhiteSpaceTrimAndLossyDecoding) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  // Trimming covers Unicode spaces of two and three bytes, here the no-break, em and ideographic
  // space, and removes them as whole characters.
  EXPECT_EQ(trim_white_space("\u00a0\u2003text\u3000"), "text");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The invalid byte becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A sequence cut off after two of its three bytes gives one replacement character, not one per
  // byte.
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");
  // The limit counts code points, not bytes: two of them are three bytes here, and the accented
  // letter is not torn apart.
  EXPECT_EQ(first_scalars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(first_scalars("hi", 10), "hi");
}

TEST(Wav, ReadsPcmAndFloatFiles) {
  // Builds everything up to the sample data, little-endian as WAV requires, with an extra chunk
  // before "fmt " so the reader has to walk the chunks instead of relying on fixed offsets.
  auto header = [](uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data_bytes) {
    std::string out = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
    auto u16 = [&](uint16_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>(v >> 8); };
    // The 10 extra bytes are the LIST chunk: 8 for its id and size, 1 of content and 1 of padding.
    // Its own size field says 1, so a reader that forgets the padding byte would look for "fmt "
    // one byte too early.
    u32(36 + data_bytes + 10);
    out += "WAVE";
    out += "LIST";  // a chunk to skip, with odd size and padding
    u32(1);
    out += "x";
    out += '\0';
    out += "fmt ";
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * channels * bits / 8);
    u16(static_cast<uint16_t>(channels * bits / 8));
    u16(bits);
    out += "data";
    u32(data_bytes);
    return out;
  };
  // Eight bytes are two stereo frames of 16-bit samples. The values are scaled by 32768, so 16384
  // reads as 0.5 and -16384 as -0.5, and the channels stay interleaved.
  std::string pcm = header(1, 2, 44100, 16, 8);
  for (int16_t v : {int16_t(16384), int16_t(-16384), int16_t(0), int16_t(32767)}) {
    pcm += static_cast<char>(v & 0xff);
    pcm += static_cast<char>((v >> 8) & 0xff);
  }
  auto audio = decode_wav(pcm);
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio->sample_rate, 44100u);
  EXPECT_EQ(audio->channels, 2u);
  ASSERT_EQ(audio->interleaved.size(), 4u);
  EXPECT_FLOAT_EQ(audio->interleaved[0], 0.5f);
  EXPECT_FLOAT_EQ(audio->interleaved[1], -0.5f);

  // Format 3 is IEEE float. The value -1.5 lies outside the usual range and must come through
  // unchanged, so the reader does not clamp.
  std::string floats = header(3, 1, 48000, 32, 8);
  for (float v : {0.25f, -1.5f}) floats.append(reinterpret_cast<const char*>(&v), 4);
  audio = decode_wav(floats);
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio->interleaved, (std::vector<float>{0.25f, -1.5f}));

  EXPECT_FALSE(decode_wav("hello").ok());
  EXPECT_FALSE(decode_wav(header(1, 1, 8000, 8, 0)).ok());  // 8-bit PCM is not supported
  auto missing = read_wav_file("/nonexistent/file.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("/nonexistent/file.wav"), std::string::npos);
}

namespace {

// Writes the plain 44-byte header followed by the samples: float for format 3, 16-bit PCM
// otherwise. The bad-file cases patch fields by offset (channels at 22, rate at 24, data size at
// 40), so the layout must not shift.
std::string wav_bytes(uint16_t format, uint16_t channels, uint32_t rate, const std::vector<float>& interleaved) {
  const uint16_t bits = format == 3 ? 32 : 16;
  const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * bits / 8);
  std::string out;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>(v >> 8); };
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<uint16_t>(channels * bits / 8));
  u16(bits);
  out += "data";
  u32(data_bytes);
  for (float x : interleaved) {
    if (format == 3) {
      out.append(reinterpret_cast<const char*>(&x), 4);
    } else {
      // Samples must lie within -1 to 1; scaling by 32767 maps 1.0 to the largest 16-bit value
      // without overflow, and 0.25 becomes 8191 after truncation. The cast goes through the signed
      // type first because converting a negative float straight to an unsigned integer is
      // undefined.
      u16(static_cast<uint16_t>(static_cast<int16_t>(x * 32767.0f)));
    }
  }
  return out;
}

// "parloo transcribe" in a home of its own.
class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override { FakeSarvam::instance().reset(); }
  void settings(const std::string& json) {
    std::filesystem::create_directories(data());
    parloo::testing::write_file(data() / "settings.json", json);
  }
  // Matches the XDG_DATA_HOME that transcribe passes on, so the command finds the settings and
  // models written here instead of those of the person running the tests.
  std::filesystem::path data() const { return home.path() / "data" / "com.parloo.app"; }
  parloo::testing::ProcessResult transcribe(const std::vector<std::string>& args,
                                            const std::string& sarvam_url = FakeSarvam::instance().url(),
                                            std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {PARLOO_BINARY, "transcribe"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Inserting into a map leaves existing keys alone, so a variable passed by the test wins over
    // these defaults.
    env.insert({{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"PARLOO_SARVAM_URL", sarvam_url}});
    return parloo::testing::run_process(argv, env);
  }
  TempDir home;
};

}  // namespace

TEST_F(TranscribeCommand, StereoPcmOnTheDevice) {
  PARLOO_SKIP_INFERENCE_UNDER_TSAN();
  settings("{\"stt_provider\": \"local\", \"local_model\": \"base\"}");
  parloo::testing::install_model(data() / "models", "base", parloo::testing::kMicroShape, {" from a file", false});
  const auto file = home.path() / "speech.wav";
  // One second of silence in two channels at 44.1 kHz, so the command has to mix down and resample
  // before the model can run.
  parloo::testing::write_file(file, wav_bytes(1, 2, 44100, std::vector<float>(2 * 44100, 0.0f)));
  auto result = transcribe({file.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "from a file\n");
  EXPECT_EQ(result.err, "") << "whisper.cpp and ggml print nothing";
}

TEST_F(TranscribeCommand, FloatFileThroughTheCloudIsResampledTo16kHz) {
  settings("{\"stt_provider\": \"sarvam\", \"sarvam_api_key\": \"key\", \"stt_language\": \"en\"}");
  FakeSarvam::instance().reset([](const ReceivedRequest&) { return CloudAnswer{200, "{\"transcript\": \"heard\"}"}; });
  const auto file = home.path() / "speech.wav";
  parloo::testing::write_file(file, wav_bytes(3, 1, 8000, std::vector<float>(8000, 0.25f)));
  auto result = transcribe({file.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "heard\n");
  auto requests = FakeSarvam::instance().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The first part of the request body is the audio, itself a WAV file, so the reader under test
  // can unpack what was sent.
  auto sent = decode_wav(requests[0].parts.at(0).content);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->sample_rate, 16000u);
  // One second stays one second: 8000 samples at 8 kHz become 16000. The last sample of the
  // constant signal is checked too, since a resampler that runs out of input would fade there; the
  // tolerance leaves room for rounding.
  EXPECT_EQ(sent->interleaved.size(), 16000u);
  EXPECT_NEAR(sent->interleaved.back(), 0.25f, 1e-3);
}

// The HTTP library is opened when the first request needs it; one that
// cannot be loaded fails that request with its reason, and nothing is sent.
TEST_F(TranscribeCommand, PrintsNoControlCharacters) {
  settings("{\"stt_provider\": \"sarvam\", \"sarvam_api_key\": \"key\", \"stt_language\": \"en\"}");
  FakeSarvam::instance().reset([](const ReceivedRequest&) {
    // ESC ] 0; up to BEL is the sequence that sets a terminal's title. With both control
    // characters removed, a terminal prints the rest as text instead of obeying it.
    return CloudAnswer{200, R"({"transcript": "rm -rf\u0000 \u001b]0;title\u0007ok"})"};
  });
  const auto file = home.path() / "speech.wav";
  parloo::testing::write_file(file, wav_bytes(1, 1, 16000, std::vector<float>(16000, 0.25f)));
  auto result = transcribe({file.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "rm -rf ]0;titleok\n");
}

TEST_F(TranscribeCommand, AnHttpLibraryThatCannotBeLoadedIsAClearError) {
  settings("{\"stt_provider\": \"sarvam\", \"sarvam_api_key\": \"key\", \"stt_language\": \"en\"}");
  const auto file = home.path() / "speech.wav";
  parloo::testing::write_file(file, wav_bytes(1, 1, 16000, std::vector<float>(16000, 0.25f)));
  const auto libraries = home.path() / "lib";
  std::filesystem::create_directories(libraries);
  // The loader searches LD_LIBRARY_PATH before the system directories, so it meets this text file
  // under the library's name and fails on it even where a working copy is installed.
  parloo::testing::write_file(libraries / "libcurl.so.4", "not a library");
  auto result = transcribe({file.string()}, FakeSarvam::instance().url(), {{"LD_LIBRARY_PATH", libraries.string()}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("the HTTP library libcurl.so.4 could not be loaded: "), std::string::npos) << result.err;
  EXPECT_TRUE(FakeSarvam::instance().requests().empty());
}

TEST_F(TranscribeCommand, UnreadableFilesAndUsage) {
  auto missing = transcribe({(home.path() / "missing.wav").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("missing.wav"), std::string::npos) << missing.err;

  parloo::testing::write_file(home.path() / "text.wav", "not audio at all");
  auto not_wav = transcribe({(home.path() / "text.wav").string()});
  EXPECT_EQ(not_wav.exit_code, 1);
  EXPECT_NE(not_wav.err.find("not a WAV file"), std::string::npos) << not_wav.err;

  // A wrong number of arguments exits with 2, a file or recognition problem with 1, so scripts can
  // tell them apart. The two names need not exist, because the count is checked first.
  EXPECT_EQ(transcribe({}).exit_code, 2);
  EXPECT_EQ(transcribe({"a.wav", "b.wav"}).exit_code, 2);
  EXPECT_TRUE(FakeSarvam::instance().requests().empty());
}

TEST_F(TranscribeCommand, RecognitionErrorsExitWithOne) {
  // With an empty key and no model in this home, the provider rule picks the cloud route, which
  // reports the missing key. The message must be the whole of the error output.
  settings("{\"stt_provider\": \"sarvam\", \"sarvam_api_key\": \"\"}");
  const auto file = home.path() / "speech.wav";
  parloo::testing::write_file(file, wav_bytes(1, 1, 16000, std::vector<float>(1600, 0.0f)));
  auto result = transcribe({file.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, std::string(kMissingKeyMessage) + "\n");
}

// Files the reader must refuse with a clear error (exit 1), never by
// running out of memory or waiting forever.
TEST_F(TranscribeCommand, BadWavFilesAreClearErrors) {
  // With a key in place, a file that was wrongly accepted would travel on to the fake service and
  // show up in the request list checked at the end.
  settings("{\"stt_provider\": \"sarvam\", \"sarvam_api_key\": \"key\"}");
  const std::string good = wav_bytes(1, 1, 16000, std::vector<float>(1600, 0.1f));
  auto with_u16 = [&](size_t at, uint16_t v) {
    std::string b = good;
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
    return b;
  };
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  const auto dir = home.path() / "files";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    const char* error;
  };
  // Returns a function that writes the file only when its row runs. The bytes are captured by
  // value because the parameter is gone by then, while dir is captured by reference and outlives
  // the table.
  auto file = [&](const char* name, std::string bytes) {
    return [&dir, name, bytes] {
      parloo::testing::write_file(dir / name, bytes);
      return dir / name;
    };
  };
  // The huge size declares almost 2 GiB in a file of 3244 bytes and must be reported as cut short,
  // so it has to be compared with the bytes really there before memory is reserved for it.
  const Case cases[] = {
      {"rate 1 Hz", file("1hz.wav", with_u32(24, 1)), "unsupported WAV sample rate 1 Hz"},
      {"rate 0 Hz", file("0hz.wav", with_u32(24, 0)), "unsupported WAV sample rate 0 Hz"},
      {"rate 400 kHz", file("400khz.wav", with_u32(24, 400000)), "unsupported WAV sample rate 400000 Hz"},
      {"no channels", file("0ch.wav", with_u16(22, 0)), "unsupported WAV channel count 0"},
      {"many channels", file("9ch.wav", with_u16(22, 9)), "unsupported WAV channel count 9"},
      {"data cut short", file("short.wav", good.substr(0, good.size() - 100)), "the WAV data is cut short"},
      {"huge declared data", file("huge.wav", with_u32(40, 0x7ffffff0)), "the WAV data is cut short"},
      {"/dev/zero through a link",
       [&] {
         // This device never ends, so reading until the end of the file would not return. The link
         // shows that the type is taken from the target.
         std::filesystem::create_symlink("/dev/zero", dir / "zero.wav");
         return dir / "zero.wav";
       },
       "not a regular file"},
      {"FIFO",
       [&] {
         ::mkfifo((dir / "fifo.wav").c_str(), 0600);
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so
         // the file type has to be dealt with without a blocking open.
         return dir / "fifo.wav";
       },
       "not a regular file"},
      {"directory",
       [&] {
         std::filesystem::create_directories(dir / "folder.wav");
         return dir / "folder.wav";
       },
       "not a regular file"},
      {"larger than 256 MiB",
       [&] {
         // Sparse: no disk space used.
         parloo::testing::write_file(dir / "big.wav", good);
         // One byte over the limit, behind a valid header, so only the size of the file can be the
         // reason for refusing it.
         std::filesystem::resize_file(dir / "big.wav", kMaxWavBytes + 1);
         return dir / "big.wav";
       },
       "larger than 256 MiB"},
      {"longer than an hour at 1 kHz",
       [&] {
         std::string b = wav_bytes(1, 1, 1000, {});
         // 3601 seconds of 16-bit mono at 1 kHz are 7202000 bytes, far below the size limit, so
         // only the check of the duration can catch it. The data size is patched to match the
         // zeros appended, or the file would count as cut short.
         const uint32_t data = 2 * 1000 * 3601;
         for (int i = 0; i < 4; ++i) b[40 + i] = static_cast<char>((data >> (8 * i)) & 0xff);
         b.resize(b.size() + data);
         parloo::testing::write_file(dir / "long.wav", b);
         return dir / "long.wav";
       },
       "longer than 60 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.make();
    auto result = transcribe({path.string()});
    EXPECT_EQ(result.exit_code, 1);
    // rfind with position 0 tests for a prefix: the message must begin with the program name and
    // the full path. The reason is searched for separately, so text around it may differ.
    EXPECT_EQ(result.err.rfind("parloo: Could not read " + path.string() + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  EXPECT_TRUE(FakeSarvam::instance().requests().empty());
}

TEST_F(TranscribeCommand, ARefusedServiceOverrideIsAnErrorNotTheRealService) {
  settings("{\"stt_provider\": \"sarvam\", \"sarvam_api_key\": \"key\"}");
  const auto file = home.path() / "speech.wav";
  parloo::testing::write_file(file, wav_bytes(1, 1, 16000, std::vector<float>(1600, 0.1f)));
  // Refused before any connection: example.com is never contacted.
  auto result = transcribe({file.string()}, "http://example.com");
  EXPECT_EQ(result.exit_code, 1);
  // The full message is compared, and a valid key and file leave the address as the only thing to
  // object to. Falling back to the real service would send the audio somewhere the caller did not
  // choose.
  EXPECT_EQ(result.err,
            "PARLOO_SARVAM_URL is refused: it must be an http address on this machine (127.0.0.0/8, "
            "localhost or [::1]); unset it to use the real service\n");
  EXPECT_EQ(result.out, "");
}
