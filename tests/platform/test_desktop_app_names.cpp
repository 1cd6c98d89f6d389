// Applications' names for the window classes the history keeps: matched
// against desktop entries, and the history reply that carries them, with real
// .desktop files in the session's data directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/start_up.h"
#include "app/commands.h"
#include "desktop_harness.h"
#include "platform/app.h"
#include "platform/desktop_apps.h"
#include "platform/linux_system.h"

using namespace parloo;
using namespace parloo::desktop;
using namespace parloo::testing;
using Json = nlohmann::json;

// Checks how window classes become application names, first by calling the matcher on a hand-built
// entry list, then by running get_history over .desktop files and a history.json written to disk.
// In the second test the state is loaded from that file and given the desktop services before the
// command runs. The reply is compared by position with the classes written, and the file is read
// back afterwards.
TEST(AppNames, MatchStartupClassThenFileId) {
  // Each entry is a file id, its StartupWMClass (empty when unset) and its name. The last two both
  // answer to "editor", and the file id match is listed first, so taking the first hit of either
  // kind would give the wrong name.
  const std::vector<DesktopEntry> entries = {
      {"google-chrome.desktop", "", "Google Chrome"},
      {"firefox-esr.desktop", "firefox-esr", "Firefox ESR"},
      {"org.mozilla.Thunderbird.desktop", "", "Thunderbird"},
      {"code.desktop", "Code", "Visual Studio Code"},
      {"code-url-handler.desktop", "", "Visual Studio Code - URL Handler"},
      {"nameless.desktop", "Nameless", ""},
      {"editor.desktop", "", "Editor by id"},
      {"other-editor.desktop", "editor", "Editor by class"},
  };
  struct Case {
    const char* wm_class;
    const char* name;
  } cases[] = {
      {"Google-chrome", "Google Chrome"},       // the file id, case aside
      {"firefox-esr", "Firefox ESR"},           // StartupWMClass
      {"Firefox-esr", "Firefox ESR"},           // StartupWMClass, case aside
      {"thunderbird", "Thunderbird"},           // the id's last dotted part
      {"Code", "Visual Studio Code"},
      {"editor", "Editor by class"},            // StartupWMClass before the file id
      {"Nameless", ""},                         // an entry without a name is no match
      {"xterm", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(application_name_for_class(entries, c.wm_class), c.name) << c.wm_class;
  }
}

TEST(AppNames, HistoryReplyNamesAppsFromInstalledEntries) {
  DesktopSession session;
  auto applications = session.home() / ".local/share/applications";
  write_file(applications / "google-chrome.desktop",
             "[Desktop Entry]\nType=Application\nName=Google Chrome\nName[de]=Google Chrome DE\n"
             "Exec=/bin/true\n");
  write_file(applications / "org.mozilla.Thunderbird.desktop",
             "[Desktop Entry]\nType=Application\nName=Thunderbird Mail\nExec=/bin/true\n");
  // The id "work-browser" has nothing in common with the class "firefox", so StartupWMClass alone
  // can link them.
  write_file(applications / "work-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Work Browser\nStartupWMClass=firefox\nExec=/bin/true\n");
  // Hidden entries are deleted ones: never a name.
  write_file(applications / "gone.desktop",
             "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=/bin/true\n");

  TempDir data;
  Json records = Json::array();
  const char* classes[] = {"Google-chrome", "firefox", "thunderbird", "gone", "xterm", ""};
  // Times run from 1000 to 1005, one per record, in the order of the classes.
  uint64_t at = 1000;
  for (const char* wm_class : classes) {
    records.push_back({{"at", at++}, {"words", 2}, {"audio_secs", 1.0}, {"latency_ms", 10}, {"app", wm_class},
                       {"provider", "local"}, {"polished", false}, {"dictionary_fixes", 0}, {"text", "hi"}});
  }
  write_file(data.path() / "history.json", records.dump());
  LoadedApp loaded = load_app_state(data.path());
  loaded.state->platform = desktop_services();
  AppHandle app(loaded.state, nullptr);

  auto reply = run_command(app, "get_history", Json::object());
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  Json list = Json::parse(*reply);
  // Fatal, because the loop below indexes two six-element arrays by the reply's length.
  ASSERT_EQ(list.size(), 6u);
  // "gone" and "xterm" have no usable entry, so the reply falls back to the class itself, where
  // the matcher alone returns an empty string.
  const char* shown[] = {"Google Chrome", "Work Browser", "Thunderbird Mail", "gone", "xterm", ""};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["app"], shown[i]) << classes[i];
    EXPECT_EQ(list[i]["app_class"], classes[i]);
  }
  // The file keeps the classes.
  Json stored = Json::parse(read_file(data.path() / "history.json"));
  // Record 1 was shown as "Work Browser" in the reply, so a name written back to disk would show
  // up here.
  EXPECT_EQ(stored[1]["app"], "firefox");
  EXPECT_FALSE(stored[1].contains("app_class"));
}
