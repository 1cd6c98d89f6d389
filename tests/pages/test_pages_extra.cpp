// The Models, Dictation and Insights pages and the first-run guide in the
// real engine against the real back end (see test_pages.cpp): downloads from
// a loopback model repository, keys and the usage meter, a test recording
// from a fed microphone, paging and searching the history, and the whole
// guide with a practice dictation made with the real hotkey.
// Long on purpose: the pages share one desktop, back end and driver.
#include <gtest/gtest.h>

#include <iostream>

#include "core/wav.h"
#include "model_fixtures.h"
#include "recognition/sarvam.h"
#include "test_pages_driver.h"

namespace fs = std::filesystem;
using namespace parloo::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A model repository on loopback serving one file as `served` (any other
// model is missing), slowly enough that its progress can be watched.
class FakeModelRepository {
 public:
  // The body is taken over whole, so one fixture file can be served again and again, also after a
  // cancelled download. The route's lambdas use this object's members through `this`, so the
  // repository has to outlive the server thread, which the destructor sees to. The pause is given
  // per MiB and split over the chunks below.
  FakeModelRepository(std::string body, std::chrono::milliseconds pause_per_mib, std::string served = "tiny")
      : body_(std::move(body)), pause_ms_(pause_per_mib.count()), served_(std::move(served)) {
    server_.Get(R"(/resolve/main/ggml-(.+)\.bin)", [this](const httplib::Request& req, httplib::Response& res) {
      // The captured part of the file name decides the answer: with the default "tiny", a request
      // for ggml-tiny.bin gets the body and one for ggml-base.bin gets 404. The tests use that to
      // make a download fail without breaking the server.
      if (req.matches[1] != served_) {
        res.status = 404;
        return;
      }
      // The size is given up front, so the client knows the total and can turn the bytes received
      // into a percentage. httplib then calls the provider repeatedly, moving `offset` on by what
      // was written, until the whole body is out.
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Chunks of at most 256 KiB are a quarter of a MiB, hence the
                                 // division by 4 in the sleep: 200 ms per MiB is 50 ms after a
                                 // chunk, and 4000 ms is a full second. A shorter last chunk still
                                 // gets the same pause. Writing the body in one piece would leave
                                 // no steps in the progress to watch.
                                 size_t n = std::min<size_t>(length, 256 * 1024);
                                 sink.write(body_.data() + offset, n);
                                 // The pause is read again for each chunk, so a call to pace()
                                 // takes effect at the next one, even within a running download.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_.load()) / 4);
                                 return true;
                               });
    });
    // Binding comes before the thread starts, so the port the system picked is already stored when
    // url() is called. listen_after_bind() blocks until the server is stopped, which is why it
    // gets a thread of its own.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the accept loop, so that the program under test does not ask before the server
    // answers and the destructor does not stop a server that has yet to start.
    wait_until([&] { return server_.is_running(); }, 5s);
  }
  ~FakeModelRepository() {
    // The stop has to come first: it makes listen_after_bind() return, and without it join() would
    // wait for ever. The join in turn must happen before the members go, as destroying a joinable
    // std::thread ends the whole test program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // May be called from the test while a server thread is sending; the atomic makes that sharing
  // well defined. Zero means no pause at all.
  void pace(std::chrono::milliseconds pause_per_mib) { pause_ms_ = pause_per_mib.count(); }

 private:
  std::string body_;
  // Kept as a plain count of milliseconds, written by the test's thread and read by the server's.
  std::atomic<int64_t> pause_ms_;
  std::string served_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Logs what the Tiny card's action area says at each change, because asking from outside could
// miss percentages that stand for a moment. The observer sits on the container, not on the card,
// so it goes on working when the cards inside are redrawn. White space is collapsed to make the
// texts comparable, and `true` is returned so that the caller can assert the script ran to its
// end.
const char* kCardRecorder = R"(
  window.__cards = [];
  const cards = document.getElementById('model-cards');
  new MutationObserver(() => {
    const tiny = cards.querySelector('[data-model=tiny]');
    if (tiny) window.__cards.push(tiny.querySelector('.model-actions').textContent.replace(/\s+/g, ' ').trim());
  }).observe(cards, {subtree: true, childList: true, characterData: true, attributes: true});
  return true;
)";

// The whole life of a local model, in an order the steps depend on: a download that fails, one
// that succeeds, choosing the model, then deleting it. The repository's address goes to the
// program through its environment, so nothing is fetched from the internet.
TEST_F(PagesTest, ModelDownloadUseAndDelete) {
  Json settings = base_settings();
  settings["sarvam_api_key"] = "";
  settings["stt_provider"] = "local";
  write_settings(settings);
  FakeModelRepository repo(read_file(cached_whisper_model(kMicroShape)), 200ms);
  start({{"PARLOO_MODEL_REPO_URL", repo.url()}});

  // Nothing downloaded and the local engine chosen: start-up opens this tab.
  ASSERT_TRUE(driver_->visible("[data-models-panel=local]"));
  EXPECT_EQ(driver_->text("#test-model"), "Download a model first");
  EXPECT_TRUE(driver_->exec("return document.getElementById('test-button').disabled").get<bool>());
  // Installed before the first download click; changes made earlier would not be in the log.
  ASSERT_TRUE(driver_->exec(kCardRecorder).get<bool>());

  // A failed download shows its error and offers the download again.
  driver_->click("[data-download=base]");
  // Base is not what this repository serves, so it answers 404, and the status has to appear in
  // the message the user sees.
  EXPECT_TRUE(error_toast_shown());
  EXPECT_NE(toast_text().find("404"), std::string::npos) << toast_text();
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-download=base]') !== null"));
  // The error has to leave the screen first, so that the next toast can be told apart from it.
  wait_toast_gone();

  driver_->click("[data-download=tiny]");
  EXPECT_TRUE(toast_shown("Model downloaded")) << driver_->exec("return window.__cards").dump();
  Json seen = driver_->exec("return window.__cards");
  // A text counts as movement when it starts with "Downloading… " (rfind with position 0 is a
  // prefix test) and is not exactly the 0% or the 100% one. "Downloading… 37%" would do. A bar
  // that jumps from start to end therefore fails, though the download itself worked.
  bool moved = false;
  for (const auto& text : seen) {
    std::string t = text.get<std::string>();
    if (t.rfind("Downloading… ", 0) == 0 && t != "Downloading… 0%" && t != "Downloading… 100%") moved = true;
  }
  EXPECT_TRUE(moved) << "the progress bar never moved: " << seen.dump();
  // Looked up without waiting: the file has to be in place under its final name by the time the
  // toast announces it.
  EXPECT_TRUE(fs::exists(data_dir() / "models/ggml-tiny.bin"));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-model=tiny] [data-use]') !== null"));
  EXPECT_NE(driver_->text("[data-model=tiny]").find("~75 MB · downloaded"), std::string::npos);
  EXPECT_EQ(driver_->text("#test-model"), "Whisper Tiny");

  driver_->click("[data-use=tiny]");
  // Using a model sets two things at once, the model and the local engine, so both are checked in
  // the same reading of the file. The status card below turns ready although there is still no
  // cloud key.
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["local_model"] == "tiny" && s["stt_provider"] == "local"; }));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-model=tiny] .in-use')?.textContent === 'In use'"));
  EXPECT_EQ(driver_->text("#status-card .status-title"), "Ready to dictate");

  driver_->click("[data-delete-model=tiny]");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  EXPECT_EQ(driver_->text("#confirm-title"), "Delete Whisper Tiny?");
  EXPECT_EQ(driver_->text("#confirm-message"), "This frees ~75 MB on this computer. You can download it again any time.");
  driver_->click("#confirm-ok");
  EXPECT_TRUE(toast_shown("Deleted"));
  // As with the download, the toast must not come before the fact: the file has to be gone when
  // "Deleted" shows.
  EXPECT_FALSE(fs::exists(data_dir() / "models/ggml-tiny.bin"));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-download=tiny]') !== null"));
}

