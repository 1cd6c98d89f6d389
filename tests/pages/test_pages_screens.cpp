// Screenshots of every page, dialog and overlay state in the real engine,
// light and dark, kept under build*/tests/artifacts/pages/; and the page
// figures (disabled: run with --gtest_also_run_disabled_tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "model_fixtures.h"
#include "test_pages_driver.h"

namespace fs = std::filesystem;
using namespace parloo::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

fs::path shots_dir() { return artifact_dir() / "pages"; }

// Each test here runs once per colour scheme. The parameter both picks the program's environment
// and ends each image name, so the light and dark runs never overwrite each other's pictures.
class PageScreens : public PagesTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Called before start(), so the files are already in place when the program comes up.
  void prepare_data() {
    Json settings = base_settings();
    settings["user_name"] = "Priya";
    // The entries differ on purpose: one with a hint, one with an empty hint, and a bare string in
    // place of an object, so the picture shows how each form is drawn.
    settings["dictionary"] = Json::array({{{"word", "Kubernetes"}, {"hint", "cooper netties"}, {"category", "Jargon"}},
                                          {{"word", "Priya"}, {"hint", ""}, {"category", "Name"}},
                                          "GST"});
    // The second replacement holds a line break, which the Snippets page has to fit into its list.
    settings["replacements"] = Json::array({{{"from", "my email"}, {"to", "priya@example.com"}},
                                            {{"from", "sign off"}, {"to", "Best regards,\nPriya"}}});
    write_settings(settings);
    write_history(history_records(137, now_ms()));
    int64_t now_s = now_ms() / 1000;
    // Times in this file are in seconds, unlike the milliseconds given to history_records, hence
    // the division above. The one entry is 15 minutes old and counts 12 minutes of audio.
    write_file(data_dir() / "cloud_usage.json", Json::array({{{"at", now_s - 900}, {"secs", 720.0}}}).dump());
    // Presence is all the pages look at; this file is never loaded (the cloud is in use).
    fs::create_directories(data_dir() / "models");
    write_file(data_dir() / "models/ggml-base.bin", "not loaded");
  }

  // An empty map adds nothing to the environment, so any parameter other than "dark" gets the
  // default theme.
  std::map<std::string, std::string> scheme_env() {
    if (GetParam() == "dark") return {{"GTK_THEME", "Adwaita:dark"}};
    return {};
  }

  void shot(const std::string& name) {
    // Let transitions and the first animation frames settle.
    std::this_thread::sleep_for(450ms);
    driver_->screenshot(shots_dir() / (name + "-" + GetParam() + ".png"));
  }

  void show(const std::string& target) {
    // Navigates through the page's own click handling instead of calling its functions. The button
    // has to be in the document when it is clicked, because a click only bubbles to handlers on
    // ancestors, and it is removed at once so that no picture or later selector meets it.
    driver_->exec("const b = document.createElement('button'); b.dataset.go = arguments[0]; b.hidden = true;"
                  "document.body.append(b); b.click(); b.remove(); return true;",
                  {target});
  }
};

