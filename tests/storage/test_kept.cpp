// Failed dictations kept with their audio: the store on disk and in memory,
// its bound, its file form, and the retry through a loopback cloud service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "storage/app_state.h"
#include "app/commands.h"
#include "app/start_up.h"
#include "storage/kept.h"
#include "support.h"
#include "test_stt_support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::CloudAnswer;
using parloo::testing::FakeSarvam;
using parloo::testing::ReceivedRequest;
using parloo::testing::TempDir;
using parloo::testing::read_file;
using parloo::testing::write_file;

namespace {

namespace fs = std::filesystem;

// The first sample acts as a marker that tells one recording from another. The count must be at
// least 1, because samples[0] is written unchecked.
std::vector<float> tone(size_t count, float first) {
  std::vector<float> samples(count, 0.25f);
  samples[0] = first;
  return samples;
}

// The 1.5 seconds are fixed and do not follow the length of the tone a test stores beside the
// record.
KeptDictation failure(uint64_t at, std::string error = "Could not reach the service") {
  KeptDictation k;
  k.at = at;
  k.audio_secs = 1.5f;
  k.app = "NotesApp";
  k.error = std::move(error);
  return k;
}

size_t wav_files(const fs::path& dir) {
  size_t count = 0;
  std::error_code ec;
  // With the error code, a directory that does not exist gives an empty range instead of an
  // exception, so the count is 0.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".wav") ++count;
  }
  return count;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits, leaving the permission bits to compare with values such as
  // 0600.
  return info.st_mode & 0777;
}

}  // namespace

TEST(Kept, KeptOnDiskAsOwnerOnlyWavAndIndexAndReadBackAfterARestart) {
  TempDir temp;
  const fs::path dir = temp.path() / "recordings";
  {
    // The inner scope destroys the first store, so everything the second one reports below must
    // have come from the disk.
    KeptStore store(dir);
    auto kept = store.keep(failure(1000), tone(24000, 0.5f), /*in_memory=*/false);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->at, 1000u);
  }
  // The directory is closed to group and others as well as the files, so even the names of
  // recordings cannot be listed by them.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "failed.json"), 0600u);
  EXPECT_EQ(mode_of(kept_audio_path(dir, 1000)), 0600u);
  // The index names no audio file. The path is derived from the time through kept_audio_path,
  // which is why the time has to be unique within a store.
  EXPECT_EQ(read_file(dir / "failed.json"),
            R"([{"at":1000,"audio_secs":1.5,"app":"NotesApp","error":"Could not reach the service"}])");

  KeptStore again(dir);  // a new process
  ASSERT_EQ(again.list(), std::vector<KeptDictation>{failure(1000)});
  auto samples = again.samples(1000);
  ASSERT_TRUE(samples) << samples.error().message;
  ASSERT_EQ(samples->size(), 24000u);
  // Samples are stored as 16-bit values, so a sample may come back off by up to one step of
  // 1/32768.
  EXPECT_NEAR((*samples)[0], 0.5f, 1.0f / 32768);
  EXPECT_NEAR((*samples)[1], 0.25f, 1.0f / 32768);

  ASSERT_TRUE(again.remove(1000));
  EXPECT_FALSE(fs::exists(kept_audio_path(dir, 1000)));
  // Removing the last record leaves an empty list in the index rather than deleting the file.
  EXPECT_EQ(read_file(dir / "failed.json"), "[]");
  // Once a record is gone, removing it and asking for its samples answer with the same message.
  EXPECT_EQ(again.remove(1000).error().message, kKeptGoneMessage);
  EXPECT_EQ(again.samples(1000).error().message, kKeptGoneMessage);
}

