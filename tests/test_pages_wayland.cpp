// The real pages natively on Wayland: WebKitWebDriver starts the program
// under a headless sway (no Xwayland). Settings → Shortcuts shows the
// compositor lines for the chosen key; the status card and the Settings rows
// ask for the bind until the first `parloo hotkey` request arrives, or
// from the start when sway's configuration has the bind, and the
// compositor's paste protocols count as there.
#include "model_fixtures.h"
#include "sway_session.h"
#include "test_pages_driver.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

// Each test runs the program inside its own headless sway, with settings and a small model already
// in a temporary home before WebDriver launches it. The tests work the pages through driver_ and
// imitate the compositor's key binds by running separate `parloo hotkey` processes in the same
// environment, env_. A derived fixture changes only sway's configuration, through extra_config(),
// so the same start-up covers a session with the bind and one without.
class WaylandPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwaySession::unavailable()) GTEST_SKIP() << *why;
    // The call is made in SetUp, not in a constructor, so a derived class's extra_config() is the
    // one that runs. The output line ends with a newline, so appended binds start on a line of
    // their own.
    sway_.emplace("output HEADLESS-1 resolution 1400x1000\n" + extra_config());
    if (!sway_->started()) GTEST_SKIP() << sway_->failure();
    // Must stay the com.parloo.app directory under the XDG_DATA_HOME set below, or the program
    // would start without these settings and this model.
    data_ = home_.path() / "data" / "com.parloo.app";
    write_file(data_ / "settings.json",
               R"({"stt_provider":"local","local_model":"tiny","hotkey":"right_control","onboarded":true})");
    install_model(data_ / "models", "tiny", kMicroShape);
    env_ = sway_->env();
    env_["HOME"] = home_.path().string();
    env_["XDG_DATA_HOME"] = (home_.path() / "data").string();
    env_["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    env_["NO_AT_BRIDGE"] = "1";
    env_["TMPDIR"] = sway_->tmp().string();
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    driver_ = std::make_unique<PageDriver>(env_, home_.path() / "webdriver.log");
    driver_->open(PARLOO_BINARY, {"--allow-automation"});
    // A fatal failure here makes gtest skip the test body, but TearDown still runs and prints the
    // driver's log.
    ASSERT_TRUE(driver_->wait_for("document.documentElement.dataset.ready === 'true'", 60s))
        << "the main page never finished its first render";
  }

  virtual std::string extra_config() const { return ""; }

  void TearDown() override {
    if (HasFailure()) std::cerr << read_file(home_.path() / "webdriver.log").substr(0, 4000) << "\n";
    // Also reached after a skip in SetUp, when driver_ is still null and reset() does nothing.
    driver_.reset();
  }

  int hotkey(const std::string& event) {
    auto env = env_;
    return run_process({PARLOO_BINARY, "hotkey", event}, env).exit_code;
  }

  std::string lines(const std::string& css) { return driver_->text(css); }

  // Declaration order matters: members are destroyed in reverse, so the compositor goes before the
  // temporary home that holds the data and logs.
  TempDir home_;
  std::optional<SwaySession> sway_;
  fs::path data_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<PageDriver> driver_;
};

class WaylandPagesBound : public WaylandPages {
 protected:
  std::string extra_config() const override {
    // --no-repeat keeps a held key from sending press again and again; --release sends the second
    // event when the key goes up.
    return "bindsym --no-repeat Control_R exec parloo hotkey press\n"
           "bindsym --release Control_R exec parloo hotkey release\n";
  }
};

}  // namespace

// The binds are in sway's configuration but nobody has pressed the key yet.
TEST_F(WaylandPagesBound, ConfiguredBindIsReadyBeforeItsFirstPress) {
  // Until the card is rendered, ?. yields undefined, so the comparison is false and the wait goes
  // on instead of the script throwing.
  EXPECT_TRUE(driver_->wait_for("document.querySelector('#status-card .status-title')?.textContent === "
                                "'Ready to dictate'"))
      << driver_->text("#status-card");
  driver_->click(".nav-item[data-page=\"settings\"]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-wayland-row=input_monitoring] .badge') !== null"))
      << driver_->text("[data-wayland-row=input_monitoring]");
}

// The order of the steps matters: the first hotkey request turns the page ready, so the unbound
// state has to be checked before it.
TEST_F(WaylandPages, ShortcutsShowCompositorLinesAndTheBindTurnsReady) {
  {
    SCOPED_TRACE("before any bind");
    EXPECT_TRUE(driver_->wait_for("document.querySelector('#status-card .status-line')?.textContent === "
                                  "'Bind the key in your compositor.'"))
        << driver_->text("#status-card");
    driver_->click(".nav-item[data-page=\"settings\"]");
    ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-wayland-row=input_monitoring]') !== null"));
    EXPECT_NE(driver_->text("[data-wayland-row=input_monitoring]").find("Bind the key in your compositor"),
              std::string::npos);
    EXPECT_NE(driver_->text("[data-wayland-row=accessibility]").find("Ready"), std::string::npos)
        << "sway offers a virtual keyboard and data control";
  }

  driver_->click("#edit-shortcuts");
  ASSERT_TRUE(driver_->wait_for("document.getElementById('shortcuts').open"));
  EXPECT_TRUE(driver_->visible("#sc-wayland"));
  struct Case {
    const char* hotkey;
    const char* keysym;
    const char* modifier;
  };
  // The saved key is right_control, so the first case really changes the selection, and the last
  // one leaves the saved key selected when the dialog closes.
  const Case cases[] = {{"right_option", "Alt_R", "ALT"}, {"right_command", "Super_R", "SUPER"},
                        {"right_control", "Control_R", "CTRL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    driver_->select("#sc-hotkey", c.hotkey);
    const std::string sway = std::string("bindsym --no-repeat ") + c.keysym + " exec parloo hotkey press\n" +
                             "bindsym --release " + c.keysym + " exec parloo hotkey release\n" +
                             "bindsym Escape exec parloo hotkey cancel";
    // Only the release line names the modifier, because the key being let go is itself that
    // modifier and still counts as held: right_option gives "bind = , Alt_R" but "bindr = ALT,
    // Alt_R".
    const std::string hyprland = std::string("bind = , ") + c.keysym + ", exec, parloo hotkey press\n" +
                                 "bindr = " + c.modifier + ", " + c.keysym + ", exec, parloo hotkey release\n" +
                                 "bindn = , Escape, exec, parloo hotkey cancel";
    // dump() quotes the text as a JavaScript string with its newlines escaped; raw ones would
    // break the script.
    EXPECT_TRUE(driver_->wait_for("document.getElementById('sc-sway').textContent === " + WdJson(sway).dump()))
        << lines("#sc-sway");
    // Read once without waiting, so this relies on the page having filled both blocks by the time
    // the sway text matches.
    EXPECT_EQ(lines("#sc-hyprland"), hyprland);
  }
  EXPECT_NE(driver_->text("#sc-wayland-notes").find("Escape"), std::string::npos);
  driver_->click("#sc-done");

  // The first press and release from a bind: the rows and the card turn ready.
  ASSERT_EQ(hotkey("press"), 0);
  ASSERT_EQ(hotkey("release"), 0);
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-wayland-row=input_monitoring] .badge') !== null", 20s))
      << driver_->text("[data-wayland-row=input_monitoring]");
  // The Settings page is still open here; textContent reads the card's title even while the card
  // is not displayed.
  EXPECT_TRUE(driver_->wait_for("document.querySelector('#status-card .status-title')?.textContent === "
                                "'Ready to dictate'",
                                20s))
      << driver_->text("#status-card");
}