TEST_P(PageScreens, EveryPageAndDialog) {
  prepare_data();
  start(scheme_env());
  // Checks that the theme really reached the page. Without this, a run whose theme was not applied
  // would still save light pictures under the dark name.
  EXPECT_EQ(driver_->exec("return matchMedia('(prefers-color-scheme: dark)').matches").get<bool>(),
            GetParam() == "dark");

  for (const char* page : {"dictation", "insights", "dictionary", "snippets"}) {
    show(page);
    shot(page);
  }
  show("dictation:scratch");
  shot("dictation-scratch");
  // The browser clamps scrollTop to the largest possible value, so 1e6 reaches the end of the
  // panel whatever its height.
  driver_->exec("document.getElementById('panel').scrollTop = 1e6; return true;");
  shot("dictation-pager");
  show("insights");
  driver_->exec("document.getElementById('panel').scrollTop = 1e6; return true;");
  shot("insights-heatmap");
  show("models:local");
  shot("models-local");
  driver_->exec("document.getElementById('panel').scrollTop = 1e6; return true;");
  shot("models-local-cards");
  show("models:cloud");
  shot("models-cloud");
  show("settings");
  for (const char* tab : {"general", "privacy", "about"}) {
    driver_->click(std::string("[data-settings-tab=") + tab + "]");
    shot(std::string("settings-") + tab);
  }
  // The loop above ends on the About tab, so General has to be chosen again before its end can be
  // shown and the shortcuts button clicked.
  driver_->click("[data-settings-tab=general]");
  driver_->exec("document.getElementById('panel').scrollTop = 1e6; return true;");
  shot("settings-general-end");
  driver_->click("#edit-shortcuts");
  shot("dialog-shortcuts");
  driver_->click("#sc-done");
  driver_->click("[data-settings-tab=privacy]");
  driver_->click("#clear-history");
  shot("dialog-confirm");
  // Cancelling leaves the 137 records alone; they are cleared for real only for the empty states
  // below.
  driver_->click("#confirm-cancel");
  // The click goes to the label around the input, as a user's would, and :has() picks the one
  // switch that holds #save-history.
  driver_->click("label.switch:has(#save-history)");
  EXPECT_TRUE(toast_shown("Saved"));
  shot("toast");
  // A second click flips the switch back, so the setting ends as it began.
  driver_->click("label.switch:has(#save-history)");

  // Empty states.
  show("dictation");
  // The empty states come last because this erases the history that the earlier pictures need.
  driver_->click("#clear-all");
  driver_->click("#confirm-ok");
  EXPECT_TRUE(driver_->wait_for("document.getElementById('history-list').textContent.includes('No dictations yet')"));
  // Otherwise a toast still on show would end up in the picture of the empty page.
  wait_toast_gone();
  shot("dictation-empty");
  show("insights");
  shot("insights-empty");
}

TEST_P(PageScreens, OverlayStates) {
  write_settings(base_settings());
  // The see-through overlay needs a compositing manager to be drawn whole.
  desktop_->start_compositor();
  start(scheme_env());
  // Fatal on failure, since every script below runs in the current window and would otherwise go
  // to the main page.
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  // Events delivered the way the back end delivers them.
  auto deliver = [&](const std::string& event, const Json& payload) {
    // The payload travels as JSON text, not as a script value: a level of 0.02 arrives as the
    // string "0.02", and the handler parses it.
    driver_->exec("window.__parlooEvent(arguments[0], arguments[1]); return true;", {event, payload.dump()});
  };
  auto pill_shot = [&](const std::string& name, bool bubble = false) {
    // Transitions can stall for a moment after a load: wait until they end.
    EXPECT_TRUE(driver_->wait_for("getComputedStyle(document.getElementById('pill')).opacity === '1'"));
    if (bubble) {
      EXPECT_TRUE(driver_->wait_for("getComputedStyle(document.getElementById('bubble')).opacity === '1'"));
    }
    std::this_thread::sleep_for(300ms);
    driver_->screenshot(shots_dir() / ("overlay-" + name + "-" + GetParam() + ".png"));
  };
  deliver("hud", {{"state", "listening"}, {"message", ""}});
  for (double v : {0.02, 0.08, 0.12, 0.2}) deliver("level", v);
  pill_shot("listening");
  deliver("live-text", "I'll leave around eleven from my place. Want me to pick you up on the way?");
  pill_shot("listening-live-text", true);
  // Longer than the bubble holds: the newest words, whole lines, "…" first.
  deliver("live-text", "So the plan for Saturday is that I'll leave around eleven from my place, stop for coffee on the "
                       "corner, then drive over to pick up Maya and her brother before we all head to the lake for "
                       "lunch. Want me to pick you up on the way?");
  pill_shot("listening-live-text-long", true);
  // Only the end of the text is checked; how much is dropped from the start depends on how the
  // lines wrap.
  EXPECT_TRUE(driver_->text("#bubble").ends_with("Want me to pick you up on the way?")) << driver_->text("#bubble");
  deliver("hud", {{"state", "locked"}, {"message", "20"}});
  pill_shot("locked");
  deliver("hud", {{"state", "thinking"}, {"message", ""}});
  pill_shot("thinking");
  deliver("hud", {{"state", "done"}, {"message", ""}});
  // This state skips pill_shot and its wait for full opacity: the picture is taken a fixed 200 ms
  // after the event.
  std::this_thread::sleep_for(200ms);
  driver_->screenshot(shots_dir() / ("overlay-done-" + GetParam() + ".png"));
  deliver("hud", {{"state", "error"}, {"message", "Sarvam limit reached for now. Download an on-device model in Models to keep dictating."}});
  pill_shot("error");
  EXPECT_EQ(driver_->text("#pill-text"),
            "Sarvam limit reached for now. Download an on-device model in Models to keep dictating.");
}