TEST(Kept, AtMostTwentyTheOldestDroppedWithOneLineEach) {
  TempDir temp;
  const fs::path dir = temp.path() / "recordings";
  KeptStore store(dir);
  // Fills the store exactly to its cap with times from 100 upwards, so that each of the next two
  // saves has to push one record out.
  for (uint64_t i = 0; i < kKeptCap; ++i) ASSERT_TRUE(store.keep(failure(100 + i), tone(1600, 0.1f), false));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.keep(failure(500), tone(1600, 0.1f), false));
  ASSERT_TRUE(store.keep(failure(501), tone(1600, 0.1f), false));
  std::string log = ::testing::internal::GetCapturedStderr();
  // One line per dropped record and nothing else on stderr: two drops give two newlines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("[kept] dropped the oldest kept dictation"), std::string::npos) << log;

  auto list = store.list();
  ASSERT_EQ(list.size(), kKeptCap);
  // Saving 500 dropped 100 and saving 501 dropped 101, which leaves 102 as the oldest.
  EXPECT_EQ(list.front().at, 102u);
  EXPECT_EQ(list.back().at, 501u);
  // The number of audio files has to match the list, otherwise dropped records would leave their
  // audio behind.
  EXPECT_EQ(wav_files(dir), kKeptCap);
  EXPECT_FALSE(fs::exists(kept_audio_path(dir, 100)));
  EXPECT_FALSE(fs::exists(kept_audio_path(dir, 101)));
}

TEST(Kept, InMemoryOnlyWritesNothingAndIsGoneWithTheProcess) {
  TempDir temp;
  const fs::path dir = temp.path() / "recordings";
  {
    KeptStore store(dir);
    ASSERT_TRUE(store.keep(failure(7), tone(3200, 0.75f), /*in_memory=*/true));
    ASSERT_EQ(store.list().size(), 1u);
    auto samples = store.samples(7);
    ASSERT_TRUE(samples);
    EXPECT_EQ((*samples)[0], 0.75f);  // exactly as recorded: never encoded
    // The directory itself must not appear either, so neither the constructor nor an in-memory
    // keep may create it.
    EXPECT_FALSE(fs::exists(dir)) << "nothing may reach the disk";
    ASSERT_TRUE(store.remove(7));
    EXPECT_TRUE(store.list().empty());
    // This record is left in place when the scope ends, to show that destroying the store does not
    // write it out.
    ASSERT_TRUE(store.keep(failure(8), tone(3200, 0.75f), true));
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(KeptStore(dir).list().empty());
}

TEST(Kept, SameMillisecondTwiceStaysTwoRecords) {
  TempDir temp;
  KeptStore store(temp.path() / "recordings");
  ASSERT_EQ(store.keep(failure(42), tone(1600, 0.1f), false)->at, 42u);
  // The time is the record's key, so a taken one moves on to the next free millisecond and keep
  // returns the time really used. Callers must go on with that value, not the one they passed.
  ASSERT_EQ(store.keep(failure(42), tone(1600, 0.2f), false)->at, 43u);
  // Records in memory and on disk share one set of times: 42 and 43 are taken by files, so this
  // one becomes 44.
  ASSERT_EQ(store.keep(failure(42), tone(1600, 0.3f), true)->at, 44u);
  EXPECT_EQ(store.list().size(), 3u);
  // The second recording is found under its new time with its own marker, so it did not overwrite
  // the first.
  EXPECT_NEAR((*store.samples(43))[0], 0.2f, 1.0f / 32768);
}

TEST(Kept, AudioOfAnInterruptedSaveIsRemovedAndAnUnreadableIndexKeptAside) {
  TempDir temp;
  const fs::path dir = temp.path() / "recordings";
  fs::create_directories(dir);
  // A crash between the audio and the index leaves audio nothing names.
  write_file(kept_audio_path(dir, 9), "RIFF");
  // The name contains .wav but its extension is .txt, so the clean-up of leftover audio must pass
  // it over.
  write_file(dir / "notes.wav.txt", "not ours");
  KeptStore store(dir);
  ASSERT_TRUE(store.keep(failure(10), tone(1600, 0.1f), false));
  // By the time a save has returned, audio without an index entry is gone.
  EXPECT_FALSE(fs::exists(kept_audio_path(dir, 9)));
  EXPECT_TRUE(fs::exists(dir / "notes.wav.txt"));

  // The index is damaged while the store is in use. The list is empty afterwards although record
  // 10 had been kept, so the store reads the index from disk again instead of answering from a
  // copy.
  write_file(dir / "failed.json", "[{\"at\":");
  EXPECT_TRUE(store.list().empty());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.keep(failure(11), tone(1600, 0.1f), false));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kept] kept the unreadable failed.json"), std::string::npos) << log;
  // Only record 11 is listed: the new index starts afresh and takes nothing over from the damaged
  // one.
  EXPECT_EQ(store.list().size(), 1u);
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The end of the name varies, so only its fixed beginning is compared.
    aside |= entry.path().filename().string().starts_with("failed.json.unreadable-");
  }
  EXPECT_TRUE(aside);
}

