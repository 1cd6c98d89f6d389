// The whole program natively on Wayland: a real headless sway (no Xwayland),
// a PulseAudio microphone fed at wall-clock pace, the local recogniser with a
// fixture model, a native GTK entry as the target and the key through
// `parloo hotkey press/release`. The main window is a sway view with Parloo's
// app id; the overlay is a layer surface on the overlay layer, mapped for the
// dictation (on screen in grim's shot) with an empty input region and
// unmapped afterwards; the history names the focused window's app id. A
// dictation that fails while the cloud service is down is kept, retried after
// a restart and pasted into the focused client on request, and the user's
// clipboard comes back after that paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "storage/history.h"
#include "core/jsonio.h"
#include "model_fixtures.h"
#include "platform/wayland/sway_ipc.h"
#include "program_fixtures.h"
#include "test_stt_support.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

// A screenshot as grim writes it in PPM form (P6, 8 bits per channel).
struct Shot {
  int width = 0, height = 0;
  std::string rgb;
};

std::optional<Shot> read_ppm(const fs::path& path) {
  std::string data = read_file(path);
  std::istringstream in(data);
  std::string magic;
  int max = 0;
  Shot shot;
  if (!(in >> magic >> shot.width >> shot.height >> max) || magic != "P6" || max != 255) return std::nullopt;
  in.get();
  shot.rgb = data.substr(static_cast<size_t>(in.tellg()));
  if (shot.rgb.size() != static_cast<size_t>(shot.width) * shot.height * 3) return std::nullopt;
  return shot;
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
};

// Pixels that differ between two shots of the same size, inside `box` (the
// whole shot by default), and the box around them.
size_t changed_pixels(const Shot& a, const Shot& b, std::optional<Box> box = std::nullopt, Box* around = nullptr) {
  if (a.width != b.width || a.height != b.height) return SIZE_MAX;
  Box area = box.value_or(Box{0, 0, a.width, a.height});
  Box seen{a.width, a.height, 0, 0};
  size_t changed = 0;
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      size_t i = (static_cast<size_t>(y) * a.width + x) * 3;
      if (a.rgb.compare(i, 3, b.rgb, i, 3) == 0) continue;
      ++changed;
      seen = {std::min(seen.x0, x), std::min(seen.y0, y), std::max(seen.x1, x + 1), std::max(seen.y1, y + 1)};
    }
  }
  if (around) *around = seen;
  return changed;
}

// The lines of the protocol trace holding every one of `parts`.
std::vector<std::string> trace_lines(const std::string& log, const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
      found.push_back(line);
    }
  }
  return found;
}

// The number after `prefix` in line ("wl_surface@" -> "46"); "" when absent.
std::string id_after(const std::string& line, const std::string& prefix) {
  auto at = line.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  auto end = line.find_first_not_of("0123456789", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Whether a region nothing was added to becomes the surface's input region:
// its creation is directly followed by set_input_region on that surface.
bool empty_input_region(const std::string& log, const std::string& surface) {
  std::istringstream in(log);
  std::string line, previous;
  while (std::getline(in, line)) {
    std::string region = id_after(previous, "create_region(new id wl_region@");
    if (!region.empty() &&
        line.find("-> wl_surface@" + surface + ".set_input_region(wl_region@" + region + ")") != std::string::npos) {
      return true;
    }
    previous = line;
  }
  return false;
}

class WaylandWindows : public SwayProgramTest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "parloo stderr (without the protocol trace):\n";
      std::istringstream log(app_log());
      std::string line;
      size_t shown = 0;
      while (std::getline(log, line) && shown < 60) {
        bool traced = line.size() > 1 && line[0] == '[' && std::isdigit(static_cast<unsigned char>(line[1]));
        if (!traced) {
          std::cerr << line.substr(0, 300) << "\n";
          ++shown;
        }
      }
      for (const auto& l : target_.lines()) std::cerr << "target: " << l.substr(0, 300) << "\n";
    }
    if (pulse_) pulse_->finish_playing();
    app_.stop();
    target_.stop();
  }

  std::string focused_app() const {
    return desktop::wayland::focused_app_in_sway_tree(sway_->swaymsg({"-t", "get_tree"}).out);
  }

  ProcessResult parloo(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{PARLOO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return sway_->run(argv, program_env());
  }

  std::optional<Shot> shot(const std::string& name) const {
    const fs::path path = home_.path() / (name + ".ppm");
    auto result = sway_->run({"/usr/bin/grim", "-t", "ppm", path.string()});
    if (result.exit_code != 0) {
      ADD_FAILURE() << "grim: " << result.err;
      return std::nullopt;
    }
    return read_ppm(path);
  }

  // The target: a native GTK entry, focused as sway's only window; its app id.
  void start_target(std::string& app_id) {
    ASSERT_TRUE(start_wayland_target(*sway_, target_)) << "the target did not start";
    ASSERT_TRUE(wait_until([&] { return !(app_id = focused_app()).empty(); }, 10s));
  }

  // The target's entry texts so far, one per change.
  std::vector<std::string> target_texts() {
    while (target_.read_line(50ms)) {
    }
    std::vector<std::string> texts;
    for (const auto& line : target_.lines()) {
      if (line.starts_with("TEXT ")) texts.push_back(Json::parse(line.substr(5)).get<std::string>());
    }
    return texts;
  }

  // The clipboard's text as a data-control client reads it.
  std::string clipboard_text() const { return sway_->run({"/usr/bin/wl-paste", "--no-newline"}).out; }
};

}  // namespace

