// The overlay window: placement on the monitor under the pointer, clicks
// passing through to the window below, and its look with and without a
// compositing manager (never a black sheet over the screen).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "desktop_harness.h"
#include "platform/shell.h"
#include "platform/x11/overlay_shape.h"

using namespace parloo::testing;

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kPillRed = 0xDC2626;  // the test overlay page's pill

struct OverlayCase {
  const char* name;
  bool compositor;
  bool compositor_after_load = false;  // the compositing manager starts once the page shows
};

class Overlay : public ::testing::TestWithParam<OverlayCase> {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : probe.lines()) std::cerr << "probe: " << line.substr(0, 300) << "\n";
      for (const auto& line : target.lines()) std::cerr << "target: " << line.substr(0, 300) << "\n";
    }
  }

  void start(SessionOptions options) {
    session.emplace(options);
    input.emplace();
    target = session->start({helper_path("desktop_paste_target"), "Below"}, "target.log");
    auto ready = target.wait_for_line("READY ", 30s);
    ASSERT_TRUE(ready);
    below = std::stoul(ready->substr(6));
    probe = session->start({helper_path("desktop_probe")}, "probe.log");
    ASSERT_TRUE(probe.wait_for_line("READY", 60s));
    // The overlay page has loaded and listens.
    ASSERT_TRUE(probe.wait_for_line("[page overlay] title: overlay:denied", 60s));
    ASSERT_TRUE(wait_until([&] { return (overlay = find_window("Parloo Overlay")).has_value(); }, 30s));
    ASSERT_TRUE(wait_until([&] {
      Geometry g = window_geometry(*overlay);
      return g.mapped && g.width == options.width && g.height == options.height;
    }, 30s)) << "overlay not placed over the screen";
    // The target draws white wherever the overlay shows nothing.
    ASSERT_TRUE(wait_until([&] { return take_screenshot().at(640, 400) == kWhite; }, 30s));
  }

  void hud(const std::string& state) { probe.write_line("emit hud overlay {\"state\":\"" + state + "\",\"message\":\"\"}"); }

  std::optional<DesktopSession> session;
  std::optional<InputSender> input;
  Child target;
  Child probe;
  unsigned long below = 0;
  std::optional<unsigned long> overlay;
};

}  // namespace