// The parameter itself becomes the test's suffix, as in Schemes/PageScreens.OverlayStates/dark, so
// a new value must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, PageScreens, ::testing::Values("light", "dark"),
                         [](const auto& info) { return info.param; });

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: ten samples yield index 5, the sixth smallest. No samples yield 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The figures for the closing notes, measured in the real engine:
//   build/tests/test_pages_screens --gtest_also_run_disabled_tests --gtest_filter='*Figures*'
TEST_F(PagesTest, DISABLED_Figures) {
  write_settings(base_settings());
  write_history(history_records(5000, now_ms()));
  // A real model padded to a large size: downloads are checked before they are kept.
  std::string big = read_file(cached_whisper_model(kNanoShape, {.exact_size = 140'000'000}));
  httplib::Server repo;
  // The pattern accepts any model name and answers with the same bytes, which the handler reads by
  // reference, so big must outlive the server.
  repo.Get(R"(/resolve/main/ggml-(.+)\.bin)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(big.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Sends at most 1 MiB per call; the library calls again with a
                               // higher offset until the whole size is out. A full
                               // 140,000,000-byte download takes 134 calls.
                               sink.write(big.data() + offset, std::min<size_t>(length, 1 << 20));
                               return true;
                             });
  });
  // Binding comes before the serving thread starts, because the chosen port is needed for the
  // program's environment below.
  int port = repo.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { repo.listen_after_bind(); });
  start({{"PARLOO_MODEL_REPO_URL", "http://127.0.0.1:" + std::to_string(port)}});

  // Page load to the first complete render (all loads, then every page drawn).
  std::vector<double> ready, loaded, scripts;
  // The first round measures the load that start() made, and the other four refresh. A refresh
  // builds a new document, so the previous load's ready flag cannot satisfy the wait, and the
  // times count from the new navigation.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      driver_->call("POST", "/refresh", Json::object());
      ASSERT_TRUE(driver_->wait_for("document.documentElement.dataset.ready === 'true'", 30s));
    }
    ready.push_back(driver_->exec("return performance.getEntriesByName('parloo-ready')[0].startTime").get<double>());
    loaded.push_back(driver_->exec("return performance.getEntriesByName('parloo-loaded')[0].startTime").get<double>());
    scripts.push_back(driver_->exec("return performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd").get<double>());
  }
  std::cout << "first complete render with 5000 records, ms from navigation start (median of 5): "
            << median(ready) << " (page and scripts loaded at " << median(scripts) << ", the nine loads done at "
            << median(loaded) << ")\n";

  // Dictation and Insights renders on a history reload.
  std::vector<double> dictation, insights;
  for (int i = 0; i < 10; ++i) {
    // Entries of one name are listed oldest first, so reading [0] as the latest render relies on
    // the page dropping the old entry before it records a new one. The wait below ends once that
    // entry is newer than this one.
    double before = driver_->exec("return performance.getEntriesByName('render:insights')[0].startTime").get<double>();
    driver_->exec("window.__parlooEvent('history-changed', 'null'); return true;");
    ASSERT_TRUE(driver_->wait_for(
        "performance.getEntriesByName('render:insights')[0].startTime > " + std::to_string(before)));
    dictation.push_back(driver_->exec("return performance.getEntriesByName('render:dictation')[0].duration").get<double>());
    insights.push_back(driver_->exec("return performance.getEntriesByName('render:insights')[0].duration").get<double>());
  }
  std::cout << "render with 5000 records, ms (median of 10): Dictation " << median(dictation) << ", Insights "
            << median(insights) << "\n";

  // Model cards during a 140 MB download: renders, and whether anything else drew.
  driver_->click(".nav-item[data-page=models]");
  // The start time serves as a witness: if it is the same after the download, Dictation was not
  // drawn in between.
  double dictation_before = driver_->exec("return performance.getEntriesByName('render:dictation')[0].startTime").get<double>();
  // Dataset values are strings, hence the conversion. The counter keeps growing, so only the
  // difference counts: 3 before and 9 after would print 6.
  int cards_before = std::stoi(driver_->exec("return document.getElementById('model-cards').dataset.renders").get<std::string>());
  driver_->click("[data-download=tiny]");
  ASSERT_TRUE(toast_shown("Model downloaded"));
  int cards_after = std::stoi(driver_->exec("return document.getElementById('model-cards').dataset.renders").get<std::string>());
  double dictation_after = driver_->exec("return performance.getEntriesByName('render:dictation')[0].startTime").get<double>();
  std::cout << "model card renders during a 140 MB download: " << (cards_after - cards_before)
            << " (including the one when it starts and the reload when it ends); other pages drawn during it: "
            << (dictation_after != dictation_before ? "only by the final reload" : "none") << "\n";

  // The overlay's level handler, through the bridge's delivery, per event.
  std::string main = driver_->window();
  // Leaving the loop at the match keeps the driver on the overlay window; the main handle saved
  // above is for the way back.
  for (const auto& handle : driver_->windows()) {
    driver_->switch_to(handle);
    if (driver_->exec("return document.title").get<std::string>() == "Parloo Overlay") break;
  }
  // The overlay is put in the listening state before the levels arrive. The script then cycles the
  // levels from 0 to 0.15, and reading the bar's computed height makes the engine bring its styles
  // up to date inside the timed span.
  driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'listening', message: ''})); return true;");
  // Events 50 ms apart as the back end sends them: the handler alone, and with
  // the style recalculation it causes forced at once.
  Json cost = driver_->exec_async(R"(
    const bar = document.querySelector('#wave i');
    const script = [], styled = [];
    for (let i = 0; i < 200; i++) {
      await new Promise((r) => setTimeout(r, 50));
      const t = performance.now();
      window.__parlooEvent('level', String((i % 10) / 60));
      script.push(performance.now() - t);
      getComputedStyle(bar).height;
      styled.push(performance.now() - t);
    }
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    const p95 = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length * 0.95)];
    return [mean(script), mean(styled), p95(styled)];)");
  // Both timings start from the same instant, so the styled figures include the handler's own
  // share. The 95th percentile is index 190 of the 200 sorted samples.
  std::cout << "overlay level handler per event (200 events 50 ms apart), ms: " << cost[0].get<double>()
            << " mean (script), " << cost[1].get<double>() << " mean and " << cost[2].get<double>()
            << " 95th percentile with the style recalculation\n";
  driver_->switch_to(main);
  // Stopping must come before joining, since the serving thread stays in its listen call until the
  // server is stopped.
  repo.stop();
  serving.join();
}

}  // namespace
