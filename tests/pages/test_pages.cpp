// The main window's shell, Dictionary, Snippets and Settings pages in the real
// engine against the real back end: the program runs under Xvfb in its
// automation mode, WebKitWebDriver drives it, and the files it writes are
// checked after each flow.
#include <gtest/gtest.h>

#include "app/permissions.h"
#include "test_pages_driver.h"

namespace fs = std::filesystem;
using namespace parloo::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

TEST_F(PagesTest, DictionaryAddsRemovesAndRefusesDuplicates) {
  Json settings = base_settings();
  settings["dictionary"] = Json::array({"ALPHA"});
  write_settings(settings);
  start();
  go("dictionary");
  ASSERT_TRUE(driver_->visible("#page-dictionary"));

  // One word keeps its hint and category.
  driver_->type("#dict-word", "Kubernetes");
  driver_->type("#dict-hint", "cooper netties");
  driver_->select("#dict-category", "Jargon");
  driver_->click("#dict-form button[type=submit]");
  EXPECT_TRUE(toast_shown("Saved"));
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].size() == 2; }));
  EXPECT_EQ(settings_file()["dictionary"][1],
            Json({{"word", "Kubernetes"}, {"hint", "cooper netties"}, {"category", "Jargon"}}));
  EXPECT_EQ(driver_->exec("return document.getElementById('dict-word').value").get<std::string>(), "");
  EXPECT_EQ(driver_->exec("return document.getElementById('dict-hint').value").get<std::string>(), "");
  EXPECT_NE(driver_->text("#dict-list").find("heard as “cooper netties”"), std::string::npos);
  // The category was for that word only: the next one is added without it.
  EXPECT_EQ(driver_->exec("return document.getElementById('dict-category').value").get<std::string>(), "");
  driver_->type("#dict-word", "NASA");
  driver_->select("#dict-category", "Acronym");
  driver_->click("#dict-form button[type=submit]");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].size() == 3; }));
  EXPECT_EQ(driver_->exec("return document.getElementById('dict-category').value").get<std::string>(), "");
  driver_->type("#dict-word", "Maya\n");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].size() == 4; }));
  EXPECT_EQ(settings_file()["dictionary"][2]["category"], "Acronym");
  EXPECT_EQ(settings_file()["dictionary"][3], Json({{"word", "Maya"}, {"hint", ""}, {"category", ""}}));
  driver_->click("[data-remove-word=\"3\"]");
  driver_->click("[data-remove-word=\"2\"]");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].size() == 2; }));

  // Several words: case-insensitive duplicates dropped, the hint ignored.
  driver_->select("#dict-category", "");
  driver_->type("#dict-word", "Alpha, beta, alpha");
  driver_->type("#dict-hint", "bay ta\n");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].size() == 3; }));
  EXPECT_EQ(settings_file()["dictionary"][2], Json({{"word", "beta"}, {"hint", ""}, {"category", ""}}));

  wait_toast_gone();
  driver_->type("#dict-word", "BETA\n");
  EXPECT_TRUE(toast_shown("Already in your dictionary"));
  EXPECT_EQ(settings_file()["dictionary"].size(), 3u);

  // Remove the first entry.
  driver_->click("[data-remove-word=\"0\"]");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].size() == 2; }));
  EXPECT_EQ(settings_file()["dictionary"][0]["word"], "Kubernetes");

  driver_->click("[data-remove-word=\"1\"]");
  driver_->click("[data-remove-word=\"0\"]");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["dictionary"].empty(); }));
  EXPECT_TRUE(driver_->wait_for("document.getElementById('dict-list').textContent.includes('No words yet.')"));
}