TEST_P(Overlay, ShowsOnlyItsPillAndLetsClicksThrough) {
  start({.window_manager = true, .compositor = GetParam().compositor});

  // Idle: nothing of the overlay is seen anywhere.
  Screenshot idle = take_screenshot();
  for (auto [x, y] : {std::pair{640, 64}, {30, 40}, {640, 400}, {1200, 700}}) {
    EXPECT_EQ(idle.at(x, y), kWhite) << "at " << x << "," << y;
  }

  hud("listening");
  bool showed = wait_until([&] { return take_screenshot().at(640, 64) == kPillRed; }, 30s);
  Screenshot shown = take_screenshot();
  shown.save_png(artifact_dir() / (std::string("overlay-test-page-") + GetParam().name + ".png"));
  ASSERT_TRUE(showed) << "the pill never showed";
  // Around the pill the screen stays as it was.
  EXPECT_EQ(shown.at(640, 400), kWhite);
  EXPECT_EQ(shown.at(30, 40), kWhite);
  EXPECT_EQ(shown.at(640, 140), kWhite);

  // A click on the pill and one elsewhere both reach the window below.
  Geometry area = window_geometry(below);
  for (auto [x, y] : {std::pair{640, 64}, {640, 400}}) {
    ASSERT_TRUE(x >= area.x && y >= area.y);
    input->click(x, y);
    EXPECT_TRUE(target.wait_for_line("CLICK " + std::to_string(x) + " " + std::to_string(y), 10s))
        << "click at " << x << "," << y << " did not reach the window below";
  }

  hud("hidden");
  EXPECT_TRUE(wait_until([&] { return take_screenshot().at(640, 64) == kWhite; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Compositing, Overlay,
                         ::testing::Values(OverlayCase{"composited", true}, OverlayCase{"plain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OverlayPlacement, CoversTheMonitorUnderThePointer) {
  using parloo::desktop::ScreenRect;
  using parloo::desktop::overlay_area_for_pointer;
  std::vector<ScreenRect> two = {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  EXPECT_EQ(overlay_area_for_pointer(two, 2500, 100), two[1]);
  EXPECT_EQ(overlay_area_for_pointer(two, 1919, 1079), two[0]);
  EXPECT_EQ(overlay_area_for_pointer(two, 1920, -200), two[1]);
  // A pointer outside every monitor: the first one.
  EXPECT_EQ(overlay_area_for_pointer(two, -5, 5000), two[0]);
  EXPECT_EQ(overlay_area_for_pointer({}, 0, 0), std::nullopt);
}

namespace {

bool covers(const std::vector<parloo::desktop::ScreenRect>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const auto& r) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; });
}

}  // namespace

TEST(OverlayShape, CapsuleBubbleAndFaintBoxes) {
  using parloo::desktop::overlay_shape;
  using parloo::desktop::ShapeBox;
  // The pill: 100 x 40 at (10, 20), its 999 px radius a capsule's 20.
  auto pill = overlay_shape({ShapeBox{10, 20, 100, 40, 999, 1}});
  for (int y = 20; y < 60; ++y) EXPECT_TRUE(covers(pill, 60, y)) << "row " << y;
  EXPECT_FALSE(covers(pill, 60, 19));
  EXPECT_FALSE(covers(pill, 60, 60));
  // Straight sides in the middle, rounded ends: the corners stay out.
  EXPECT_TRUE(covers(pill, 10, 40));
  EXPECT_TRUE(covers(pill, 109, 40));
  EXPECT_FALSE(covers(pill, 110, 40));
  for (auto [x, y] : {std::pair{10, 20}, {109, 20}, {10, 59}, {109, 59}, {14, 24}}) {
    EXPECT_FALSE(covers(pill, x, y)) << x << "," << y;
  }
  // The top row of a 20 px end is inset by 20 - sqrt(20^2 - 19.5^2) = 15.56.
  EXPECT_FALSE(covers(pill, 25, 20));
  EXPECT_TRUE(covers(pill, 26, 20));
  EXPECT_TRUE(covers(pill, 93, 20));
  EXPECT_FALSE(covers(pill, 94, 20));
  // Mirror images top and bottom; rows of one span are one rectangle.
  for (int x = 10; x < 110; ++x) EXPECT_EQ(covers(pill, x, 21), covers(pill, x, 58)) << x;
  EXPECT_LT(pill.size(), 40u);

  // Square corners: one rectangle of the pixels whose centres are inside.
  EXPECT_EQ(overlay_shape({ShapeBox{10.6, 20, 100, 30.25, 0, 0.84}}),
            (std::vector<parloo::desktop::ScreenRect>{{11, 20, 100, 30}}));
  // Too faint (fading in or out), empty, or out of any screen: nothing.
  EXPECT_TRUE(overlay_shape({ShapeBox{10, 20, 100, 40, 20, 0.39}}).empty());
  EXPECT_FALSE(overlay_shape({ShapeBox{10, 20, 100, 40, 20, 0.4}}).empty());
  EXPECT_TRUE(overlay_shape({ShapeBox{10, 20, 0, 40, 0, 1}, ShapeBox{10, 20, 100, 0.5, 0, 1}}).empty());
  EXPECT_TRUE(overlay_shape({ShapeBox{1e9, 20, 100, 40, 0, 1}, ShapeBox{0, 0, 1e12, 40, 0, 1}}).empty());
  // Two boxes: the pill over the bubble, both kept.
  auto both = overlay_shape({ShapeBox{500, 44, 112, 40, 999, 1}, ShapeBox{400, 94, 300, 46, 16, 1}});
  EXPECT_TRUE(covers(both, 556, 64));
  EXPECT_TRUE(covers(both, 550, 117));
  EXPECT_FALSE(covers(both, 550, 89));
}

TEST(OverlayShape, ReadsThePageReport) {
  using parloo::desktop::parse_shape_boxes;
  auto boxes = parse_shape_boxes(R"([[1,2,3,4,5,0.5],[1,2,3],"x",[1,2,3,4,null,1],[6,7,8,9,10,1]])");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].x, 1);
  EXPECT_EQ(boxes[0].opacity, 0.5);
  EXPECT_EQ(boxes[1].radius, 10);
  EXPECT_TRUE(parse_shape_boxes("").empty());
  EXPECT_TRUE(parse_shape_boxes("{}").empty());
  EXPECT_TRUE(parse_shape_boxes("[[1,2,3,4,5,1]").empty());
}

TEST(OverlayPlacement, FollowsTheScreenOnTheDisplay) {
  DesktopSession session({.width = 1024, .height = 640});
  Child probe = session.start({helper_path("desktop_probe")}, "probe.log");
  ASSERT_TRUE(probe.wait_for_line("READY", 60s));
  std::optional<unsigned long> overlay;
  ASSERT_TRUE(wait_until([&] { return (overlay = find_window("Parloo Overlay")).has_value(); }, 30s));
  probe.write_line("place");
  EXPECT_TRUE(wait_until([&] {
    Geometry g = window_geometry(*overlay);
    return g.mapped && g.x == 0 && g.y == 0 && g.width == 1024 && g.height == 640;
  }, 15s));
}

namespace {

// The band under the top edge where the pill and its text bubble show.
std::vector<uint32_t> band(const Screenshot& shot) {
  std::vector<uint32_t> out;
  for (int y = 20; y < 220; y += 2) {
    for (int x = 240; x < 1040; x += 2) out.push_back(shot.at(x, y));
  }
  return out;
}

long drawn(const std::vector<uint32_t>& pixels) {
  return std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) { return p != kWhite; });
}

