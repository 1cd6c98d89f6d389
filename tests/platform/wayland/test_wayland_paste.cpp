// Paste on a wlroots compositor without an X server: a real headless sway,
// the back end's data-control clipboard and virtual keyboard, a native GTK
// entry (GDK_BACKEND=wayland) as the target, and the user's clipboard set
// and read with wl-copy / wl-paste, separate clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <thread>

#include "paste/clipboard.h"
#include "desktop_harness.h"
#include "core/jsonio.h"
#include "platform/wayland/wayland_paste.h"
#include "sway_session.h"

using namespace parloo;
using namespace parloo::desktop;
using namespace parloo::testing;

namespace {

// Bytes no text decoder would pass through unchanged.
std::string png_bytes() {
  std::string data("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>((i * 37) % 256));
  data.append(std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  return data;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class WaylandPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwaySession::unavailable()) GTEST_SKIP() << *why;
    if (!installed("wl-copy") || !installed("wl-paste")) GTEST_SKIP() << "wl-clipboard is not installed";
    sway_.emplace("output HEADLESS-1 resolution 1280x800\n");
    if (!sway_->started()) GTEST_SKIP() << sway_->failure();
    // The back end runs in this process and finds sway the usual way.
    for (const auto& [key, value] : sway_->env()) ::setenv(key.c_str(), value.c_str(), 1);
  }

  void TearDown() override {
    finish();
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // Ends one case's programs and back end (the session stays).
  void finish() {
    if (HasFailure()) {
      for (const auto& line : target_.lines()) std::cerr << "target: " << line.substr(0, 300) << "\n";
    }
    delivery_.reset();
    backend_.reset();
    target_.stop();
    for (auto& copier : copiers_) copier.stop();
    copiers_.clear();
  }

  void start_target(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{helper_path("desktop_paste_target"), "--wayland"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    target_ = sway_->start(argv, "target.log", {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(target_.wait_for_line("READY", 30s)) << "the target did not start";
    // The only window: sway focuses it.
    ASSERT_TRUE(wait_until([&] { return focused_is_target(); }, 10s))
        << sway_->swaymsg({"-t", "get_tree"}).out.substr(0, 3000);
  }

  bool focused_is_target() {
    auto tree = sway_->swaymsg({"-t", "get_tree"}).out;
    auto at = tree.find("\"app_id\": \"desktop_paste_target\"");
    if (at == std::string::npos) return false;
    auto focused = tree.rfind("\"focused\": ", at);
    return focused != std::string::npos && tree.compare(focused, 15, "\"focused\": true") == 0;
  }

  void make_backend(const std::string& app_id = "", PasteTimings timings = {}, WaylandPasteOptions options = {}) {
    options.focused_app_id = [app_id] { return app_id; };
    auto made = make_wayland_paste_backend(options);
    ASSERT_TRUE(made) << made.error().message;
    backend_ = *made;
    delivery_ = PasteDelivery::create(backend_, timings);
  }

  // The user copies: wl-copy keeps serving until someone else takes over.
  void user_copies(const std::string& data, const std::string& type = "") {
    std::vector<std::string> argv{"/usr/bin/wl-copy", "--foreground"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", type});
    copiers_.push_back(sway_->start(argv, "wl-copy.log"));
    copiers_.back().write(data);
    copiers_.back().close_input();
    const std::string check_type = type.empty() ? "text/plain" : type;
    ASSERT_TRUE(wait_until([&] { return clipboard(check_type) == data; }, 10s)) << "wl-copy did not take the clipboard";
  }

  std::optional<std::string> clipboard(const std::string& type) {
    auto result = sway_->run({"/usr/bin/timeout", "5", "/usr/bin/wl-paste", "--no-newline", "--type", type});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
  }
  std::vector<std::string> clipboard_types() {
    auto result = sway_->run({"/usr/bin/timeout", "5", "/usr/bin/wl-paste", "--list-types"});
    auto types = split_lines(result.out);
    std::sort(types.begin(), types.end());
    return types;
  }

  bool target_shows(const std::string& text) {
    const std::string expected = "TEXT " + json_quote(text);
    auto seen = [&] { return std::find(target_.lines().begin(), target_.lines().end(), expected) != target_.lines().end(); };
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!seen() && std::chrono::steady_clock::now() < deadline) target_.read_line(100ms);
    return seen();
  }
  bool target_saw_key(const std::string& line) {
    auto seen = [&] { return std::find(target_.lines().begin(), target_.lines().end(), line) != target_.lines().end(); };
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!seen() && std::chrono::steady_clock::now() < deadline) target_.read_line(100ms);
    return seen();
  }

  std::optional<SwaySession> sway_;
  Child target_;
  std::vector<Child> copiers_;
  std::shared_ptr<ClipboardBackend> backend_;
  std::shared_ptr<PasteDelivery> delivery_;
};

}  // namespace

// The user's clipboard, text or image, is back exactly after the paste; the
// transcript reached the entry through Ctrl+V (or Ctrl+Shift+V where the
// target is a terminal).
TEST_F(WaylandPaste, PastesIntoNativeEntryAndGivesTheClipboardBack) {
  struct Case {
    const char* name;
    std::string app_id;       // what the focused-app hook answers
    std::string target_flag;  // --terminal: only Ctrl+Shift+V pastes
    std::string copied;
    std::string type;  // empty: wl-copy's text types
    std::string key_line;
  };
  const Case cases[] = {
      {"text, Ctrl+V", "", "", "the user's own words", "", "KEY ctrl v"},
      {"image, Ctrl+V", "", "", png_bytes(), "image/png", "KEY ctrl v"},
      {"text, terminal, Ctrl+Shift+V", "foot", "--terminal", "echo hello", "", "KEY ctrl shift v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_target(c.target_flag.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.target_flag});
    make_backend(c.app_id);
    user_copies(c.copied, c.type);
    const auto types_before = clipboard_types();
    const std::string check_type = c.type.empty() ? "text/plain" : c.type;

    const std::string transcript = std::string("dictated: ") + c.name;
    ASSERT_TRUE(delivery_->paste(transcript));
    EXPECT_TRUE(target_saw_key(c.key_line));
    EXPECT_TRUE(target_shows(transcript));
    ASSERT_TRUE(delivery_->wait_for_restores(10s));
    EXPECT_EQ(clipboard_types(), types_before);
    EXPECT_EQ(clipboard(check_type), c.copied);
    finish();
  }
}

// Quick pastes take over the pending restore: the user's text comes back
// once, after the last; an empty clipboard is empty again.
TEST_F(WaylandPaste, QuickPastesAndAnEmptyClipboard) {
  start_target();
  make_backend();
  ASSERT_FALSE(clipboard("text/plain").has_value());
  ASSERT_TRUE(delivery_->paste("one "));
  ASSERT_TRUE(delivery_->wait_for_restores(10s));
  EXPECT_TRUE(target_shows("one "));
  EXPECT_FALSE(clipboard("text/plain").has_value()) << "the empty clipboard was not cleared again";

  user_copies("X");
  for (const char* piece : {"two ", "three ", "four"}) ASSERT_TRUE(delivery_->paste(piece));
  EXPECT_TRUE(target_shows("one two three four"));
  ASSERT_TRUE(delivery_->wait_for_restores(10s));
  EXPECT_EQ(clipboard("text/plain"), "X");
}

// A clipboard over the size limit keeps its text (as every text type).
TEST_F(WaylandPaste, LargeClipboardKeepsItsText) {
  start_target();
  WaylandPasteOptions options;
  options.max_total_bytes = 3000;  // wl-copy offers the text as five types: 5000 bytes in all
  make_backend("", {}, options);
  const std::string copied(1000, 'k');
  user_copies(copied);
  ASSERT_GT(clipboard_types().size() * copied.size(), options.max_total_bytes) << "the limit is not passed";
  ASSERT_TRUE(delivery_->paste("small"));
  EXPECT_TRUE(target_shows("small"));
  ASSERT_TRUE(delivery_->wait_for_restores(10s));
  EXPECT_EQ(clipboard("text/plain"), copied);
  EXPECT_EQ(clipboard("text/plain;charset=utf-8"), copied);
}

// Someone copies between the paste and its restore: their content stays.
TEST_F(WaylandPaste, KeepsWhatSomeoneElseCopiedMeanwhile) {
  start_target();
  make_backend("", {std::chrono::milliseconds(25), std::chrono::milliseconds(3000)});
  user_copies("before the paste");
  ASSERT_TRUE(delivery_->paste("the transcript"));
  ASSERT_TRUE(target_shows("the transcript"));
  user_copies("copied meanwhile");
  ASSERT_TRUE(delivery_->wait_for_restores(10s));
  EXPECT_EQ(clipboard("text/plain"), "copied meanwhile");
}

// A clipboard owner that never hands over one format: the paste still goes
// through (the format is left out, after the per-format limit) and the
// formats it did hand over come back.
TEST_F(WaylandPaste, OwnerThatNeverWritesDoesNotHoldThePasteUp) {
  start_target();
  make_backend();
  Child owner = sway_->start({helper_path("wayland_stuck_source"), "owner's text"}, "stuck.log");
  ASSERT_TRUE(owner.wait_for_line("READY", 10s));
  ASSERT_TRUE(delivery_->paste("past the stuck owner"));
  EXPECT_TRUE(target_shows("past the stuck owner"));
  ASSERT_TRUE(delivery_->wait_for_restores(10s));
  EXPECT_EQ(clipboard_types(), std::vector<std::string>{"text/plain;charset=utf-8"});
  EXPECT_EQ(clipboard("text/plain;charset=utf-8"), "owner's text");
}

// Without the protocols (or without a compositor) the back end says so at
// once, and the protocol check says no.
TEST(WaylandPasteProtocols, MissingProtocolsAreAClearError) {
  if (SwaySession::unavailable() && !installed("true")) GTEST_SKIP();
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  Child bare({helper_path("wayland_bare_compositor"), "bare-0"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  ASSERT_TRUE(bare.wait_for_line("READY", 10s));
  struct Case {
    const char* display;
    const char* message_part;
  };
  const Case cases[] = {
      {"bare-0", "offers no clipboard access (data-control) and no virtual keyboard"},
      {"nothing-here", "cannot reach the Wayland compositor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    ::setenv("WAYLAND_DISPLAY", c.display, 1);
    auto made = make_wayland_paste_backend();
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message.find(c.message_part), std::string::npos) << made.error().message;
    EXPECT_FALSE(wayland_paste_protocols_offered());
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

// Under sway both protocols are there.
TEST_F(WaylandPaste, SwayOffersBothProtocols) {
  auto offered = wayland_paste_protocols();
  ASSERT_TRUE(offered) << offered.error().message;
  EXPECT_TRUE(offered->data_control);
  EXPECT_TRUE(offered->virtual_keyboard);
  EXPECT_TRUE(wayland_paste_protocols_offered());
}

// Paste call -> text in the target: the virtual keyboard under sway against
// XTest under Xvfb (the X11 back end in the probe program), median of 20.
//   build/tests/test_wayland_paste --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
TEST_F(WaylandPaste, DISABLED_Figures) {
  auto report = [](const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%s: paste call -> text in the entry: median %.1f ms, min %.1f ms, max %.1f ms over %zu\n", what,
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  };
  constexpr int kRuns = 20;
  std::string shown;
  {
    start_target();
    make_backend();
    user_copies("X");
    std::this_thread::sleep_for(400ms);  // past the keymap's settling, as in a running session
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
      const std::string piece = "w" + std::to_string(i) + " ";
      shown += piece;
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(delivery_->paste(piece));
      ASSERT_TRUE(target_shows(shown));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      ASSERT_TRUE(delivery_->wait_for_restores(10s));
    }
    report("Wayland (sway 1.7, data-control + virtual keyboard)", ms);
    finish();
  }
  {
    DesktopSession session;
    InputSender input;
    Child target = session.start({helper_path("desktop_paste_target")}, "target.log");
    auto ready = target.wait_for_line("READY ", 30s);
    ASSERT_TRUE(ready);
    Child probe = session.start({helper_path("desktop_probe"), "--paste"}, "probe.log");
    ASSERT_TRUE(probe.wait_for_line("READY", 60s));
    ASSERT_TRUE(input.focus(std::stoul(ready->substr(6))));
    std::vector<double> ms;
    shown.clear();
    for (int i = 0; i < kRuns; ++i) {
      const std::string piece = "x" + std::to_string(i) + " ";
      shown += piece;
      const std::string expected = "TEXT " + json_quote(shown);
      const auto started = std::chrono::steady_clock::now();
      probe.write_line("paste " + json_quote(piece));
      ASSERT_TRUE(target.wait_for_line(expected, 15s));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      ASSERT_TRUE(probe.wait_for_line("PASTED", 15s));
      std::this_thread::sleep_for(600ms);  // past the restore
    }
    report("X11 (Xvfb, GTK clipboard + XTest)", ms);
  }
}