TEST(Kept, IndexReader) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown keys are accepted. A missing error, a negative time, seconds beyond float range, an
  // object instead of a list and a bare number as a record each fail the whole index.
  const Case cases[] = {
      {"[]", true},
      {R"([{"at":1,"audio_secs":2.5,"app":"","error":"x","extra":1}])", true},
      {R"([{"at":1,"audio_secs":2.5,"app":""}])", false},
      {R"([{"at":-1,"audio_secs":2.5,"app":"","error":"x"}])", false},
      {R"([{"at":1,"audio_secs":1e300,"app":"","error":"x"}])", false},
      {R"({"at":1})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kept_index(c.text).ok(), c.ok) << c.text;
  // Quotes and a line break in the error text must survive escaping on the way out and back.
  std::vector<KeptDictation> list = {failure(1, "say \"hi\"\n"), failure(2)};
  EXPECT_EQ(*parse_kept_index(render_kept_index(list)), list);
}

TEST(Kept, OverlayMessageSaysItWasKept) {
  EXPECT_EQ(kept_error_message("Could not reach the service"),
            "Recording kept for retry: Could not reach the service");
}

// The retry recognises with the settings in effect now, adds a history
// record, pastes nothing and removes the kept copy.
TEST(Kept, RetryThroughTheCloudBecomesAHistoryRecordAndRemovesTheAudio) {
  // The fake service is one shared instance, so each test that uses it sets its answer and
  // accepted key again before any request.
  auto& fake = FakeSarvam::instance();
  const std::string key = "kept-retry-key";
  fake.reset([](const ReceivedRequest&) { return CloudAnswer{200, R"({"transcript": " recovered words "})"}; });
  fake.accept_only_key(key);
  reset_usage_for_test();
  TempDir temp;
  const fs::path data = temp.path() / "com.parloo.app";
  // The settings have to be on disk before load_app_state runs, since that is where the provider
  // and the key come from.
  write_file(data / "settings.json", R"({"stt_provider":"sarvam","sarvam_api_key":")" + key + R"("})");
  LoadedApp loaded = load_app_state(data);
  std::vector<std::string> events;
  int pastes = 0;
  // Counts pastes instead of performing them, so the test can prove that the retry made none.
  loaded.state->platform.paste_text = [&](const std::string&) -> Status {
    ++pastes;
    return {};
  };
  AppHandle app(loaded.state, [&](std::string_view event, std::string_view, const std::string&) {
    events.emplace_back(event);
  });
  // 32000 samples are 2 seconds at 16 kHz, deliberately different from the 1.5 seconds that
  // failure() puts in the record.
  auto kept = loaded.state->kept.keep(failure(1234), tone(32000, 0.5f), false);
  ASSERT_TRUE(kept);

  auto listed = Json::parse(*run_command(app, "list_kept", Json::object()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["at"], 1234u);
  EXPECT_EQ(listed[0]["error"], "Could not reach the service");

  auto answer = run_command(app, "retry_kept", Json{{"at", 1234u}});
  ASSERT_TRUE(answer) << answer.error().message;
  auto result = Json::parse(*answer);
  // The service answered with a space on either side of the words; the result comes back trimmed.
  EXPECT_EQ(result["text"], "recovered words");
  ASSERT_EQ(fake.requests().size(), 1u);
  // Two 16-bit encodings on the way, each truncating.
  EXPECT_NEAR(fake.requests()[0].marker, 0.5f, 3.0f / 32768) << "the kept audio was sent";
  EXPECT_EQ(pastes, 0) << "a retry never pastes by itself";

  auto history = loaded.state->history.snapshot();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "recovered words");
  // The app name is carried over from the failed dictation, not taken from whatever is in front at
  // the time of the retry.
  EXPECT_EQ(history[0].app, "NotesApp");
  EXPECT_EQ(history[0].provider, "sarvam");
  // 2.0 and not 1.5: the length is worked out from the samples that were sent, not copied from the
  // kept record.
  EXPECT_EQ(history[0].audio_secs, 2.0f);
  // Callers can use the time in the answer to find the new history record.
  EXPECT_EQ(history[0].at, result["at"].get<uint64_t>());
  // One retry adds one record and must announce it exactly once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "history-changed"), 1);
  EXPECT_FALSE(fs::exists(kept_audio_path(data / "recordings", 1234)));
  EXPECT_EQ(*run_command(app, "list_kept", Json::object()), "[]");

  // Paste again: the newest text, through the platform's paste.
  EXPECT_EQ(*run_command(app, "paste_last", Json::object()), "null");
  EXPECT_EQ(pastes, 1);
  // Success removed the kept copy, so a second retry of the same time finds nothing and cannot add
  // the dictation twice.
  EXPECT_EQ(run_command(app, "retry_kept", Json{{"at", 1234u}}).error().message, kKeptGoneMessage);
}

TEST(Kept, AFailedRetryKeepsTheRecording) {
  auto& fake = FakeSarvam::instance();
  const std::string key = "kept-failed-retry-key";
  // The service refuses with a 503, so the retry fails after the request was made and not because
  // of a missing key or recording.
  fake.reset([](const ReceivedRequest&) { return CloudAnswer{503, R"({"error":"down"})"}; });
  fake.accept_only_key(key);
  reset_usage_for_test();
  TempDir temp;
  const fs::path data = temp.path() / "com.parloo.app";
  write_file(data / "settings.json", R"({"stt_provider":"sarvam","sarvam_api_key":")" + key + R"("})");
  LoadedApp loaded = load_app_state(data);
  AppHandle app(loaded.state, nullptr);
  ASSERT_TRUE(loaded.state->kept.keep(failure(77), tone(16000, 0.5f), false));
  auto answer = run_command(app, "retry_kept", Json{{"at", 77u}});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().message.empty());
  // A failed retry must lose nothing: the record and its audio stay for another attempt, and the
  // history gains no entry.
  EXPECT_EQ(loaded.state->kept.list().size(), 1u);
  EXPECT_TRUE(fs::exists(kept_audio_path(data / "recordings", 77)));
  EXPECT_TRUE(loaded.state->history.snapshot().empty());
  // Commands with nothing to return answer the JSON text null, which is how success looks here.
  EXPECT_EQ(*run_command(app, "delete_kept", Json{{"at", 77u}}), "null");
  EXPECT_EQ(run_command(app, "delete_kept", Json{{"at", 77u}}).error().message, kKeptGoneMessage);
  EXPECT_FALSE(fs::exists(kept_audio_path(data / "recordings", 77)));
}