// A download under way can be cancelled; meanwhile the other cards wait.
TEST_F(PagesTest, ModelDownloadCancelled) {
  Json settings = base_settings();
  settings["sarvam_api_key"] = "";
  settings["stt_provider"] = "local";
  write_settings(settings);
  // At 4000 ms per MiB a chunk is followed by a second of waiting, which keeps the download going
  // long enough to look at the other cards and to press Cancel.
  FakeModelRepository repo(read_file(cached_whisper_model(kMicroShape)), 4000ms);
  start({{"PARLOO_MODEL_REPO_URL", repo.url()}});
  ASSERT_TRUE(driver_->visible("[data-models-panel=local]"));

  driver_->click("[data-download=tiny]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-cancel-download=tiny]') !== null"));
  // One string for each card other than Tiny, joining the button's disabled state and the note
  // beside it. The expected array has three entries, so a card added to the page changes this test
  // too.
  EXPECT_EQ(driver_->exec("return [...document.querySelectorAll('.model-card:not([data-model=tiny]) .model-actions')]"
                          ".map((a) => a.querySelector('button').disabled + ' ' + a.querySelector('span').textContent)"),
            Json::array({"true After the current download", "true After the current download",
                         "true After the current download"}));
  // Cancelling waits for the partial file to be on disk. Without this, the check below that the
  // .part file is gone could pass because it had not been created yet.
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "models/ggml-tiny.part"); }, 20s));
  driver_->click("[data-cancel-download=tiny]");
  EXPECT_TRUE(toast_shown("Download cancelled"));
  // A cancel is the user's own choice, so its toast must not carry the error class.
  EXPECT_FALSE(driver_->exec("return document.getElementById('toast').classList.contains('error')").get<bool>());
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-download=tiny]') !== null"));
  EXPECT_FALSE(fs::exists(data_dir() / "models/ggml-tiny.part"));
  EXPECT_FALSE(fs::exists(data_dir() / "models/ggml-tiny.bin"));
  // Counts download buttons still disabled and cancel controls left over. Zero means the wait that
  // was put on the other cards has been lifted again.
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('[data-download]:disabled, [data-cancel-download]').length").get<int>(), 0);
}

TEST_F(PagesTest, CloudKeySaveRemoveAndUsageMeter) {
  Json settings = base_settings();
  settings["sarvam_api_key"] = "";
  write_settings(settings);
  // The usage file counts in seconds since the epoch, while now_ms() gives milliseconds, hence the
  // division. The entry of 600 s lies ten minutes back, inside the 3-hour window; the one of 4800
  // s lies a day back and counts for the 30 days alone. Together they are 5400 s, the 1.5 h
  // expected below.
  int64_t now_s = now_ms() / 1000;
  write_file(data_dir() / "cloud_usage.json",
             Json::array({{{"at", now_s - 600}, {"secs", 600.0}}, {{"at", now_s - 86400}, {"secs", 4800.0}}}).dump());
  start();

  ASSERT_TRUE(driver_->visible("[data-models-panel=cloud]"));
  EXPECT_EQ(driver_->text(".cloud-card .address"), "https://dashboard.sarvam.ai");
  // Spaces around the key stand for a careless paste: the file must hold it trimmed. The line
  // break at the end submits the field, as Enter would.
  driver_->type(".key-input", "  sk_live_98765  \n");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["sarvam_api_key"] == "sk_live_98765"; }));
  EXPECT_EQ(settings_file()["stt_provider"], "sarvam");
  // The stored key is shown as dots and its last four characters, so sk_live_98765 becomes
  // ••••8765.
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.masked')?.textContent === '••••8765'"));
  // Saving does not check the key (nothing here can), so the badge says only that.
  EXPECT_NE(driver_->text(".key-row").find("Key saved"), std::string::npos);
  EXPECT_EQ(driver_->text(".key-row").find("Connected"), std::string::npos);
  EXPECT_NE(driver_->text(".key-row").find("· used for dictation"), std::string::npos);

  // The meter: 10 minutes in the last 3 hours, 1.5 hours in 30 days.
  EXPECT_NE(driver_->text(".meter").find("10 min / 30 min"), std::string::npos) << driver_->text(".meter");
  EXPECT_NE(driver_->text(".meter").find("1.5 h / 10.0 h"), std::string::npos);
  EXPECT_NE(driver_->text(".meter").find("When a limit is reached, on-device Whisper takes over automatically."),
            std::string::npos);
  EXPECT_EQ(driver_->text("#status-card .status-title"), "Ready to dictate");
  // No model downloaded: the advice names the cloud as what is used, and no
  // description of a model speaks of another platform.
  EXPECT_NE(driver_->text("#advice").find("Automatic is on: dictation goes to Sarvam"), std::string::npos)
      << driver_->text("#advice");
  // With no model on disk, a sentence telling that some local model "is used." would be wrong, so
  // the phrase must not occur in the advice at all.
  EXPECT_EQ(driver_->text("#advice").find(" is used."), std::string::npos) << driver_->text("#advice");
  EXPECT_EQ(driver_->text("#model-cards").find("Apple"), std::string::npos);

  driver_->click("[data-remove-key]");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  EXPECT_EQ(driver_->text("#confirm-title"), "Remove this API key?");
  driver_->click("#confirm-ok");
  // Removing the key leaves an empty string in the file. The page follows by offering the input
  // field again and hiding the meter, which has nothing to measure without a key.
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["sarvam_api_key"] == ""; }));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.key-input') !== null"));
  EXPECT_FALSE(driver_->visible(".meter"));
}