TEST_F(WaylandWindows, MainWindowOverlayAndTargetApp) {
  if (!installed("grim")) GTEST_SKIP() << "grim is not installed (scripts/deps.sh installs it)";
  write_file(data_ / "settings.json",
             R"({"stt_provider":"local","local_model":"tiny","hotkey":"right_control","onboarded":true})");
  install_model(data_ / "models", "tiny", kMicroShape);
  std::string why;
  auto speech = speak(home_.path(), "hello there, this is a dictation test", why);
  ASSERT_FALSE(speech.empty()) << why;

  std::string target_app;
  ASSERT_NO_FATAL_FAILURE(start_target(target_app));

  // The program with its protocol traffic traced: the layer surface's
  // requests show how the overlay is made and when it comes and goes.
  auto env = program_env();
  env["WAYLAND_DEBUG"] = "client";
  app_ = sway_->start({PARLOO_BINARY}, "parloo.log", env);
  // Layer 3 is the overlay layer.
  const std::vector<std::string> made_layer{".get_layer_surface(new id zwlr_layer_surface_v1@", ", 3, \"parloo-overlay\")"};
  const std::vector<std::string> dropped_layer{"-> zwlr_layer_surface_v1@", ".destroy()"};
  ASSERT_TRUE(wait_until([&] { return app_log().find("[paste]") != std::string::npos ||
                                      app_log().find("zwp_virtual_keyboard_v1") != std::string::npos; },
                         60s))
      << "the program did not come up";
  EXPECT_EQ(app_log().find("Xwayland"), std::string::npos);
  EXPECT_EQ(app_log().find("[platform] Wayland session (WAYLAND_DISPLAY=wayland-1)") == std::string::npos, false);

  // A second start shows the first one's main window: a native sway view.
  ASSERT_EQ(parloo({}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return focused_app() == "com.parloo.app"; }, 30s))
      << sway_->swaymsg({"-t", "get_tree"}).out.substr(0, 3000);
  {
    SCOPED_TRACE("the overlay is not mapped before a dictation");
    std::string log = app_log();
    EXPECT_EQ(trace_lines(log, made_layer).size(), 0u);
  }

  // Closing it hides it, and the target has the focus again; the overlay
  // must not take it.
  ASSERT_EQ(sway_->swaymsg({"[app_id=\"com.parloo.app\"]", "kill"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return focused_app() == target_app; }, 10s))
      << sway_->swaymsg({"-t", "get_tree"}).out.substr(0, 3000);
  EXPECT_TRUE(app_.running()) << "closing the main window ended the program";
  std::this_thread::sleep_for(1s);
  auto before = shot("before");
  ASSERT_TRUE(before);
  // The overlay's pill is drawn near the top of the output; the target's
  // entry, with its blinking caret and later the text, is at the bottom.
  const Box upper_half{0, 0, before->width, before->height / 2};

  // Dictation: the key held through the bind command while the speech plays.
  ASSERT_EQ(parloo({"hotkey", "press"}).exit_code, 0);
  pulse_->play(speech);
  std::optional<Shot> during;
  size_t during_changed = 0;
  Box overlay_box;
  ASSERT_TRUE(wait_until(
      [&] {
        during = shot("during");
        during_changed = during ? changed_pixels(*before, *during, upper_half, &overlay_box) : 0;
        return during_changed > 1000;
      },
      20s))
      << "nothing was drawn over the output during the dictation";
  pulse_->finish_playing();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(focused_app(), target_app) << "the overlay took the focus";
  ASSERT_EQ(parloo({"hotkey", "release"}).exit_code, 0);
  {
    SCOPED_TRACE("mapped as an overlay-layer surface without the keyboard or input");
    std::string log = app_log();
    auto made = trace_lines(log, made_layer);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(trace_lines(log, {"-> zwlr_layer_surface_v1@", ".set_keyboard_interactivity(0)"}).size(), 1u);
    EXPECT_EQ(trace_lines(log, {"-> zwlr_layer_surface_v1@", ".set_anchor(15)"}).size(), 1u);
    EXPECT_EQ(trace_lines(log, {"-> zwlr_layer_surface_v1@", ".set_exclusive_zone(-1)"}).size(), 1u);
    // Clicks pass through: the surface's input region is a region nothing
    // was added to.
    const std::string surface = id_after(made[0], "wl_surface@");
    ASSERT_FALSE(surface.empty()) << made[0];
    EXPECT_TRUE(empty_input_region(log, surface)) << "the overlay's input region is not empty";
  }

  // The text reaches the target, the history names the target's app id.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& line : target_.lines()) {
          if (line.find("hello") != std::string::npos) return true;
        }
        (void)target_.read_line(200ms);
        return false;
      },
      60s))
      << "nothing was pasted into the target";
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  auto record = load_history(data_ / "history.json").records.at(0);
  EXPECT_EQ(record.app, target_app);

  // Afterwards the layer surface goes away and where the overlay drew is as
  // before.
  size_t after_changed = 0;
  EXPECT_TRUE(wait_until([&] { return trace_lines(app_log(), dropped_layer).size() == 1; }, 30s))
      << "the overlay stayed mapped";
  EXPECT_TRUE(wait_until(
      [&] {
        auto after = shot("after");
        after_changed = after ? changed_pixels(*before, *after, overlay_box) : SIZE_MAX;
        return after_changed == 0;
      },
      20s))
      << "the output did not return to how it was: " << after_changed << " pixels differ";
  // Under AddressSanitizer the program's own report would be in its log.
  app_.stop();
  EXPECT_EQ(app_log().find("ERROR: AddressSanitizer"), std::string::npos);
  std::printf("overlay: %zu pixels drawn during the dictation in x %d..%d, y %d..%d; target app id \"%s\"\n",
              during_changed, overlay_box.x0, overlay_box.x1, overlay_box.y0, overlay_box.y1, target_app.c_str());
}