// Paste again: the newest text, also one kept out of the file by history
// saving being off; a clear message when there is nothing or no paste.
TEST(Kept, PasteLastTakesTheNewestText) {
  TempDir temp;
  const fs::path data = temp.path() / "com.parloo.app";
  LoadedApp loaded = load_app_state(data);
  AppHandle app(loaded.state, nullptr);
  // The history is empty too, but the missing paste function is reported first.
  EXPECT_EQ(run_command(app, "paste_last", Json::object()).error().message,
            "Parloo is not running: start it, then paste again");
  std::vector<std::string> pasted;
  loaded.state->platform.paste_text = [&](const std::string& text) -> Status {
    pasted.push_back(text);
    return {};
  };
  EXPECT_EQ(run_command(app, "paste_last", Json::object()).error().message,
            "Nothing to paste yet: dictate something first");
  Dictation older;
  older.at = 100;
  older.text = "first";
  ASSERT_TRUE(loaded.state->history.append(older));
  // The newest record has no text. The command must say so rather than fall back to "first", which
  // would paste an older dictation as if it were the latest.
  Dictation unsaved;
  unsaved.at = 200;
  ASSERT_TRUE(loaded.state->history.append(unsaved));
  EXPECT_EQ(run_command(app, "paste_last", Json::object()).error().message,
            "The last dictation's text was not saved (history saving is off)");
  // The text is remembered under time 200, the same as the empty record, and so stands in for the
  // text missing there.
  loaded.state->remember_last_text(200, "second");
  EXPECT_EQ(*run_command(app, "paste_last", Json::object()), "null");
  loaded.state->remember_last_text(50, "stale");  // older than the history's newest
  Dictation newest;
  newest.at = 300;
  newest.text = "third";
  ASSERT_TRUE(loaded.state->history.append(newest));
  EXPECT_EQ(*run_command(app, "paste_last", Json::object()), "null");
  // The text remembered at 50 was never pasted: the history's record at 300 is newer, so its text
  // won.
  EXPECT_EQ(pasted, (std::vector<std::string>{"second", "third"}));
  // An error from the platform's paste reaches the caller with its message unchanged.
  loaded.state->platform.paste_text = [](const std::string&) -> Status { return make_error("no clipboard"); };
  EXPECT_EQ(run_command(app, "paste_last", Json::object()).error().message, "no clipboard");
}