TEST_F(PagesTest, UsageMeterAtItsLimit) {
  write_settings(base_settings());
  int64_t now_s = now_ms() / 1000;
  // 1830 s is 30.5 minutes, just past the 30 allowed in the short window. The meter shows it as 31
  // min, and the bar, which would come to about 101.7%, has to stop at 100.
  write_file(data_dir() / "cloud_usage.json", Json::array({{{"at", now_s - 60}, {"secs", 1830.0}}}).dump());
  // The limit's message promises on-device Whisper, so a local model is installed before the
  // start; its name is what the status line shows below.
  install_model(data_dir() / "models", "base", kMicroShape);
  start();
  go("models");
  driver_->click("[data-models-tab=cloud]");
  EXPECT_NE(driver_->text(".meter").find("31 min / 30 min"), std::string::npos) << driver_->text(".meter");
  EXPECT_NE(driver_->text(".meter").find("Limit reached: on-device Whisper is used until "), std::string::npos);
  EXPECT_EQ(driver_->exec("return parseFloat(document.querySelector('.meter-bar i').style.width)").get<double>(), 100.0);
  // Over the limit the status card names the local model.
  EXPECT_EQ(driver_->text("#status-card .status-line"), "Hold Right Ctrl · Whisper Base");
}

TEST_F(PagesTest, TestRecordingTranscribesTheMicrophone) {
  write_settings(base_settings());
  // The fixture model is given its answer, " Hello". What the microphone plays is something else,
  // so the test shows that audio went through recording and transcription without resting on how
  // well speech is recognised.
  install_model(data_dir() / "models", "tiny", kMicroShape, {" Hello"});
  PipeMicrophone mic(*desktop_);
  start(mic.env());
  go("models");
  EXPECT_EQ(driver_->exec("return document.getElementById('test-model').value").get<std::string>(), "tiny");

  driver_->click("#test-button");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('test-result').textContent === 'Listening… speak now, then click Stop.'"));
  EXPECT_EQ(driver_->text("#test-button"), "Stop + transcribe");
  // The pattern accepts 0:00 to 0:09, so the timer has to be seen within the first ten seconds of
  // the recording. The 20:00 is the maximum length of a recording.
  EXPECT_TRUE(driver_->wait_for("/^0:0\\d \\/ 20:00$/.test(document.getElementById('test-timer').textContent)"));
  mic.play(PipeMicrophone::speech("testing one two three", desktop_->home()));
  // Stop is pressed once the microphone has played everything, otherwise the recording would be
  // cut short.
  ASSERT_TRUE(wait_until([&] { return mic.idle(); }, 20s));
  driver_->click("#test-button");
  // The label going back is the sign that transcription has ended; the result is read after that,
  // since until then the same element holds other text. A minute is allowed because the model runs
  // on the CPU.
  ASSERT_TRUE(driver_->wait_for("document.getElementById('test-button').textContent === 'Start recording'", 60s));
  std::string result = driver_->text("#test-result");
  EXPECT_NE(result.find("Hello"), std::string::npos) << result;
  EXPECT_NE(result.find(" of audio → transcribed in "), std::string::npos) << result;
  EXPECT_FALSE(driver_->visible("#test-timer"));
}

TEST_F(PagesTest, HistoryPagesSearchesAndDeletes) {
  // The records run from oldest to newest, so number 136 is the last in the file and the first on
  // the page. At 20 a page, 137 records make seven pages, the last with 17.
  write_settings(base_settings());
  Json records = history_records(137, now_ms());
  // The newest has one word and no measured latency (0 in the file).
  records[136]["words"] = 1;
  records[136]["latency_ms"] = 0;
  write_history(records);
  start();
  ASSERT_TRUE(driver_->visible("#page-dictation"));
  EXPECT_EQ(driver_->text(".pager-range"), "1–20 of 137");
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('.entry').length").get<int>(), 20);
  EXPECT_EQ(driver_->text(".entry .entry-text"), "dictation number 136");
  // Singular "word" for a count of one, and no latency at the end, since a 0 in the file means it
  // was not measured and must not appear as "0 ms".
  EXPECT_EQ(driver_->text(".entry .entry-meta"), "Notes · 1 word");
  // The second entry in reading order: the list groups entries by day, so
  // when the test runs just after midnight it sits in another group.
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('.entry .entry-meta')[1].textContent").get<std::string>(),
            "Mail · 20 words · 435 ms");

  // A page change scrolls smoothly back up to the search box.
  driver_->click("[data-page-index=\"1\"].pager-num");
  // Waiting until the search box stands still keeps the next click from aiming at a pager button
  // that is still moving with the scroll.
  ASSERT_TRUE(driver_->wait_still("#history-search"));
  driver_->click("[data-page-index=\"2\"].pager-num");
  ASSERT_TRUE(driver_->wait_still("#history-search"));
  // Page indexes count from 0 and labels from 1: index 2 is the third page, entries 41 to 60, and
  // its button reads "3".
  EXPECT_EQ(driver_->text(".pager-range"), "41–60 of 137");
  // The step buttons are left out by the selector, so the string holds just the page numbers and
  // the gap: the first page, the neighbours of the current one, and the last.
  EXPECT_EQ(driver_->exec("return [...document.querySelectorAll('.pager-buttons > :not(.pager-step)')].map(e => e.textContent).join(' ')")
                .get<std::string>(),
            "1 2 3 4 … 7");
  EXPECT_EQ(driver_->text(".pager-num.current"), "3");

  // Searching goes back to the first page and matches the app too.
  driver_->type("#history-search", "number 13");
  EXPECT_TRUE(driver_->wait_for("document.querySelectorAll('.entry').length === 8"))  // 13 and 130 to 136
      << driver_->exec("return [...document.querySelectorAll('.entry-text')].map(e => e.textContent)").dump();
  // Eight matches fit on one page, so there is nothing to page through and the pager goes away.
  EXPECT_FALSE(driver_->visible("#pager"));
  driver_->erase("#history-search");
  driver_->type("#history-search", "zzz");
  EXPECT_EQ(driver_->text(".no-match"), "Nothing matches “zzz”.");
  driver_->erase("#history-search");
  // Capitals on purpose: the records say "Mail", and the word is not in their text, so a match
  // shows that case is ignored and the app's name is searched. The 46 fits one Mail record in
  // three counted from 0: 0, 3 and so on up to 135.
  driver_->type("#history-search", "MAIL");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.pager-range')?.textContent === '1–20 of 46'"));
  driver_->erase("#history-search");

  // Copy puts the text on the clipboard.
  driver_->click(".entry [data-copy]");
  EXPECT_TRUE(toast_shown("Copied"));
  // Read by a separate program in the desktop's own environment, so this is the X clipboard other
  // applications see, not something the page remembers.
  EXPECT_EQ(run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, desktop_->env()).out,
            "dictation number 136");

  // Delete one, with its quoted text.
  driver_->click(".entry [data-delete]");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  EXPECT_EQ(driver_->text("#confirm-message"), "“dictation number 136” will be removed from your history and Insights.");
  driver_->click("#confirm-ok");
  EXPECT_TRUE(toast_shown("Deleted"));
  // The dialog's answer has to reach the file as well as the page, so both are checked for 136.
  EXPECT_TRUE(wait_until([&] { return Json::parse(read_file(data_dir() / "history.json")).size() == 136; }, 5s));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.pager-range')?.textContent === '1–20 of 136'"));

  // Insights from the same history.
  go("insights");
  // The same records feed Insights, with one deleted by now. After the clearing below, the page
  // has to fall back to its empty text without a restart.
  EXPECT_TRUE(driver_->visible(".gauge"));
  EXPECT_NE(driver_->text("#insights-body").find("day streak"), std::string::npos);
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('.heat-col').length").get<int>(), 20);

  // Clear all from the Dictation page.
  go("dictation");
  driver_->click("#clear-all");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  driver_->click("#confirm-ok");
  EXPECT_TRUE(toast_shown("History cleared"));
  EXPECT_TRUE(driver_->wait_for("document.getElementById('history-list').textContent.includes('No dictations yet')"));
  EXPECT_FALSE(driver_->visible("#history-bar"));
  go("insights");
  EXPECT_NE(driver_->text("#insights-body").find("No insights yet"), std::string::npos);
}

