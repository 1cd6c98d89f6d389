// Test recording and microphone probe over a scripted capture, with a real
// whisper.cpp model made for the test.
#include <gtest/gtest.h>

#include "app/start_up.h"
#include "recognition/local_stt.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"
#include "app/recording.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;

namespace {

// A capture that hands the sink fixed chunks as soon as it starts.
struct ScriptedMicrophone {
  // Each inner vector becomes one sink call, so a test controls how the audio is split as well as
  // how much there is.
  std::vector<std::vector<float>> chunks;
  int starts = 0;
  int stops = 0;
  // When set, the starter fails with this text before it counts a start or calls the sink.
  std::optional<std::string> failure;

  CaptureStarter starter() {
    // The starter and the stop function both hold a bare pointer to this object, so it has to
    // outlive the capture.
    return [this](ChunkSink sink) -> Result<RunningCapture> {
      if (failure) return make_error(*failure);
      ++starts;
      // The chunks go out on the caller's thread before the handle exists, so the tests need no
      // waiting.
      for (const auto& chunk : chunks) sink(chunk);
      RunningCapture capture;
      capture.level = std::make_shared<std::atomic<float>>(0.0f);
      capture.stop = [this] { ++stops; };
      return capture;
    };
  }
};

class Recording : public ::testing::Test {
 protected:
  void SetUp() override { loaded = load_app_state(dir.path()); }
  // Runs before the members are destroyed, so the temporary directory is still there. Neither call
  // takes an object: what they reset lies outside the fixture and could carry over to the next
  // test.
  void TearDown() override {
    unload();
    reset_models_dir_for_test();
  }
  // Declared before the loaded state so that it is destroyed after it.
  TempDir dir;
  LoadedApp loaded;
};

}  // namespace

TEST_F(Recording, StartTwiceKeepsTheFirstAndStopTwiceFails) {
  ScriptedMicrophone mic;
  // (8000 + 4000) / 16000 Hz = 0.75 seconds, which a double holds exactly, so the check on
  // audio_secs can use equality.
  mic.chunks = {std::vector<float>(8000, 0.1f), std::vector<float>(4000, 0.1f)};
  ASSERT_TRUE(start_test_recording(*loaded.state, mic.starter()).ok());
  // The second start reports success without running the starter, which would have raised starts
  // to 2.
  ASSERT_TRUE(start_test_recording(*loaded.state, mic.starter()).ok());
  EXPECT_EQ(mic.starts, 1);

  // The model is installed with the recording already under way: starting does not need one,
  // stopping does.
  parloo::testing::install_model(dir.path() / "models", "tiny", parloo::testing::kMicroShape);
  auto result = stop_test_recording(*loaded.state, std::string("tiny"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(mic.stops, 1);
  auto json = Json::parse(*result);
  EXPECT_EQ(json["text"], "hello");
  EXPECT_EQ(json["audio_secs"], 0.75);
  EXPECT_TRUE(json["transcribe_ms"].is_number_unsigned());
  // Parsed JSON does not show key order or spacing, so the raw text is checked too, up to the one
  // value that varies between runs.
  EXPECT_EQ(result->rfind("{\"text\":\"hello\",\"audio_secs\":0.75,\"transcribe_ms\":", 0), 0u);

  auto again = stop_test_recording(*loaded.state, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Not recording");
}

TEST_F(Recording, ModelChoiceAndItsErrors) {
  ScriptedMicrophone mic;
  mic.chunks = {std::vector<float>(16000, 0.1f)};

  // A model that is not downloaded: the recording is gone.
  ASSERT_TRUE(start_test_recording(*loaded.state, mic.starter()).ok());
  auto missing = stop_test_recording(*loaded.state, std::string("small"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Download this model first");
  // The failed stop has already used up the recording.
  EXPECT_EQ(stop_test_recording(*loaded.state, std::nullopt).error().message, "Not recording");

  // "" is no model: the settings decide (local with the tiny model here), and
  // the dictionary rules apply to the result.
  parloo::testing::install_model(dir.path() / "models", "tiny", parloo::testing::kMicroShape);
  auto saved = loaded.state->save_settings_file(
      Json::parse(R"({"stt_provider":"local","local_model":"tiny","replacements":[["hello","Hi!"]]})"));
  ASSERT_TRUE(saved.ok());
  loaded.state->replace_settings(*saved);
  ASSERT_TRUE(start_test_recording(*loaded.state, mic.starter()).ok());
  auto result = stop_test_recording(*loaded.state, std::string(""));
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The test model yields "hello", as in the test above, and the replacement rule turns it into
  // "Hi!".
  EXPECT_EQ(Json::parse(*result)["text"], "Hi!");
  EXPECT_EQ(Json::parse(*result)["audio_secs"], 1.0);
}

TEST_F(Recording, CaptureFailureLeavesTheSlotEmpty) {
  ScriptedMicrophone mic;
  mic.failure = "Microphone error: no microphone found";
  auto started = start_test_recording(*loaded.state, mic.starter());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Microphone error: no microphone found");
  EXPECT_EQ(stop_test_recording(*loaded.state, std::nullopt).error().message, "Not recording");
  auto probe = probe_microphone(mic.starter());
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message, "Microphone error: no microphone found");
}

TEST_F(Recording, ProbeHearsAnyNonZeroSample) {
  struct Case {
    std::vector<float> chunk;
    bool heard;
  };
  // The tiny negative sample shows that there is no loudness threshold and that sign does not
  // matter. An empty chunk counts as silence, not as an error.
  const Case cases[] = {
      {std::vector<float>(1600, 0.0f), false},
      {{0.0f, 0.0f, -1e-7f, 0.0f}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    ScriptedMicrophone mic;
    mic.chunks = {c.chunk};
    auto heard = probe_microphone(mic.starter());
    ASSERT_TRUE(heard.ok());
    EXPECT_EQ(*heard, c.heard);
    // The probe closes the capture once whether or not it heard something.
    EXPECT_EQ(mic.stops, 1);
  }
}