// ---------------------------------------------------------------- audio of recent dictations

TEST(DictationAudio, TheNewestWithinTheCountAndTheSize) {
  TempDir temp;
  const fs::path dir = temp.path() / "recordings";
  // Two more than the count allows, so times 1 and 2 are dropped and 3 becomes the oldest. At 160
  // samples each, the files are tiny and the size bound stays out of play.
  for (uint64_t at = 1; at <= kAudioKeptCount + 2; ++at) ASSERT_TRUE(keep_dictation_audio(dir, at, tone(160, 0.1f)));
  auto list = dictation_audio_list(dir);
  ASSERT_EQ(list.size(), kAudioKeptCount);
  EXPECT_EQ(list.front(), 3u);
  EXPECT_EQ(mode_of(dictation_audio_path(dir, 3)), 0600u);

  // 16 kHz 16-bit: one second is 32044 bytes with its header.
  const fs::path sized = temp.path() / "sized";
  // The count of 50 is never reached; the size decides. Three files take 3 * 32044 = 96132 bytes
  // and fit, while a fourth makes 128176, so the oldest goes.
  const AudioBounds bounds{50, 100000};
  for (uint64_t at = 1; at <= 4; ++at) ASSERT_TRUE(keep_dictation_audio(sized, at, tone(16000, 0.1f), bounds));
  EXPECT_EQ(dictation_audio_list(sized), (std::vector<uint64_t>{2, 3, 4}));
  // One larger than the bound alone still stays: it is the newest.
  ASSERT_TRUE(keep_dictation_audio(sized, 5, tone(64000, 0.1f), bounds));
  // 64000 samples take 128044 bytes, over the bound by themselves, so all the older files go and
  // only the newest remains.
  EXPECT_EQ(dictation_audio_list(sized), (std::vector<uint64_t>{5}));

  remove_dictation_audio(dir, 3);
  EXPECT_EQ(dictation_audio_list(dir).front(), 4u);
  // Without a time, the call removes the audio of every dictation in the directory.
  remove_dictation_audio(dir);
  EXPECT_TRUE(dictation_audio_list(dir).empty());
}