TEST_F(PagesTest, SnippetsSaveQuietlyAfterTyping) {
  write_settings(base_settings());
  start();
  go("snippets");
  EXPECT_NE(driver_->text("#snippet-list").find("No snippets yet."), std::string::npos);

  driver_->click("#add-snippet");
  EXPECT_TRUE(driver_->exec("return document.activeElement.dataset.field === 'from'").get<bool>());
  // An empty row is not saved until typed into.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(settings_file()["replacements"].empty());

  driver_->type(".snippet-row [data-field=from]", "my email");
  driver_->type(".snippet-row [data-field=to]", "priya@example.com");
  ASSERT_TRUE(wait_settings([](const Json& s) {
    return s["replacements"] == Json::array({{{"from", "my email"}, {"to", "priya@example.com"}}});
  }));
  // Typing saves quietly: no "Saved" toast.
  EXPECT_FALSE(driver_->exec("return document.getElementById('toast').classList.contains('show')").get<bool>());
  // The field being typed in keeps its focus through the save's render.
  EXPECT_TRUE(driver_->exec("return document.activeElement.dataset.field === 'to'").get<bool>());

  driver_->click("#add-snippet");
  driver_->type(".snippet-row:nth-child(2) [data-field=from]", "sign off");
  driver_->type(".snippet-row:nth-child(2) [data-field=to]", "Best,\nPriya");
  ASSERT_TRUE(wait_settings([](const Json& s) {
    return s["replacements"].size() == 2 && s["replacements"][1]["to"] == "Best,\nPriya";
  }));

  driver_->click("[data-remove-snippet=\"0\"]");
  EXPECT_TRUE(toast_shown("Saved"));
  ASSERT_TRUE(wait_settings([](const Json& s) {
    return s["replacements"] == Json::array({{{"from", "sign off"}, {"to", "Best,\nPriya"}}});
  }));

  // A save made for another reason leaves a row not yet typed into out of the
  // file, while the page keeps showing it.
  wait_toast_gone();
  driver_->click("#add-snippet");
  driver_->click("[data-remove-snippet=\"0\"]");
  EXPECT_TRUE(toast_shown("Saved"));
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["replacements"] == Json::array(); }));
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('.snippet-row').length").get<int>(), 1);
  EXPECT_EQ(settings_file().dump().find(R"({"from":"","to":""})"), std::string::npos);
}

TEST_F(PagesTest, SettingsGeneralChangesReachTheFile) {
  Json settings = base_settings();
  settings["sarvam_api_key"] = "";
  settings["stt_language"] = "en-IN";
  settings["hotkey"] = "fn";
  write_settings(settings);
  start();

  // Not ready (cloud engine without a key): start-up opens Models on Cloud,
  // and the status card says why.
  EXPECT_TRUE(driver_->visible("#page-models"));
  EXPECT_TRUE(driver_->visible("[data-models-panel=cloud]"));
  EXPECT_EQ(driver_->text("#status-card .status-title"), "Setup needed");
  EXPECT_EQ(driver_->text("#status-card .status-line"), "Add an API key to start.");

  go("settings");
  // The unknown stored language is one extra entry, still selected.
  EXPECT_EQ(driver_->exec("return document.getElementById('language-select').options.length").get<int>(), 25);
  EXPECT_EQ(driver_->exec("return document.getElementById('language-select').value").get<std::string>(), "en-IN");
  driver_->select("#language-select", "hi");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["stt_language"] == "hi"; }));
  EXPECT_TRUE(toast_shown("Saved"));

  // Engine: local, then back to the cloud, which saves quietly without a key.
  driver_->click("[data-engine=local]");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["stt_provider"] == "local"; }));
  EXPECT_EQ(driver_->text("#status-card .status-line"), "Download a speech model to start.");
  wait_toast_gone();
  driver_->click("[data-engine=cloud]");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["stt_provider"] == "sarvam"; }));
  EXPECT_FALSE(driver_->exec("return document.getElementById('toast').classList.contains('show')").get<bool>());
  EXPECT_NE(driver_->text("#provider-block").find("No Sarvam key yet."), std::string::npos);

  // Model list.
  EXPECT_EQ(driver_->exec("return document.querySelector('#model-select option[value=auto]').textContent")
                .get<std::string>(),
            "Automatic (Whisper Base)");
  driver_->select("#model-select", "tiny");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["local_model"] == "tiny"; }));
  EXPECT_EQ(driver_->text("#model-hint"), "Whisper Tiny isn't downloaded yet. Download it in Models.");

  // Shortcuts: the stored "fn" shows as the first Linux row.
  EXPECT_NE(driver_->text("#shortcut-summary").find("Right Ctrl"), std::string::npos);
  driver_->click("#edit-shortcuts");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('shortcuts').open"));
  EXPECT_EQ(driver_->exec("return [...document.querySelectorAll('#sc-hotkey option')].map(o => o.textContent).join('|')")
                .get<std::string>(),
            "Right Ctrl|Right Alt|Right Super");
  driver_->select("#sc-hotkey", "right_option");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["hotkey"] == "right_option"; }));
  driver_->select("#sc-max", "5");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["max_recording_mins"] == 5; }));
  EXPECT_NE(driver_->text("#sc-doubletap").find("Right Alt"), std::string::npos);
  driver_->click("#sc-reset");
  ASSERT_TRUE(wait_settings([](const Json& s) {
    return s["hotkey"] == "right_control" && s["max_recording_mins"] == 20;
  }));
  EXPECT_TRUE(driver_->wait_for("document.getElementById('sc-hotkey').value === 'right_control'"));
  driver_->click("#sc-done");
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('shortcuts').open"));
  EXPECT_NE(driver_->text("#shortcut-summary").find("20 min"), std::string::npos);

  // Name: saved trimmed when it changes.
  driver_->type("#name-field", "  Priya \n");
  driver_->click("#edit-shortcuts");
  driver_->click("#sc-close");
  ASSERT_TRUE(wait_settings([](const Json& s) { return s["user_name"] == "Priya"; }));

  // Permissions: only the microphone on Linux; a probe that hears nothing turns "Check" into "Grant".
  EXPECT_EQ(driver_->exec("return document.querySelectorAll('#permission-rows .perm-row').length").get<int>(), 1);
  EXPECT_EQ(driver_->text("#permission-rows button"), "Check");
  EXPECT_FALSE(driver_->visible("#permission-note"));
}