// Nothing said is lost under sway either: a dictation spoken while the cloud
// service is unreachable is kept with its audio and survives a restart; the
// page's Retry (`retry_kept`) turns it into a history record without typing
// into the focused client, and its "Paste into the app focused now"
// (`paste_last`) pastes it there through data-control and the virtual
// keyboard, giving the user's clipboard back afterwards.
TEST_F(WaylandWindows, ADictationWhileTheServiceIsDownIsRecoveredAfterARestartAndPasted) {
  if (!installed("wl-copy") || !installed("wl-paste")) {
    GTEST_SKIP() << "wl-clipboard is not installed (scripts/deps.sh installs it)";
  }
  const std::string key = "wayland-kept-key";
  write_file(data_ / "settings.json", R"({"stt_provider":"sarvam","sarvam_api_key":")" + key +
                                          R"(","hotkey":"right_control","onboarded":true})");
  std::string why;
  auto speech = speak(home_.path(), "hello there, this is a dictation test", why);
  ASSERT_FALSE(speech.empty()) << why;
  std::string target_app;
  ASSERT_NO_FATAL_FAILURE(start_target(target_app));

  // The instance socket is claimed before this line: from then on a
  // command reaches this run (waiting while it starts), never a copy of
  // the program run in place.
  auto started = [&](size_t runs) {
    return wait_until(
        [&] {
          std::string log = app_log();
          size_t seen = 0;
          for (auto at = log.find("[platform] Wayland session"); at != std::string::npos;
               at = log.find("[platform] Wayland session", at + 1)) {
            ++seen;
          }
          return seen >= runs;
        },
        60s);
  };
  // Nothing listens on port 1 of the loopback address: the connection is refused.
  auto env = program_env();
  env["PARLOO_SARVAM_URL"] = "http://127.0.0.1:1";
  app_ = sway_->start({PARLOO_BINARY}, "parloo.log", env);
  ASSERT_TRUE(started(1)) << "the program did not come up";

  ASSERT_EQ(parloo({"hotkey", "press"}).exit_code, 0);
  auto padded = std::vector<float>(8000, 0.0f);
  padded.insert(padded.end(), speech.begin(), speech.end());
  padded.resize(padded.size() + 8000, 0.0f);
  pulse_->play(padded);
  pulse_->finish_playing();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(parloo({"hotkey", "release"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return app_log().find("[controller] dictation failed:") != std::string::npos; }, 30s));
  const fs::path recordings = data_ / "recordings";
  ASSERT_TRUE(wait_until([&] { return fs::exists(recordings / "failed.json"); }, 10s));
  auto kept = Json::parse(read_file(recordings / "failed.json"));
  ASSERT_EQ(kept.size(), 1u);
  const uint64_t at = kept[0]["at"].get<uint64_t>();
  const fs::path audio = recordings / ("failed-" + std::to_string(at) + ".wav");
  EXPECT_EQ(kept[0]["app"], target_app);
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_EQ(history_size(), 0u);

  // Restart with the service back.
  app_.stop();
  FakeSarvam::instance().reset(
      [](const ReceivedRequest&) { return CloudAnswer{200, R"({"transcript": "hello there, recovered"})"}; });
  FakeSarvam::instance().accept_only_key(key);
  env["PARLOO_SARVAM_URL"] = FakeSarvam::instance().url();
  app_ = sway_->start({PARLOO_BINARY}, "parloo.log", env);
  ASSERT_TRUE(started(2)) << "the program did not come up again";
  auto listed = parloo({"call", "list_kept"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"at\":" + std::to_string(at)), std::string::npos) << listed.out;

  // Retry: the text goes to the history, not into the focused client.
  auto retried = parloo({"call", "retry_kept", R"({"at":)" + std::to_string(at) + "}"});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(Json::parse(retried.out)["text"], "hello there, recovered");
  EXPECT_EQ(FakeSarvam::instance().requests().size(), 1u);
  ASSERT_EQ(history_size(), 1u);
  auto record = load_history(data_ / "history.json").records.at(0);
  EXPECT_EQ(record.text, "hello there, recovered");
  EXPECT_EQ(record.app, target_app);
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_EQ(read_file(recordings / "failed.json"), "[]");
  EXPECT_TRUE(target_texts().empty()) << "a retry must not type into the focused client";

  // Paste: into the client focused now, with what the user had copied put
  // back on the clipboard afterwards.
  Child copied = sway_->start({"/usr/bin/wl-copy", "--foreground", "the user's own words"}, "wl-copy.log");
  ASSERT_TRUE(wait_until([&] { return clipboard_text() == "the user's own words"; }, 10s));
  ASSERT_EQ(focused_app(), target_app);
  auto pasted = parloo({"call", "paste_last"});
  ASSERT_EQ(pasted.exit_code, 0) << pasted.err;
  std::vector<std::string> texts;
  EXPECT_TRUE(wait_until(
      [&] {
        texts = target_texts();
        return !texts.empty() && texts.back() == "hello there, recovered";
      },
      20s))
      << (texts.empty() ? "nothing was pasted" : "the target shows \"" + texts.back() + "\"");
  std::string clipboard;
  EXPECT_TRUE(wait_until([&] { return (clipboard = clipboard_text()) == "the user's own words"; }, 10s))
      << "the clipboard holds \"" << clipboard << "\" after the paste";
  EXPECT_EQ(history_size(), 1u) << "a paste again is not a new dictation";
  // Under AddressSanitizer the program's own report would be in its log.
  app_.stop();
  EXPECT_EQ(app_log().find("ERROR: AddressSanitizer"), std::string::npos);
}