// Re-transcribe answers the new text and changes nothing until the user
// takes it; deleting, clearing and turning the setting off delete audio.
TEST(DictationAudio, ReTranscribeReplaceAndTheWaysAudioIsDeleted) {
  auto& fake = FakeSarvam::instance();
  const std::string key = "audio-retranscribe-key";
  fake.reset([](const ReceivedRequest&) { return CloudAnswer{200, R"({"transcript": "the better words"})"}; });
  fake.accept_only_key(key);
  reset_usage_for_test();
  TempDir temp;
  const fs::path data = temp.path() / "com.parloo.app";
  const std::string settings =
      R"({"stt_provider":"sarvam","sarvam_api_key":")" + key + R"(","keep_audio":true})";
  write_file(data / "settings.json", settings);
  LoadedApp loaded = load_app_state(data);
  ASSERT_TRUE(loaded.state->settings_copy().keep_audio);
  AppHandle app(loaded.state, nullptr);
  const fs::path dir = data / "recordings";
  // A history record and its audio are tied together only by the same time, so both are stored
  // under one value.
  for (uint64_t at : {10, 20, 30}) {
    Dictation d;
    d.at = at;
    d.text = "old words";
    d.words = 2;
    ASSERT_TRUE(loaded.state->history.append(d));
    ASSERT_TRUE(keep_dictation_audio(dir, at, tone(16000, 0.5f)));
  }
  EXPECT_EQ(*run_command(app, "list_audio", Json::object()), "[10,20,30]");
  auto url = run_command(app, "get_audio", Json{{"at", 10u}});
  ASSERT_TRUE(url);
  // The answer is a JSON string, hence the leading quote. Only its start is compared, and the
  // failure message is cut to 40 characters to keep the audio out of the log.
  EXPECT_TRUE(url->starts_with("\"data:audio/wav;base64,UklGR")) << url->substr(0, 40);
  EXPECT_EQ(run_command(app, "get_audio", Json{{"at", 11u}}).error().message, kNoAudioMessage);

  auto again = run_command(app, "retranscribe", Json{{"at", 10u}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(Json::parse(*again)["text"], "the better words");
  // The new text was only returned; the stored record still holds the old one until replace_text
  // is called.
  EXPECT_EQ(loaded.state->history.snapshot()[0].text, "old words");
  EXPECT_FALSE(run_command(app, "retranscribe", Json{{"at", 10u}, {"provider", "elsewhere"}}));
  EXPECT_EQ(run_command(app, "retranscribe", Json{{"at", 11u}}).error().message, kNoAudioMessage);
  ASSERT_EQ(*run_command(app, "replace_text", Json{{"at", 10u}, {"text", "the better words"}}), "null");
  EXPECT_EQ(loaded.state->history.snapshot()[0].text, "the better words");
  // Replacing the text also counts its words again: "the better words" gives 3 where the record
  // held 2.
  EXPECT_EQ(loaded.state->history.snapshot()[0].words, 3u);
  EXPECT_EQ(run_command(app, "replace_text", Json{{"at", 11u}, {"text", "x"}}).error().message,
            "That dictation was already deleted");

  ASSERT_EQ(*run_command(app, "delete_dictation", Json{{"at", 10u}}), "null");
  // Deleting the dictation took its audio along and left that of the other two.
  EXPECT_EQ(dictation_audio_list(dir), (std::vector<uint64_t>{20, 30}));
  // Turning the setting off deletes the audio; the file's form is as before.
  Json off = Json::parse(settings);
  off["keep_audio"] = false;
  ASSERT_EQ(*run_command(app, "save_settings", Json{{"settings", off}}), "null");
  EXPECT_TRUE(dictation_audio_list(dir).empty());
  // When off, the key is left out of the file altogether instead of being written as false.
  EXPECT_EQ(read_file(data / "settings.json").find("keep_audio"), std::string::npos);
  // Clearing the history deletes it too.
  ASSERT_TRUE(keep_dictation_audio(dir, 20, tone(1600, 0.5f)));
  // The audio was put there while the setting is off, so clearing has to delete audio whatever the
  // setting says.
  ASSERT_EQ(*run_command(app, "clear_history", Json::object()), "null");
  EXPECT_TRUE(dictation_audio_list(dir).empty());
}