// Pixels of a clear colour (the ring, the orb): a window that shows
// nothing of its page draws black or grey instead.
long coloured(const std::vector<uint32_t>& pixels) {
  return std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return std::max({r, g, b}) - std::min({r, g, b}) >= 60;
  });
}

}  // namespace

// The program's own overlay page: its pill appears in its colours, follows
// the dictation and goes again, with a compositing manager and on a plain X
// desktop (where the window is shaped to what the page shows).
class OverlayRealPage : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayRealPage, PillAppearsFollowsTheDictationAndGoes) {
  DesktopSession session({.window_manager = true, .compositor = GetParam().compositor});
  Child target = session.start({helper_path("desktop_paste_target"), "Below"}, "target.log");
  ASSERT_TRUE(target.wait_for_line("READY ", 30s));
  Child probe = session.start({helper_path("desktop_probe"), "--pages", "real"}, "probe.log");
  ASSERT_TRUE(probe.wait_for_line("READY", 60s));
  std::optional<unsigned long> overlay;
  ASSERT_TRUE(wait_until([&] {
    overlay = find_window("Parloo Overlay");
    return overlay && window_geometry(*overlay).mapped && window_geometry(*overlay).width == 1280;
  }, 30s));
  ASSERT_TRUE(wait_until([&] { return take_screenshot().at(640, 400) == kWhite; }, 30s));
  if (GetParam().compositor_after_load) {
    ASSERT_TRUE(probe.wait_for_line("[page overlay] title: Parloo Overlay", 60s));
    session.start_compositor();
  }

  const std::string name = GetParam().name;