// A dictation that failed before a restart (its audio kept in recordings/)
// is recovered with one click: Retry recognises it with the engine in effect
// now, the text joins the history and waits for Copy; Delete removes another.
TEST_F(PagesTest, KeptDictationsRetriedAndDeletedFromTheDictationPage) {
  write_settings(base_settings());
  FakeSpeechService service;
  service.answer("words that were nearly lost");
  const fs::path recordings = data_dir() / "recordings";
  const int64_t now = now_ms();
  // The list of failed dictations and the audio are tied together by time: the entry's "at" in
  // milliseconds is also the number in the name failed-<at>.wav. The names written below have to
  // be built from the same `now`, or the entries would have no audio.
  write_file(recordings / "failed.json",
             Json::array({{{"at", now - 60000}, {"audio_secs", 2.0}, {"app", "Notes"},
                           {"error", "Could not reach Sarvam: Connection refused"}},
                          {{"at", now - 30000}, {"audio_secs", 1.0}, {"app", ""}, {"error", "quota exceeded"}}})
                 .dump());
  // 32000 samples stand for the 2.0 s in the first entry, and 16000 for the 1.0 s in the second,
  // which is 16 kHz. A constant 0.1 is enough, as the fake service gives its answer whatever it
  // hears.
  const std::vector<float> audio(32000, 0.1f);
  write_file(recordings / ("failed-" + std::to_string(now - 60000) + ".wav"), parloo::encode_wav(audio));
  write_file(recordings / ("failed-" + std::to_string(now - 30000) + ".wav"),
             parloo::encode_wav(std::vector<float>(16000, 0.1f)));
  start({{"PARLOO_SARVAM_URL", service.url()}});
  ASSERT_TRUE(driver_->wait_for("document.querySelectorAll('#kept-list [data-kept]').length === 2"))
      << driver_->exec("return document.getElementById('kept').outerHTML").dump();
  EXPECT_TRUE(driver_->visible("#kept"));
  EXPECT_NE(driver_->text("#kept-list").find("Could not reach Sarvam: Connection refused"), std::string::npos);
  EXPECT_NE(driver_->text("#kept-list").find("Notes · 2.0 s of audio"), std::string::npos);

  // The time in the attribute picks the older of the two entries. The other must stay untouched,
  // which the single request and the one entry left on the list confirm.
  driver_->click("[data-kept-retry=\"" + std::to_string(now - 60000) + "\"]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-recovered]') !== null"));
  EXPECT_NE(driver_->text("[data-recovered]").find("words that were nearly lost"), std::string::npos);
  EXPECT_EQ(service.requests(), 1);
  EXPECT_TRUE(wait_until([&] { return Json::parse(read_file(data_dir() / "history.json")).size() == 1; }, 5s));
  EXPECT_EQ(Json::parse(read_file(data_dir() / "history.json"))[0]["text"], "words that were nearly lost");
  // The audio is kept for the sake of a retry, so it goes once the text has been recovered; by now
  // the history already holds that text.
  EXPECT_FALSE(fs::exists(recordings / ("failed-" + std::to_string(now - 60000) + ".wav")));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('#history-list .entry-text')?.textContent === 'words that were nearly lost'"));
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('#kept-list [data-kept]').length").get<int>(), 1);

  driver_->click("[data-recovered-copy]");
  EXPECT_TRUE(toast_shown("Copied"));
  EXPECT_EQ(run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, desktop_->env()).out,
            "words that were nearly lost");

  // Needs no time in its selector, because the retry above has left a single entry.
  driver_->click("[data-kept-delete]");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  driver_->click("#confirm-ok");
  EXPECT_TRUE(toast_shown("Deleted"));
  // The list ends as an empty array, not as a missing file, and the audio of the deleted entry
  // goes with it.
  EXPECT_TRUE(wait_until([&] { return read_file(recordings / "failed.json") == "[]"; }, 5s));
  EXPECT_FALSE(fs::exists(recordings / ("failed-" + std::to_string(now - 30000) + ".wav")));
  // The recovered text is what still keeps the section on the page after the last entry has gone.
  // Closing it hides the whole section.
  driver_->click("[data-recovered-close]");
  EXPECT_TRUE(driver_->wait_for("document.getElementById('kept').hidden"));
}

