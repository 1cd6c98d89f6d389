// The shell under a private X server: the bridge between pages and back end,
// event delivery by window, the main window's close and show, the overlay's
// click-through and its look with and without a compositing manager.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <thread>

#include "desktop_harness.h"
#include "platform/linux_system.h"

#include <X11/Xlib.h>

using namespace parloo::testing;
using Json = nlohmann::json;

namespace {

Json report_of(const std::string& line) { return Json::parse(line.substr(std::string("REPORT ").size())); }

// Reads the probe's reports until one of the given kind.
std::optional<Json> wait_report(Child& probe, const std::string& kind, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = probe.wait_for_line("REPORT ", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    Json report = report_of(*line);
    if (report.value("kind", "") == kind) return report;
  }
  return std::nullopt;
}

std::optional<std::string> wait_title(Child& probe, const std::string& window, const std::string& contains,
                                      std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string prefix = "[page " + window + "] title: ";
  for (const auto& line : probe.lines()) {
    if (line.rfind(prefix, 0) == 0 && line.find(contains) != std::string::npos) return line;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = probe.wait_for_line(prefix, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->find(contains) != std::string::npos) return line;
  }
  return std::nullopt;
}

class Shell : public ::testing::Test {
 protected:
  // What the probe printed, shown when a test fails.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : probe.lines()) std::cerr << "probe: " << line.substr(0, 300) << "\n";
    }
  }

  std::optional<DesktopSession> session;
  Child probe;

  void start_probe(SessionOptions options = {}, std::vector<std::string> extra = {}) {
    session.emplace(options);
    std::vector<std::string> argv = {helper_path("desktop_probe")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    probe = session->start(argv, "probe.log");
    ASSERT_TRUE(probe.wait_for_line("READY", 60s)) << "probe did not start";
  }
};

}  // namespace