TEST_F(PagesTest, LaunchAtLoginSwitchAndItsRollback) {
  write_settings(base_settings());
  start();
  go("settings");
  fs::path entry = desktop_->home() / ".config/autostart/com.parloo.app.desktop";

  driver_->click("label.switch:has(#launch-switch)");
  EXPECT_TRUE(toast_shown("Will start at login"));
  EXPECT_TRUE(wait_until([&] { return fs::exists(entry); }, 5s));
  // The entry starts parloo, not the desktop program that wrote it.
  EXPECT_EQ(read_file(entry), parloo::autostart_desktop_entry(fs::canonical(PARLOO_BINARY).string()));

  driver_->click("label.switch:has(#launch-switch)");
  EXPECT_TRUE(toast_shown("Won't start at login"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(entry); }, 5s));

  // The autostart folder cannot be made: the error shows and the switch goes back.
  fs::remove_all(entry.parent_path());
  write_file(entry.parent_path(), "not a folder");
  driver_->click("label.switch:has(#launch-switch)");
  EXPECT_TRUE(error_toast_shown());
  EXPECT_FALSE(driver_->exec("return document.getElementById('launch-switch').checked").get<bool>());
}

TEST_F(PagesTest, StatusCardFailingSaveAndConfirmDialog) {
  write_settings(base_settings());
  write_history(history_records(3, now_ms()));
  start();

  EXPECT_EQ(driver_->text("#status-card .status-title"), "Ready to dictate");
  EXPECT_EQ(driver_->text("#status-card .status-line"), "Hold Right Ctrl · Sarvam Saaras v4");
  driver_->click("#status-card button");
  EXPECT_TRUE(driver_->visible("#scratch"));
  EXPECT_TRUE(driver_->exec("return document.activeElement === document.querySelector('#scratch textarea')").get<bool>());

  // Confirmation dialog: Cancel has the focus; Escape, the backdrop and Cancel all say no.
  go("settings");
  driver_->click("[data-settings-tab=privacy]");
  EXPECT_EQ(driver_->text("#history-count"), "3 dictations stored on this computer.");
  driver_->click("#clear-history");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  EXPECT_EQ(driver_->text("#confirm-title"), "Delete all dictation history?");
  EXPECT_EQ(driver_->text("#confirm-ok"), "Delete history");
  EXPECT_EQ(driver_->exec("return document.activeElement.id").get<std::string>(), "confirm-cancel");
  driver_->keys("\xEE\x80\x8C");
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('confirm').open"));
  driver_->click("#clear-history");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  driver_->click_at(8, 8);
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('confirm').open"));
  driver_->click("#clear-history");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  driver_->click("#confirm-cancel");
  EXPECT_TRUE(driver_->wait_for("!document.getElementById('confirm').open"));
  EXPECT_EQ(Json::parse(read_file(data_dir() / "history.json")).size(), 3u);

  driver_->click("#clear-history");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('confirm').open"));
  driver_->click("#confirm-ok");
  EXPECT_TRUE(toast_shown("History cleared"));
  EXPECT_TRUE(wait_until([&] { return read_file(data_dir() / "history.json") == "[]"; }, 5s));
  EXPECT_TRUE(driver_->wait_for("document.getElementById('history-count').textContent === 'Nothing stored yet.'"));
  EXPECT_TRUE(driver_->exec("return document.getElementById('clear-history').disabled").get<bool>());

  // A save that cannot happen shows its error as an error toast. (Something
  // unusable in the file's own place is kept aside and the save goes on; a
  // directory where its lock file belongs stops it.)
  fs::remove(data_dir() / "settings.json.lock");
  fs::create_directories(data_dir() / "settings.json.lock" / "in-the-way");
  wait_toast_gone();
  driver_->click("label.switch:has(#save-history)");
  EXPECT_TRUE(error_toast_shown());
  EXPECT_FALSE(toast_text().empty());
}

