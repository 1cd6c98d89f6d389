// Paste delivery on X11: the shell's GTK clipboard and the XTest shortcut,
// into a focused target program, with the user's clipboard (set and read
// with xclip, a separate client) restored afterwards.
#include <gtest/gtest.h>

#include <iostream>

#include "desktop_harness.h"
#include "core/jsonio.h"

using namespace parloo;
using namespace parloo::testing;

namespace {

class Paste : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : probe.lines()) std::cerr << "probe: " << line.substr(0, 300) << "\n";
      for (const auto& line : target.lines()) std::cerr << "target: " << line.substr(0, 300) << "\n";
    }
  }

  void start(std::vector<std::string> target_args = {}) {
    session.emplace();
    input.emplace();
    std::vector<std::string> argv = {helper_path("desktop_paste_target")};
    argv.insert(argv.end(), target_args.begin(), target_args.end());
    target = session->start(argv, "target.log");
    auto ready = target.wait_for_line("READY ", 30s);
    ASSERT_TRUE(ready) << "target did not start";
    target_window = std::stoul(ready->substr(6));
    probe = session->start({helper_path("desktop_probe"), "--paste"}, "probe.log");
    ASSERT_TRUE(probe.wait_for_line("READY", 60s)) << "probe did not start";
    // Pastes go to the focused window: make sure it is the target.
    ASSERT_TRUE(input->focus(target_window)) << "the target did not get the focus";
  }

  // The user copies: xclip owns the clipboard until someone else takes it.
  void user_copies(const std::string& data, const std::string& type = "UTF8_STRING") {
    auto path = session->home() / "copied";
    write_file(path, data);
    copier = session->start({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", path.string()},
                            "xclip-in.log");
    ASSERT_TRUE(wait_until([&] { return clipboard(type) == data; }, 10s)) << "xclip did not take the clipboard";
  }

  // What another application gets from the clipboard; nullopt when empty.
  std::optional<std::string> clipboard(const std::string& type = "UTF8_STRING") {
    Child reader = session->start({"xclip", "-selection", "clipboard", "-t", type, "-o"}, "xclip-out.log");
    std::string out = reader.read_all(10s);
    auto code = reader.wait_exit(10s);
    if (!code || *code != 0) return std::nullopt;
    return out;
  }

  void paste(const std::string& text) {
    probe.write_line("paste " + json_quote(text));
    auto result = probe.wait_for_line("PASTED", 30s);
    ASSERT_TRUE(result);
    ASSERT_EQ(*result, "PASTED ok");
  }

  bool target_shows(const std::string& text) {
    std::string expected = "TEXT " + json_quote(text);
    auto seen = [&] {
      for (const auto& line : target.lines()) {
        if (line == expected) return true;
      }
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!seen() && std::chrono::steady_clock::now() < deadline) target.read_line(100ms);
    return seen();
  }

  std::optional<DesktopSession> session;
  std::optional<InputSender> input;
  Child target;
  Child probe;
  Child copier;
  unsigned long target_window = 0;

};

}  // namespace

TEST_F(Paste, TextArrivesAndTheUsersTextComesBack) {
  start();
  user_copies("X");
  paste("hello world");
  EXPECT_TRUE(target_shows("hello world"));
  EXPECT_TRUE(wait_until([&] { return clipboard() == "X"; }, 10s)) << "clipboard: " << clipboard().value_or("(empty)");
}

TEST_F(Paste, QuickPastesKeepTheUsersTextAndRestoreItOnce) {
  start();
  user_copies("X");
  paste("one ");
  paste("two ");
  paste("three");
  EXPECT_TRUE(target_shows("one two three"));
  EXPECT_TRUE(wait_until([&] { return clipboard() == "X"; }, 10s));
  // Restored once and left alone: it stays the user's text.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(clipboard(), "X");
}

// A busy target asks for the text long after the shortcut: the user's
// clipboard comes back only once it has, or it would get that instead.
TEST_F(Paste, ASlowTargetStillGetsTheText) {
  start({"--slow-paste", "1500"});
  user_copies("X");
  paste("hello world");
  EXPECT_TRUE(target_shows("hello world"));
  EXPECT_TRUE(wait_until([&] { return clipboard() == "X"; }, 10s)) << "clipboard: " << clipboard().value_or("(empty)");
}

TEST_F(Paste, AnEmptyClipboardIsEmptyAgain) {
  start();
  ASSERT_FALSE(clipboard().has_value());
  paste("text");
  EXPECT_TRUE(target_shows("text"));
  EXPECT_TRUE(wait_until([&] { return !clipboard().has_value(); }, 10s));
}

TEST_F(Paste, AnImageOnTheClipboardSurvives) {
  start();
  auto png = read_file(std::filesystem::path(PARLOO_SOURCE_DIR) / "icons" / "parloo.png");
  ASSERT_FALSE(png.empty());
  user_copies(png, "image/png");
  paste("caption");
  EXPECT_TRUE(target_shows("caption"));
  EXPECT_TRUE(wait_until([&] { return clipboard("image/png") == png; }, 10s));
  auto targets = clipboard("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("image/png"), std::string::npos);
}

TEST_F(Paste, SomethingCopiedRightAfterThePasteStays) {
  start();
  user_copies("X");
  paste("dictated");
  user_copies("copied meanwhile");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(clipboard(), "copied meanwhile");
}

TEST_F(Paste, TerminalsGetControlShiftV) {
  start({"Terminal target", "--class", "kitty"});
  user_copies("X");
  paste("ls");
  auto key = target.wait_for_line("KEY ctrl shift v", 15s);
  EXPECT_TRUE(key) << "no Ctrl+Shift+V reached the terminal";
  EXPECT_TRUE(wait_until([&] { return clipboard() == "X"; }, 10s));
}

TEST_F(Paste, OtherWindowsGetControlV) {
  start();
  paste("x");
  EXPECT_TRUE(target.wait_for_line("KEY ctrl v", 15s));
}