// With the audio of recent dictations kept, a history row offers Play and
// Re-transcribe; the new text shows beside the old until it is taken, and
// turning the setting off deletes the audio.
TEST_F(PagesTest, ReTranscribeShowsTheNewTextBesideTheOld) {
  Json settings = base_settings();
  settings["keep_audio"] = true;
  write_settings(settings);
  FakeSpeechService service;
  service.answer("the words as they were said");
  // Just the newer of two records gets an audio file, so the page has to tell them apart by what
  // is on disk. Its text is off by one word from the service's answer, "sad" for "said", which
  // makes old and new easy to tell apart.
  Json records = history_records(2, now_ms());
  records[1]["text"] = "the words as they were sad";
  write_history(records);
  const fs::path recordings = data_dir() / "recordings";
  // dump() turns the record's time into its digits, used both in the audio file's name and in the
  // selectors. If they differed, the row would not offer the buttons.
  const std::string at = records[1]["at"].dump();
  write_file(recordings / ("dictation-" + at + ".wav"), parloo::encode_wav(std::vector<float>(16000, 0.1f)));
  start({{"PARLOO_SARVAM_URL", service.url()}});
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-retranscribe=\"" + at + "\"]') !== null"));
  // Only the record with audio offers it.
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('[data-retranscribe]').length").get<int>(), 1);
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('[data-play]').length").get<int>(), 1);

  driver_->click("[data-retranscribe=\"" + at + "\"]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('.fresh-text') !== null"));
  EXPECT_EQ(driver_->text(".fresh-text"), "the words as they were said");
  EXPECT_NE(driver_->text("#history-list").find("the words as they were sad"), std::string::npos)
      << "the old text stays until the new one is taken";
  // The file too must keep the old text at this point: a new transcription is a proposal until
  // "use new" is clicked.
  EXPECT_EQ(Json::parse(read_file(data_dir() / "history.json"))[1]["text"], "the words as they were sad");
  driver_->click("[data-use-new]");
  EXPECT_TRUE(toast_shown("Text replaced"));
  EXPECT_TRUE(wait_until([&] {
    return Json::parse(read_file(data_dir() / "history.json"))[1]["text"] == "the words as they were said";
  }, 5s));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.fresh') === null"));

  go("settings");
  driver_->click("[data-settings-tab=\"privacy\"]");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('keep-audio').checked"));
  driver_->click("label.switch:has(#keep-audio)");
  // Switched off, the setting is taken out of the file rather than stored as false, so the check
  // asks for the key's absence.
  ASSERT_TRUE(wait_settings([](const Json& s) { return !s.contains("keep_audio"); }));
  // The switch also removes audio kept earlier, and the row on the Dictation page loses its button
  // along with it.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(recordings / ("dictation-" + at + ".wav")); }, 5s));
  go("dictation");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-retranscribe]') === null"));
}

TEST_F(PagesTest, FiveThousandRecordsPage) {
  write_settings(base_settings());
  write_history(history_records(5000, now_ms()));
  start();
  EXPECT_EQ(driver_->text(".pager-range"), "1–20 of 5,000");
  // 5000 records at 20 a page are 250 pages, so index 249 is the last. It holds entries 4,981 to
  // 5,000, and there is no next page to step to.
  driver_->click("[data-page-index=\"249\"].pager-num");
  ASSERT_TRUE(driver_->wait_still("#history-search"));
  EXPECT_EQ(driver_->text(".pager-range"), "4,981–5,000 of 5,000");
  EXPECT_EQ(driver_->exec("return [...document.querySelectorAll('.pager-buttons > :not(.pager-step)')].map(e => e.textContent).join(' ')")
                .get<std::string>(),
            "1 … 249 250");
  EXPECT_TRUE(driver_->exec("return document.querySelector('[aria-label=\"Next page\"]').disabled").get<bool>());

  // Searching as a user types, measured in the page: the input handler with
  // the layout it causes, and until the next frame is drawn. A figure, not a
  // limit: the machines running this differ too much.
  Json cost = driver_->exec_async(R"(
    const field = document.getElementById('history-search');
    const handler = [], framed = [];
    for (const query of ['d', 'di', 'dic', 'dict', 'dictation 4', 'dictation 49', 'dictation 499', 'zz', '', 'mail']) {
      field.value = query;
      const t = performance.now();
      field.dispatchEvent(new Event('input', {bubbles: true}));
      document.body.offsetHeight;
      handler.push(performance.now() - t);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      framed.push(performance.now() - t);
    }
    // The matching alone, on the page's own history.
    const logic = await import('./history-logic.js');
    const history = await (await import('./bridge.js')).invoke('get_history');
    const matching = [];
    {
      for (const query of ['d', 'di', 'dic', 'dict', 'dictation 4', 'zz', 'mail']) {
        const t = performance.now();
        logic.matchHistory(history, query);
        matching.push(performance.now() - t);
      }
    }
    const idle = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      idle.push(performance.now() - t);
    }
    const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
    return [median(handler), Math.max(...handler), median(framed), median(idle), median(matching), Math.max(...matching)];)");
  // The script's array is read by position: median and worst of the handler, median to the next
  // frame, median of an idle frame as the yardstick, then median and worst of the matching. The
  // figures are printed for whoever reads the log and no test condition hangs on them.
  std::cout << "search per keystroke with 5000 records, ms: " << cost[0].get<double>() << " median, "
            << cost[1].get<double>() << " worst (handler and layout); " << cost[2].get<double>()
            << " median until the next frame (" << cost[3].get<double>() << " for a frame with no change); the matching alone " << cost[4].get<double>()
            << " median, " << cost[5].get<double>() << " worst\n";
  // What the last searches showed.
  EXPECT_EQ(driver_->text(".pager-range"), "1–20 of 1,667");
  // The script left its last query, "mail", in the field, so it has to be cleared before typing.
  // The 1,667 above fits one Mail record in three out of 5000.
  driver_->erase("#history-search");
  driver_->type("#history-search", "number 4999");
  EXPECT_TRUE(driver_->wait_for("document.querySelectorAll('#history-list .entry').length === 1"));
  EXPECT_EQ(driver_->text("#history-list .entry-text"), "dictation number 4999");
  EXPECT_FALSE(driver_->visible("#pager"));
}

// Walked through in both colour schemes, with a screenshot of every step.
// The guide's practice dictation: Right Ctrl held on the main window's
// practice field while the microphone plays the speech.
void dictate_into_practice(PageDriver& driver, InputSender& keys, PipeMicrophone& mic,
                           const std::vector<int16_t>& speech) {
  auto main_window = find_window("Parloo");
  // An ASSERT in a helper returns from the helper alone. Callers therefore wrap the call in
  // ASSERT_NO_FATAL_FAILURE, otherwise the test would go on without the dictation having been
  // made.
  ASSERT_TRUE(main_window.has_value());
  // The text arrives by a paste, so the window needs the X keyboard focus first; the click then
  // puts the caret in the practice field.
  ASSERT_TRUE(keys.focus(*main_window));
  driver.click("#ob-practice-text");
  keys.key("Control_R", true);
  // A short lead before the speech and the same again after it, with the key held throughout, so
  // that the first and last words are not lost while recording starts or the last sound is still
  // on its way.
  std::this_thread::sleep_for(300ms);
  mic.play(speech);
  ASSERT_TRUE(wait_until([&] { return mic.idle(); }, 20s));
  std::this_thread::sleep_for(300ms);
  keys.key("Control_R", false);
}

// Runs the guide once per colour scheme. The parameter selects the theme and goes into the picture
// names, for instance guide-welcome-dark.png, so that the second run does not overwrite the first
// one's pictures.
class GuideTest : public PagesTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The X server's picture rather than WebDriver's: with the engine painting
  // on the CPU, WebKit's automation never answers a screenshot while a
  // dictation runs, though the window goes on drawing.
  void shot(const std::string& step) {
    // Half a second for the step to finish drawing before the picture is taken.
    std::this_thread::sleep_for(500ms);
    fs::create_directories(artifact_dir() / "pages");
    take_screenshot().save_png(artifact_dir() / "pages" / ("guide-" + step + "-" + GetParam() + ".png"));
  }
};

