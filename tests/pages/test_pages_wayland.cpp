// The real pages natively on Wayland: WebKitWebDriver starts the program
// under a headless sway (no Xwayland). Settings → Shortcuts shows the
// compositor lines for the chosen key; the status card and the Settings rows
// ask for the bind until the first `parloo hotkey` request arrives, or
// from the start when sway's configuration has the bind, and the
// compositor's paste protocols count as there. A dictation kept from before
// a restart is recovered with one click and pasted into the app behind.
#include "core/wav.h"
#include "model_fixtures.h"
#include "platform/wayland/sway_ipc.h"
#include "recognition/sarvam.h"
#include "program_fixtures.h"
#include "test_pages_driver.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

class WaylandPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwaySession::unavailable()) GTEST_SKIP() << *why;
    sway_.emplace("output HEADLESS-1 resolution 1400x1000\n" + extra_config());
    if (!sway_->started()) GTEST_SKIP() << sway_->failure();
    data_ = home_.path() / "data" / "com.parloo.app";
    write_file(data_ / "settings.json",
               R"({"stt_provider":"local","local_model":"tiny","hotkey":"right_control","onboarded":true})");
    install_model(data_ / "models", "tiny", kMicroShape);
    env_ = sway_->env();
    for (const auto& [name, value] : sway_program_env(home_.path(), *sway_)) env_[name] = value;
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    ASSERT_NO_FATAL_FAILURE(before_start());
    driver_ = std::make_unique<PageDriver>(env_, home_.path() / "webdriver.log");
    driver_->open(PARLOO_BINARY, {"--allow-automation"});
    ASSERT_TRUE(driver_->wait_for("document.documentElement.dataset.ready === 'true'", 60s))
        << "the main page never finished its first render";
  }

  virtual std::string extra_config() const { return ""; }
  // Files and programs a test needs before the program starts.
  virtual void before_start() {}

  void TearDown() override {
    if (HasFailure()) std::cerr << read_file(home_.path() / "webdriver.log").substr(0, 4000) << "\n";
    driver_.reset();
  }

  int hotkey(const std::string& event) {
    auto env = env_;
    return run_process({PARLOO_BINARY, "hotkey", event}, env).exit_code;
  }

  std::string lines(const std::string& css) { return driver_->text(css); }

  TempDir home_;
  std::optional<SwaySession> sway_;
  fs::path data_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<PageDriver> driver_;
};

class WaylandPagesBound : public WaylandPages {
 protected:
  std::string extra_config() const override {
    return "bindsym --no-repeat Control_R exec parloo hotkey press\n"
           "bindsym --release Control_R exec parloo hotkey release\n";
  }
};

// A dictation kept from before the restart, the cloud service up again, and
// a native GTK entry that had the focus before Parloo's window came.
class WaylandPagesKept : public WaylandPages {
 protected:
  void before_start() override {
    write_file(data_ / "settings.json", WdJson({{"stt_provider", "sarvam"},
                                              {"sarvam_api_key", "test-key"},
                                              {"hotkey", "right_control"},
                                              {"onboarded", true}})
                                            .dump());
    kept_at_ = now_ms() - 60000;
    write_file(data_ / "recordings" / "failed.json",
               WdJson::array({{{"at", kept_at_}, {"audio_secs", 2.0}, {"app", "Notes"},
                             {"error", "Could not reach Sarvam: Connection refused"}}})
                   .dump());
    write_file(data_ / "recordings" / ("failed-" + std::to_string(kept_at_) + ".wav"),
               encode_wav(std::vector<float>(32000, 0.1f)));
    service_.answer("words that were nearly lost");
    env_["PARLOO_SARVAM_URL"] = service_.url();
    ASSERT_TRUE(start_wayland_target(*sway_, target_)) << "the target did not start";
  }

  std::string focused_app() const {
    return desktop::wayland::focused_app_in_sway_tree(sway_->swaymsg({"-t", "get_tree"}).out);
  }

  FakeSpeechService service_;
  Child target_;
  int64_t kept_at_ = 0;
};

}  // namespace