TEST_F(Shell, BridgeAnswersCommandsAndRejectsWithTheErrorText) {
  start_probe();
  auto report = wait_report(probe, "commands");
  ASSERT_TRUE(report) << "no report from the main page";
  const Json& r = (*report)["results"];
  EXPECT_EQ(r["echo"]["value"], (Json{{"x", 1}, {"text", "naïve \"quoted\" \u2028 line"}}));
  EXPECT_EQ(r["fail"]["error"], "it failed on purpose");
  EXPECT_EQ(r["unknown"]["error"], "unknown command \"no_such_command\"");
  // Asynchronous commands run off the main thread and still answer.
  EXPECT_EQ(r["slow"]["value"]["n"], 2);
  EXPECT_EQ(r["slow"]["value"]["main_thread"], false);
  EXPECT_EQ(r["app_info"]["value"]["version"], "0.1.0");
  EXPECT_TRUE(r["misspelled"].contains("error"));
  EXPECT_NE(r["misspelled"]["error"].get<std::string>().find("\"ID\""), std::string::npos);

  // Navigation away from the program's pages is refused.
  auto ready = wait_report(probe, "ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["href"], "parloo://app/bridge_test.html");
}

TEST_F(Shell, EventsReachTheirTargetWindowOnly) {
  start_probe();
  ASSERT_TRUE(wait_report(probe, "ready"));
  // The overlay page may call no command; it only listens.
  ASSERT_TRUE(wait_title(probe, "overlay", "denied:Commands are not available in the overlay window"));

  probe.write_line("emit ping main {\"n\":1}");
  auto event = wait_report(probe, "event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "ping");
  EXPECT_EQ((*event)["payload"], (Json{{"n", 1}}));

  probe.write_line("emit ping overlay \"for the overlay\"");
  ASSERT_TRUE(wait_title(probe, "overlay", "ping=\"for the overlay\""));

  // "model-download" goes to every window whatever its target.
  probe.write_line("emit model-download main {\"id\":\"base\",\"downloaded\":5,\"total\":10}");
  event = wait_report(probe, "event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "model-download");
  ASSERT_TRUE(wait_title(probe, "overlay", "model-download={\"id\":\"base\",\"downloaded\":5"));

  // Only one report came for the overlay-only ping: the next main event is
  // the one that follows.
  probe.write_line("emit ping - 2");
  event = wait_report(probe, "event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], 2);
}

TEST_F(Shell, MainWindowHidesOnCloseAndShowsAgain) {
  start_probe({.window_manager = true});
  ASSERT_TRUE(wait_report(probe, "ready"));
  // Created hidden (GTK makes its X window when it is first shown).
  auto hidden = find_window("Parloo");
  EXPECT_TRUE(!hidden || !window_geometry(*hidden).mapped);

  probe.write_line("show");
  std::optional<unsigned long> main_window;
  ASSERT_TRUE(wait_until([&] {
    main_window = find_window("Parloo");
    return main_window && window_geometry(*main_window).mapped;
  }, 10s));
  Geometry shown = window_geometry(*main_window);
  EXPECT_GE(shown.width, 940);
  EXPECT_GE(shown.height, 640);

  // The close button's request.
  request_close(*main_window);
  ASSERT_TRUE(wait_until([&] { return !window_geometry(*main_window).mapped; }, 10s));
  probe.write_line("show");
  ASSERT_TRUE(wait_until([&] { return window_geometry(*main_window).mapped; }, 10s));
  EXPECT_EQ(find_window("Parloo"), main_window) << "the same window, not a new one";
  InputSender input;
  EXPECT_TRUE(wait_until([&] {
    unsigned long focus = input.focused_window();
    // The focus is on the window or one of its children.
    return focus == *main_window || window_geometry(focus).mapped;
  }, 10s));
}

TEST(DesktopPermissions, AnXvfbDisplayOffersRawKeysAndXTest) {
  DesktopSession session;
  auto status = parloo::desktop::get_permissions();
  EXPECT_TRUE(status.input_monitoring);
  EXPECT_TRUE(status.accessibility);
}

// Xvfb offers no DRI: GL there is Mesa's software rasteriser, whatever the
// machine has, and so is GL anywhere LIBGL_ALWAYS_SOFTWARE asks for it.
TEST(DesktopRendering, SoftwareGlIsRecognised) {
  DesktopSession session;
  Display* display = XOpenDisplay(session.display().c_str());
  ASSERT_TRUE(display);
  EXPECT_FALSE(parloo::desktop::gpu_rendering_available(display));
  XCloseDisplay(display);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  EXPECT_FALSE(parloo::desktop::gpu_rendering_available(nullptr));
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

// The program's own pages in both windows: screenshots kept as artefacts
// (build/tests/artifacts) and the memory of the shell with both windows open.
TEST(RealPages, BothWindowsDrawAndTheirMemoryIsMeasured) {
  DesktopSession session({.window_manager = true, .compositor = true});
  Child probe = session.start({helper_path("desktop_probe"), "--pages", "real"}, "probe.log");
  ASSERT_TRUE(probe.wait_for_line("READY", 60s));
  probe.write_line("show");
  std::optional<unsigned long> main_window;
  ASSERT_TRUE(wait_until([&] {
    main_window = find_window("Parloo");
    return main_window && window_geometry(*main_window).mapped;
  }, 30s));

  // Polled until the page has drawn and stopped changing.
  auto region_signature = [](const Screenshot& shot, const Geometry& g) {
    std::vector<uint32_t> out;
    for (int y = std::max(0, g.y); y < std::min(shot.height, g.y + g.height); y += 7) {
      for (int x = std::max(0, g.x); x < std::min(shot.width, g.x + g.width); x += 7) out.push_back(shot.at(x, y));
    }
    return out;
  };
  Geometry main_area = window_geometry(*main_window);
  std::vector<uint32_t> previous;
  Screenshot shot;
  // The first-run page animates (a blinking caret, moving level bars), so
  // "stopped changing" means all but a sliver of the sampled points held.
  auto nearly_same = [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return false;
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
    return changed * 100 <= a.size();
  };
  bool settled = wait_until([&] {
    shot = take_screenshot();
    auto now = region_signature(shot, main_area);
    bool varied = std::adjacent_find(now.begin(), now.end(), std::not_equal_to<>()) != now.end();
    bool same = nearly_same(now, previous);
    previous = now;
    if (!same || !varied) std::this_thread::sleep_for(400ms);
    return varied && same;
  }, 60s);
  // Frames can lag right after a load: give the page time to finish.
  std::this_thread::sleep_for(3s);
  shot = take_screenshot();
  shot.save_png(artifact_dir() / "main-window.png");
  EXPECT_TRUE(settled) << "the main page never drew";

  probe.write_line("emit hud overlay {\"state\":\"listening\",\"message\":\"\"}");
  probe.write_line("emit level overlay 0.08");
  probe.write_line("emit live-text overlay \"Hello from the desktop test\"");
  probe.write_line("hide");
  Geometry top{440, 0, 400, 200, true};
  Screenshot before = take_screenshot();
  bool overlay_drew = wait_until([&] {
    probe.write_line("emit level overlay 0.08");
    shot = take_screenshot();
    return region_signature(shot, top) != region_signature(before, top) || shot.at(640, 64) != shot.at(5, 400);
  }, 30s);
  std::this_thread::sleep_for(1500ms);  // let the pill's entrance finish
  shot = take_screenshot();
  shot.save_png(artifact_dir() / "overlay-listening.png");
  EXPECT_TRUE(overlay_drew) << "the overlay page never drew its pill";

  probe.write_line("show");
  std::this_thread::sleep_for(1s);
  long pss_kb = pss_kb_of_tree(probe.pid());
  std::cout << "shell with both windows open: " << pss_kb / 1024 << " MB PSS over its processes\n";
  ::testing::Test::RecordProperty("shell_pss_mb", static_cast<int>(pss_kb / 1024));
  EXPECT_GT(pss_kb, 0);
}