TEST_P(GuideTest, FirstRunGuideWithAPracticeDictation) {
  Json settings = base_settings();
  // This is what makes the program open with the guide instead of the main pages.
  settings["onboarded"] = false;
  write_settings(settings);
  FakeSpeechService service;
  service.answer("Hi Maya, are we still on for Saturday?");
  // Started before the program, as the overlay's page does not advance its transitions without a
  // compositing manager.
  desktop_->start_compositor();
  PipeMicrophone mic(*desktop_);
  auto env = mic.env();
  env["PARLOO_SARVAM_URL"] = service.url();
  if (GetParam() == "dark") env["GTK_THEME"] = "Adwaita:dark";
  start(env);
  // Reads the step's name from the page at each call, so it tells where the guide is now. An empty
  // string means no step is set.
  auto step = [&] { return driver_->exec("return document.getElementById('onboarding').dataset.step || ''").get<std::string>(); };
  // The overlay's states, for the failure messages.
  std::string main_handle = driver_->window();
  // A window's title can be read just from inside it, so the loop enters one after another. It
  // ends in whichever came last, hence the explicit switches below: to the overlay for its
  // recorder, then back to the main window.
  std::string overlay_handle;
  for (const auto& handle : driver_->windows()) {
    driver_->switch_to(handle);
    if (driver_->exec("return document.title").get<std::string>() == "Parloo Overlay") overlay_handle = handle;
  }
  driver_->switch_to(overlay_handle);
  driver_->exec(kOverlayRecorder);
  driver_->switch_to(main_handle);
  // Goes to the overlay and comes back, so that commands after it still reach the main window. It
  // is used in a failure message, which gtest evaluates when the assertion fails and not
  // otherwise.
  auto overlay_states = [&] {
    driver_->switch_to(overlay_handle);
    std::string states = driver_->exec("return window.__log.map(s => s.state).join(' ')").get<std::string>();
    driver_->switch_to(main_handle);
    return "overlay: " + states;
  };

  ASSERT_TRUE(driver_->visible("#onboarding"));
  EXPECT_FALSE(driver_->visible("#app"));
  EXPECT_EQ(step(), "welcome");
  shot("welcome");
  driver_->type("#ob-name", "Priya\n");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["user_name"] == "Priya"; }));
  EXPECT_EQ(step(), "permissions");
  EXPECT_EQ(driver_->exec("return document.getElementById('ob-progress-bar').style.width").get<std::string>(), "22%");
  EXPECT_EQ(driver_->text("#crumbs .current"), "Permissions");
  EXPECT_EQ(driver_->text("#ob-perm-lede"), "Parloo needs your microphone. Nothing is recorded unless you hold the key.");
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('.perm-card').length").get<int>(), 1);
  shot("permissions");

  // The microphone hears sound: the card turns granted.
  auto speech = PipeMicrophone::speech("Hi Maya, are we still on for Saturday? I can bring lunch.", desktop_->home());
  // Sound has to be coming in when the permission check listens, so the speech starts just before
  // the click. Waiting for the microphone to fall idle afterwards keeps the rest of it out of the
  // later recordings.
  mic.play(speech);
  driver_->click("[data-allow=microphone]");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.perm-card.granted b')?.textContent === 'Can use your microphone'", 30s));
  ASSERT_TRUE(wait_until([&] { return mic.idle(); }, 20s));
  shot("permissions-granted");
  driver_->click(".ob-step[data-step=permissions] [data-next]");

  // The key cap follows the real key.
  EXPECT_EQ(step(), "shortcut");
  EXPECT_EQ(driver_->text("#ob-keycap .keycap-symbol"), "Ctrl");
  EXPECT_EQ(driver_->text("#ob-keycap .keycap-name"), "right ctrl");
  InputSender keys;
  // The real key goes through the X server, not through WebDriver, so the key cap lights up
  // because the program noticed the hotkey.
  keys.key("Control_R", true);
  EXPECT_TRUE(driver_->wait_for("document.getElementById('ob-keycap').classList.contains('pressed')"));
  shot("shortcut-pressed");
  keys.key("Control_R", false);
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('ob-keycap').classList.contains('pressed')", 20s));
  // That was a tap: another press within 400 ms would start hands-free.
  std::this_thread::sleep_for(600ms);
  driver_->click("#ob-key-no");
  EXPECT_EQ(driver_->text("#ob-key-help"),
            "If nothing happens, another program may be holding this key: choose another one under Edit shortcut.");
  shot("shortcut-help");
  driver_->click(".ob-step[data-step=shortcut] [data-next]");

  // Practice: a real dictation pasted into the message, then measured.
  EXPECT_EQ(step(), "practice");
  // The step cannot be passed with Continue before a dictation has arrived. The message field
  // already has the focus, ready for the paste.
  EXPECT_TRUE(driver_->exec("return document.getElementById('ob-practice-continue').disabled").get<bool>());
  EXPECT_TRUE(driver_->exec("return document.activeElement.id").get<std::string>() == "ob-practice-text");
  ASSERT_NO_FATAL_FAILURE(dictate_into_practice(*driver_, keys, mic, speech));
  // Part of the sentence is enough. The message on failure gathers the field, the history file,
  // the overlay's states and the program's log, to show how far the dictation came.
  ASSERT_TRUE(driver_->wait_for("document.getElementById('ob-practice-text').value.includes('are we still on')", 30s))
      << driver_->exec("return document.getElementById('ob-practice-text').value").dump() << "\n"
      << read_file(data_dir() / "history.json") << "\n"
      << overlay_states() << "\n"
      << program_log();
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('ob-practice-continue').disabled"));
  shot("practice");
  driver_->click("#ob-practice-continue");

  // Measured: the nice-job step comes, then the savings with the own speed.
  EXPECT_EQ(step(), "nicejob");
  EXPECT_EQ(driver_->text("#ob-voice-label"), "Priya's voice");
  // Depends on how fast the speech was spoken and processed in this run, so no exact figure can be
  // expected, just that there is one.
  std::string factor = driver_->text("#ob-factor");
  EXPECT_FALSE(factor.empty());
  // Both figures stand whole beside their bars, and the typing bar stands out
  // from the dark background (3:1, as for any drawn part of the page).
  EXPECT_EQ(driver_->exec(R"(
    return [...document.querySelectorAll('.speed-track')].map((track) => {
      const t = track.getBoundingClientRect(), b = track.querySelector('b').getBoundingClientRect();
      const bar = track.querySelector('i').getBoundingClientRect();
      return b.right <= t.right + 0.5 && b.left >= bar.right && bar.width > 0 &&
          track.querySelector('b').scrollWidth <= track.querySelector('b').clientWidth;
    });)"),
            Json::array({true, true}));
  EXPECT_EQ(driver_->text(".speed-bar.typing b"), "40 words/min");
  EXPECT_EQ(driver_->exec("return getComputedStyle(document.getElementById('ob-typing-bar')).backgroundColor").get<std::string>(),
            "rgb(119, 113, 143)");
  shot("nicejob");
  driver_->click(".ob-step[data-step=nicejob] [data-next]");
  EXPECT_EQ(step(), "savings");
  EXPECT_EQ(driver_->text("#ob-slider-label"), "4 hours");
  // A prefix test: the sentence goes on with the measured speed, which differs between runs. The
  // version without a measurement starts "Based on speaking at" and would fail here.
  EXPECT_EQ(driver_->text("#ob-basis").rfind("Based on your ", 0), 0u) << driver_->text("#ob-basis");
  shot("savings");
  // With a measurement in hand, Back from the savings leads to the nice-job step. Without one it
  // leads to practice, as the test on skipping shows.
  driver_->click(".ob-step[data-step=savings] [data-back]");
  EXPECT_EQ(step(), "nicejob");
  driver_->click(".ob-step[data-step=nicejob] [data-next]");

  driver_->click("#ob-finish");
  // Finishing is what stores that the guide is done; the main window then appears with the name
  // given in the first step and the key in use.
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["onboarded"] == true; }));
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('app').hidden"));
  EXPECT_TRUE(driver_->visible("#page-dictation"));
  EXPECT_EQ(driver_->text("#greeting"), "Hey Priya, hold Right Ctrl and start talking");
}