// The binds are in sway's configuration but nobody has pressed the key yet.
TEST_F(WaylandPagesBound, ConfiguredBindIsReadyBeforeItsFirstPress) {
  EXPECT_TRUE(driver_->wait_for("document.querySelector('#status-card .status-title')?.textContent === "
                                "'Ready to dictate'"))
      << driver_->text("#status-card");
  driver_->click(".nav-item[data-page=\"settings\"]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-wayland-row=input_monitoring] .badge') !== null"))
      << driver_->text("[data-wayland-row=input_monitoring]");
}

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
  const Case cases[] = {{"right_option", "Alt_R", "ALT"}, {"right_command", "Super_R", "SUPER"},
                        {"right_control", "Control_R", "CTRL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    driver_->select("#sc-hotkey", c.hotkey);
    const std::string sway = std::string("bindsym --no-repeat ") + c.keysym + " exec parloo hotkey press\n" +
                             "bindsym --release " + c.keysym + " exec parloo hotkey release\n" +
                             "bindsym Escape exec parloo hotkey cancel";
    const std::string hyprland = std::string("bind = , ") + c.keysym + ", exec, parloo hotkey press\n" +
                                 "bindr = " + c.modifier + ", " + c.keysym + ", exec, parloo hotkey release\n" +
                                 "bindn = , Escape, exec, parloo hotkey cancel";
    EXPECT_TRUE(driver_->wait_for("document.getElementById('sc-sway').textContent === " + WdJson(sway).dump()))
        << lines("#sc-sway");
    EXPECT_EQ(lines("#sc-hyprland"), hyprland);
  }
  EXPECT_NE(driver_->text("#sc-wayland-notes").find("Escape"), std::string::npos);
  driver_->click("#sc-done");

  // The first press and release from a bind: the rows and the card turn ready.
  ASSERT_EQ(hotkey("press"), 0);
  ASSERT_EQ(hotkey("release"), 0);
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-wayland-row=input_monitoring] .badge') !== null", 20s))
      << driver_->text("[data-wayland-row=input_monitoring]");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('#status-card .status-title')?.textContent === "
                                "'Ready to dictate'",
                                20s))
      << driver_->text("#status-card");
}

// The one click under sway: Retry recognises the kept dictation with the
// service that is up now and types nothing; "Paste into the app focused now"
// steps the window aside and pastes into the entry that had the focus before.
TEST_F(WaylandPagesKept, RetriedFromTheDictationPageAndPastedIntoTheAppBehind) {
  const std::string at = std::to_string(kept_at_);
  ASSERT_TRUE(driver_->wait_for("document.querySelectorAll('#kept-list [data-kept]').length === 1"))
      << driver_->exec("return document.getElementById('kept').outerHTML").dump();
  ASSERT_TRUE(wait_until([&] { return focused_app() == "com.parloo.app"; }, 10s)) << focused_app();

  driver_->click("[data-kept-retry=\"" + at + "\"]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-recovered]') !== null", 20s));
  EXPECT_NE(driver_->text("[data-recovered]").find("words that were nearly lost"), std::string::npos);
  EXPECT_EQ(service_.requests(), 1);
  EXPECT_FALSE(fs::exists(data_ / "recordings" / ("failed-" + at + ".wav")));
  EXPECT_EQ(WdJson::parse(read_file(data_ / "history.json")).at(0)["text"], "words that were nearly lost");

  driver_->click("[data-recovered-paste]");
  const auto shows = [&](const std::string& text) {
    return wait_until(
        [&] {
          (void)target_.read_line(50ms);
          const auto& lines = target_.lines();
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line == "TEXT " + WdJson(text).dump();
          });
        },
        20s);
  };
  EXPECT_TRUE(shows("words that were nearly lost")) << "nothing was pasted into the app behind";
  EXPECT_EQ(focused_app(), "desktop_paste_target");
  EXPECT_TRUE(driver_->wait_for("document.querySelector('[data-recovered]') === null"));
  const auto& lines = target_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("TEXT "); }),
            1)
      << "the retry typed into the app as well";
}