  Screenshot shot;
  // Sent again until the page, loading meanwhile, shows them.
  bool appeared = wait_until([&] {
    probe.write_line("emit hud overlay {\"state\":\"listening\",\"message\":\"\"}");
    probe.write_line("emit live-text overlay \"Hello\"");
    probe.write_line("emit level overlay 0.05");
    std::this_thread::sleep_for(100ms);
    return drawn(band(take_screenshot())) > 400;
  }, 30s);
  ASSERT_TRUE(appeared) << "the pill never showed";
  std::this_thread::sleep_for(1500ms);  // its entrance (the ring and the orb go on turning)
  // A compositing manager that came later switches the page to the engine's
  // compositing, whose first frame on software GL can take seconds on a busy
  // machine; until then the window shows no colour.
  bool in_colour = wait_until([&] {
    shot = take_screenshot();
    return coloured(band(shot)) > 20;
  }, GetParam().compositor_after_load ? 30s : 0s);
  shot.save_png(artifact_dir() / ("overlay-real-listening-" + name + ".png"));
  std::vector<uint32_t> first = band(shot);
  EXPECT_TRUE(in_colour) << "the pill does not show in its colours";
  EXPECT_EQ(shot.at(640, 400), kWhite) << "the overlay covers the screen";
  EXPECT_EQ(shot.at(30, 700), kWhite);

  // Longer text widens what shows.
  probe.write_line("emit live-text overlay \"Hello from a desktop without any compositing manager at all\"");
  bool followed = wait_until([&] {
    shot = take_screenshot();
    return drawn(band(shot)) > drawn(first) + 200;
  }, 30s);
  shot.save_png(artifact_dir() / ("overlay-real-text-" + name + ".png"));
  EXPECT_TRUE(followed) << "the pill did not follow the live text";

  probe.write_line("emit hud overlay {\"state\":\"hidden\",\"message\":\"\"}");
  EXPECT_TRUE(wait_until([&] { return drawn(band(take_screenshot())) == 0; }, 30s)) << "the pill stayed";
}

INSTANTIATE_TEST_SUITE_P(Compositing, OverlayRealPage,
                         ::testing::Values(OverlayCase{"composited", true}, OverlayCase{"plain", false},
                                           OverlayCase{"composited_later", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a compositing manager, a steady dictation (the level moving, the
// pill and its text unchanged) leaves the overlay's shape alone: it follows
// what the page reports, not a clock.
TEST(OverlayPlainX, SteadyListeningReshapesNothing) {
  DesktopSession session({.window_manager = true});
  Child target = session.start({helper_path("desktop_paste_target"), "Below"}, "target.log");
  ASSERT_TRUE(target.wait_for_line("READY ", 30s));
  Child probe = session.start({helper_path("desktop_probe"), "--pages", "real"}, "probe.log");
  ASSERT_TRUE(probe.wait_for_line("READY", 60s));
  ASSERT_TRUE(wait_until([&] {
    auto overlay = find_window("Parloo Overlay");
    return overlay && window_geometry(*overlay).mapped && window_geometry(*overlay).width == 1280;
  }, 30s));
  bool appeared = wait_until([&] {
    probe.write_line("emit hud overlay {\"state\":\"listening\",\"message\":\"\"}");
    probe.write_line("emit live-text overlay \"Hello there\"");
    std::this_thread::sleep_for(100ms);
    return drawn(band(take_screenshot())) > 400;
  }, 30s);
  ASSERT_TRUE(appeared) << "the pill never showed";
  std::this_thread::sleep_for(1500ms);  // its entrance

  ShapeWatch watch;
  const auto end = std::chrono::steady_clock::now() + 2s;
  for (int k = 0; std::chrono::steady_clock::now() < end; ++k) {
    probe.write_line("emit level overlay " + std::string(k % 2 ? "0.3" : "0.6"));
    std::this_thread::sleep_for(50ms);
  }
  Screenshot shot = take_screenshot();
  shot.save_png(artifact_dir() / "overlay-real-steady-plain.png");
  EXPECT_LE(watch.changes(), 2) << "the overlay was reshaped while nothing it shows moved";
  EXPECT_GT(coloured(band(shot)), 20) << "the pill does not show in its colours";
  EXPECT_EQ(shot.at(640, 400), kWhite);
}