// The generator names the two runs after their scheme, so they can be picked by name in a filter.
// gtest wants such names to be made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, GuideTest, ::testing::Values("light", "dark"),
                         [](const auto& info) { return info.param; });

TEST_F(PagesTest, GuideWithoutAMeasurementSkipsNiceJob) {
  Json settings = base_settings();
  settings["onboarded"] = false;
  write_settings(settings);
  // No fed microphone here, and permission is not granted along the way: these steps can be walked
  // past.
  start();
  auto step = [&] { return driver_->exec("return document.getElementById('onboarding').dataset.step || ''").get<std::string>(); };
  driver_->click("#ob-start");
  driver_->click(".ob-step[data-step=permissions] [data-next]");
  driver_->click(".ob-step[data-step=shortcut] [data-next]");
  // Skipping leaves nothing to measure, so the guide goes straight to the savings and works with a
  // typical speaking speed of 130 words a minute in place of the user's own.
  driver_->click("#ob-skip");
  EXPECT_EQ(step(), "savings");
  EXPECT_EQ(driver_->text("#ob-basis"), "Based on speaking at a typical 130 words/min against typing at 40.");
  EXPECT_EQ(driver_->text("#ob-hours"), "19");
  driver_->click(".ob-step[data-step=savings] [data-back]");
  EXPECT_EQ(step(), "practice");
  // Restarting from the sidebar later does not reset onboarded.
  driver_->click(".ob-step[data-step=practice] [data-back]");
  EXPECT_EQ(step(), "shortcut");
}

// The first ten minutes on a fresh install: no settings file, no key, no
// model. The practice step offers the on-device model; its download can be
// cancelled and started again, and then the practice dictation is pasted.
TEST_F(PagesTest, FreshInstallGuideDownloadsAModelAndDictates) {
  // The model file is made to answer with this sentence. The text in the practice field can then
  // be checked exactly where it matters, whatever the recognition of synthetic speech would give.
  FixtureOptions said;
  said.text = " Hi Maya, are we still on for Saturday?";
  // Served as "base", since that is the model the guide offers. The slow pace leaves room to see
  // the bar move and to cancel; it is lifted before the second download.
  FakeModelRepository repo(read_file(cached_whisper_model(kMicroShape, said)), 4000ms, "base");
  desktop_->start_compositor();
  PipeMicrophone mic(*desktop_);
  auto env = mic.env();
  env["PARLOO_MODEL_REPO_URL"] = repo.url();
  // write_settings() is left out on purpose: the program has to cope with having no settings file
  // at all.
  start(env);
  auto step = [&] { return driver_->exec("return document.getElementById('onboarding').dataset.step || ''").get<std::string>(); };

  ASSERT_TRUE(driver_->visible("#onboarding"));
  EXPECT_EQ(step(), "welcome");
  EXPECT_FALSE(driver_->visible("#ob-close")) << "a first run ends only with Start dictating";
  // Escape, which closes a reopened guide, must leave a first run where it is.
  driver_->keys("\xEE\x80\x8C");
  EXPECT_EQ(step(), "welcome");
  driver_->type("#ob-name", "Ravi\n");
  EXPECT_EQ(step(), "permissions");
  auto speech = PipeMicrophone::speech("Hi Maya, are we still on for Saturday? I can bring lunch.", desktop_->home());
  mic.play(speech);
  driver_->click("[data-allow=microphone]");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.perm-card.granted') !== null", 30s));
  ASSERT_TRUE(wait_until([&] { return mic.idle(); }, 20s));
  driver_->click(".ob-step[data-step=permissions] [data-next]");
  EXPECT_EQ(step(), "shortcut");
  driver_->click(".ob-step[data-step=shortcut] [data-next]");
  ASSERT_EQ(step(), "practice");

  // No engine: the offer stands above the message, on-device first.
  ASSERT_TRUE(driver_->visible("#ob-engine"));
  // Compares positions on the screen rather than the order in the document: the offer's lower edge
  // has to lie at or above the message card's upper edge.
  EXPECT_EQ(driver_->exec("const e = document.getElementById('ob-engine'), m = document.querySelector('.mail-card');"
                          "return e.getBoundingClientRect().bottom <= m.getBoundingClientRect().top;"),
            true);
  EXPECT_EQ(driver_->text("[data-guide-download=base]"), "Download Whisper Base");
  EXPECT_NE(driver_->text("#ob-engine").find("Models → Cloud"), std::string::npos);

  // Slowly: the bar moves, and Cancel stops it.
  driver_->click("[data-guide-download=base]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('#ob-engine [role=progressbar]') !== null"));
  // The value goes above 0 after data has come in, so the cancel that follows interrupts a
  // transfer under way. The `?.` keeps the script from failing if the bar is being redrawn at that
  // moment.
  EXPECT_TRUE(driver_->wait_for("Number(document.querySelector('#ob-engine [role=progressbar]')?.getAttribute('aria-valuenow')) > 0", 30s))
      << driver_->text("#ob-engine-local");
  driver_->click("[data-guide-cancel=base]");
  EXPECT_TRUE(toast_shown("Download cancelled"));
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-guide-download=base]') !== null"));
  // A cancelled download must not leave a file under the model's final name, where it would pass
  // for a complete one.
  EXPECT_FALSE(fs::exists(data_dir() / "models/ggml-base.bin"));

  // Again at full speed: the offer goes once the model is there.
  repo.pace(0ms);
  driver_->click("[data-guide-download=base]");
  EXPECT_TRUE(driver_->wait_for("document.getElementById('ob-engine').hidden", 60s)) << driver_->text("#ob-engine");
  EXPECT_TRUE(fs::exists(data_dir() / "models/ggml-base.bin"));
  // The guide got this far without a cloud key. The file is read when it exists, and value() gives
  // "" if the key is not in it.
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json") && settings_file().value("sarvam_api_key", "") != "");

  // The practice dictation, with the default key (Right Ctrl here).
  InputSender keys;
  ASSERT_NO_FATAL_FAILURE(dictate_into_practice(*driver_, keys, mic, speech));
  ASSERT_TRUE(driver_->wait_for("document.getElementById('ob-practice-text').value.includes('are we still on')", 30s))
      << driver_->exec("return document.getElementById('ob-practice-text').value").dump() << "\n"
      << read_file(data_dir() / "history.json") << "\n"
      << program_log();
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('ob-practice-continue').disabled"));
  // The record is saved after the paste, so the text can show first.
  Json history;
  // With exceptions turned off, parse() returns a discarded value for text that is not complete
  // JSON. That value is no array, so a file caught in the middle of being written just means
  // another round.
  EXPECT_TRUE(wait_until([&] {
    history = Json::parse(read_file(data_dir() / "history.json"), nullptr, false);
    return history.is_array() && !history.empty();
  }, 10s));
  ASSERT_TRUE(history.is_array() && !history.empty()) << read_file(data_dir() / "history.json");
  const Json& record = history.back();
  // Takes a record stored either way: as an array, with the provider at index 5, or as an object
  // with named fields. "local" shows that the downloaded model did the work.
  EXPECT_EQ(record.is_array() ? record[5] : record["provider"], "local") << history.dump();
}