class OverlayTest : public PagesTest {
 protected:
  void start_with_microphone() {
    // As on a usual desktop: the see-through overlay is composited. (Without
    // a compositing manager its page does not advance transitions.)
    desktop_->start_compositor();
    mic_ = std::make_unique<PipeMicrophone>(*desktop_);
    auto env = mic_->env();
    env["PARLOO_SARVAM_URL"] = service_.url();
    start(env);
    overlay_ = find_overlay();
    ASSERT_FALSE(overlay_.empty()) << "no overlay page among the automation windows";
    driver_->switch_to(overlay_);
    ASSERT_TRUE(driver_->exec(kOverlayRecorder).get<bool>());
  }

  std::string find_overlay() {
    for (const auto& handle : driver_->windows()) {
      driver_->switch_to(handle);
      if (driver_->exec("return document.title").get<std::string>() == "Parloo Overlay") return handle;
    }
    return "";
  }

  Json log() { return driver_->exec("return window.__log"); }
  bool logged(const std::string& predicate) {
    return driver_->wait_for("window.__log.some(s => " + predicate + ")", 30s);
  }

  FakeSpeechService service_;
  std::unique_ptr<PipeMicrophone> mic_;
  std::string overlay_;
};

TEST_F(OverlayTest, FollowsARealDictation) {
  write_settings(base_settings());
  start_with_microphone();
  auto speech = PipeMicrophone::speech("hello there, this is a test of the overlay", desktop_->home());
  service_.answer("hello there this is a test");
  InputSender keys;

  keys.key("Control_R", true);
  ASSERT_TRUE(logged("s.state === 'listening' && !s.pillHidden"));
  mic_->play(speech);
  mic_->play(std::vector<int16_t>(16000 * 3 / 2, 0));  // a pause: the live text arrives
  mic_->play(speech);
  ASSERT_TRUE(wait_until([&] { return mic_->idle(); }, 30s));
  std::this_thread::sleep_for(300ms);
  keys.key("Control_R", false);

  ASSERT_TRUE(logged("s.state === 'done'")) << log().dump();
  EXPECT_TRUE(logged("s.state === 'listening' && s.lvl > 0.05")) << "the level meter never moved";
  EXPECT_TRUE(logged("s.state === 'thinking'"));
  EXPECT_TRUE(logged("!s.bubbleHidden && s.bubble.includes('hello there this is a test')"))
      << "no live text: " << log().dump();
  // Done hides itself.
  EXPECT_TRUE(driver_->wait_for("document.getElementById('pill').classList.contains('hidden')", 5s));
  EXPECT_GE(service_.requests(), 1);

  // A failing service: the error shows and hides itself after 4.5 s.
  service_.answer("", 500);
  driver_->exec("window.__log = []; return true;");
  keys.key("Control_R", true);
  ASSERT_TRUE(logged("s.state === 'listening'"));
  mic_->play(speech);
  ASSERT_TRUE(wait_until([&] { return mic_->idle(); }, 30s));
  keys.key("Control_R", false);
  ASSERT_TRUE(logged("s.state === 'error' && s.error && s.text.length > 0 && s.bubbleHidden")) << log().dump();
  EXPECT_TRUE(driver_->wait_for("document.getElementById('pill').classList.contains('hidden')", 10s));
}

TEST_F(OverlayTest, HandsFreeShowsItsTimer) {
  write_settings(base_settings());
  start_with_microphone();
  service_.answer("hands free words");
  InputSender keys;

  keys.tap("Control_R", 60ms);
  std::this_thread::sleep_for(120ms);
  keys.tap("Control_R", 60ms);
  ASSERT_TRUE(logged("s.state === 'locked' && s.timer === '0:00 / 20:00'")) << log().dump();
  EXPECT_TRUE(logged("s.state === 'locked' && s.timer === '0:01 / 20:00'"));
  // The wider pill (after its 0.25 s transition).
  EXPECT_TRUE(driver_->wait_for("getComputedStyle(document.getElementById('pill')).minWidth === '168px'", 5s))
      << driver_->exec("return getComputedStyle(document.getElementById('pill')).minWidth").dump();
  auto speech = PipeMicrophone::speech("testing hands free", desktop_->home());
  mic_->play(speech);
  ASSERT_TRUE(wait_until([&] { return mic_->idle(); }, 30s));
  keys.tap("Control_R", 60ms);
  EXPECT_TRUE(logged("s.state === 'thinking' || s.state === 'done'")) << log().dump();
}

}  // namespace