// Reopened from the sidebar, the guide goes back where it came from with
// Escape or its close control; a dialog opened from it takes Escape first.
TEST_F(PagesTest, ReopenedGuideCanBeLeft) {
  write_settings(base_settings());
  start();
  // The page the guide is opened from matters, since leaving the guide has to lead back to it.
  go("models");
  driver_->click("#setup-guide");
  ASSERT_TRUE(driver_->visible("#onboarding"));
  ASSERT_TRUE(driver_->visible("#ob-close"));
  driver_->click("#ob-start");
  driver_->click(".ob-step[data-step=permissions] [data-next]");
  driver_->click("#ob-edit-shortcut");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('shortcuts').open"));
  // The first Escape belongs to the dialog on top and must not reach the guide behind it; the
  // second one then closes the guide.
  driver_->keys("\xEE\x80\x8C");
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('shortcuts').open"));
  EXPECT_TRUE(driver_->visible("#onboarding")) << "Escape closed the dialog only";
  driver_->keys("\xEE\x80\x8C");
  EXPECT_TRUE(driver_->wait_for("document.getElementById('onboarding').hidden"));
  EXPECT_TRUE(driver_->visible("#page-models"));
  // The focus goes back to the page's navigation entry, so a keyboard user does not have to start
  // again from the top of the window.
  EXPECT_EQ(driver_->exec("return document.activeElement.dataset.page").get<std::string>(), "models");

  // The close control gets its own round, from a different page, so the return cannot be a fixed
  // page that happens to fit. Leaving the guide this way must not undo that it was completed once.
  go("dictionary");
  driver_->click("#setup-guide");
  driver_->click("#ob-close");
  EXPECT_TRUE(driver_->wait_for("document.getElementById('onboarding').hidden"));
  EXPECT_TRUE(driver_->visible("#page-dictionary"));
  EXPECT_EQ(settings_file()["onboarded"], true);
}

// By keyboard, with a microphone that gives only silence: the focus stays on
// the card's control, which says what to do next, and the note says why.
TEST_F(PagesTest, PermissionStepKeepsTheFocusOnItsCard) {
  Json settings = base_settings();
  settings["onboarded"] = false;
  write_settings(settings);
  // Nothing is played into it, so the microphone exists and can be opened but gives silence.
  PipeMicrophone mic(*desktop_);
  start(mic.env());
  driver_->click("#ob-start");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-allow=microphone]') !== null"));
  // Focus and space bar instead of a click, because the check is about what a keyboard user is
  // left with after pressing the control.
  driver_->exec("document.querySelector('[data-allow=microphone]').focus(); return true;");
  driver_->keys(" ");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-allow=microphone]')?.textContent === 'Try again'", 30s))
      << driver_->text("#ob-perm-cards");
  // Falls back to the tag name when the focused element is no permission control, so a failure
  // shows where the focus went, for instance BODY.
  EXPECT_EQ(driver_->exec("return document.activeElement.dataset.allow ?? document.activeElement.tagName").get<std::string>(),
            "microphone");
  EXPECT_TRUE(driver_->visible("#ob-perm-note"));
  EXPECT_EQ(driver_->text("#ob-perm-note").rfind("No sound reached the app.", 0), 0u) << driver_->text("#ob-perm-note");
  // The poll's redraws keep it there.
  std::this_thread::sleep_for(3500ms);
  // The same question after several seconds of polling: a redraw that replaces the button has to
  // put the focus back on the new one.
  EXPECT_EQ(driver_->exec("return document.activeElement.dataset.allow ?? document.activeElement.tagName").get<std::string>(),
            "microphone");
}

// Settings saved from outside reach the open window: the status card stops
// asking for a key.
TEST_F(PagesTest, SettingsSavedFromOutsideReachThePages) {
  Json settings = base_settings();
  settings["sarvam_api_key"] = "";
  write_settings(settings);
  start();
  ASSERT_EQ(driver_->text("#status-card .status-line"), "Add an API key to start.");
  settings["sarvam_api_key"] = "sk_outside_1234";
  auto env = desktop_->env();
  // The first way from outside: the command line asks for the save in the desktop's own
  // environment, so it works on the same data as the open window. The page has to pick up the
  // change with no reload and no click.
  auto saved = run_process({PARLOO_BINARY, "call", "save_settings", Json({{"settings", settings}}).dump()}, env);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_TRUE(driver_->wait_for("document.querySelector('#status-card .status-title')?.textContent === 'Ready to dictate'"))
      << driver_->text("#status-card");
  go("models");
  driver_->click("[data-models-tab=cloud]");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('.masked')?.textContent === '••••1234'"));

  // The file rewritten by another program: taken in when the window is next
  // focused (reading the settings notices the change).
  settings["user_name"] = "Asha";
  // The second way changes the file behind the program's back, with no call to announce it. The
  // `settings` written still hold the new key, so the name is the one difference.
  write_settings(settings);
  // The focus event is made up in the page, as the window may have the focus already and would
  // then not get a real one.
  driver_->exec("window.dispatchEvent(new Event('focus')); return true;");
  EXPECT_TRUE(driver_->wait_for("document.getElementById('greeting')?.textContent.startsWith('Hey Asha')"))
      << driver_->text("#greeting");
}

}  // namespace
