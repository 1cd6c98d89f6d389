// Qualities every page must keep in the real engine, whatever its content:
// stillness once shown, legible contrast in both schemes, layouts that hold
// at the smallest and a large window, and a keyboard path with a visible
// focus ring. Screenshots are kept under build*/tests/artifacts/pages/.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "test_pages_driver.h"

namespace fs = std::filesystem;
using namespace parloo::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Animations still running, with whether they would run for ever.
const char* kRunningAnimations = R"(
  return document.getAnimations()
    .filter((a) => a.playState === 'running')
    .map((a) => {
      const el = a.effect && a.effect.target;
      const what = el ? el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).split(' ').join('.') : '') : '?';
      const endless = a.effect.getComputedTiming().iterations === Infinity;
      return (a.animationName || 'transition') + ' on ' + what + (endless ? ' (endless)' : '');
    });
)";

// Each screen with decorations, shown and then left alone: after a few
// seconds nothing may still be drawing.
TEST_F(PagesTest, PagesHoldStillOnceShown) {
  Json settings = base_settings();
  settings["onboarded"] = false;
  write_settings(settings);
  write_history(history_records(40, now_ms()));
  start();
  auto show = [&](const std::string& target) {
    driver_->exec("const b = document.createElement('button'); b.dataset.go = arguments[0]; b.hidden = true;"
                  "document.body.append(b); b.click(); b.remove(); return true;",
                  {target});
  };
  struct Screen {
    std::string name;
    std::function<void()> open;
  };
  std::vector<Screen> screens = {
      {"guide welcome", [] {}},
      {"dictation",
       [&] {
         driver_->exec("document.getElementById('onboarding').hidden = true;"
                       "document.getElementById('app').hidden = false; return true;");
         show("dictation");
       }},
      {"insights", [&] { show("insights"); }},
      {"models", [&] { show("models:local"); }},
  };
  for (const auto& screen : screens) {
    screen.open();
    Json endless = driver_->exec(
        "return document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity).length");
    EXPECT_EQ(endless.get<int>(), 0) << screen.name << ": " << driver_->exec(kRunningAnimations).dump();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(driver_->exec(kRunningAnimations), Json::array()) << screen.name << " still animates";
  }

  // In the background the decorations pause; back in front they go on.
  show("dictation");
  driver_->exec("window.dispatchEvent(new Event('blur')); return true;");
  std::cout << "window focused under the test's X server: "
            << driver_->exec("return document.hasFocus()").dump() << ", paused class: "
            << driver_->exec("return document.documentElement.classList.contains('still')").dump() << "\n";
  driver_->exec("Object.defineProperty(document, 'hasFocus', {value: () => false, configurable: true});"
                "window.dispatchEvent(new Event('blur')); return true;");
  EXPECT_TRUE(driver_->exec("return document.documentElement.classList.contains('still')").get<bool>());
  driver_->exec("Object.defineProperty(document, 'hasFocus', {value: () => true, configurable: true});"
                "window.dispatchEvent(new Event('focus')); return true;");
  EXPECT_FALSE(driver_->exec("return document.documentElement.classList.contains('still')").get<bool>());

  // Reduced motion turns every animation off.
  EXPECT_TRUE(driver_->exec(R"(
    return [...document.styleSheets].some((sheet) => [...sheet.cssRules].some((rule) =>
      rule.media && rule.media.mediaText.includes('prefers-reduced-motion') &&
      rule.cssText.includes('animation-name: none')));)")
                  .get<bool>());
}

}  // namespace

namespace {

// The overlay's page stays loaded for the whole run: its pill's endless
// decorations may run only while the pill shows.
TEST_F(PagesTest, HiddenOverlayPillIsStill) {
  write_settings(base_settings());
  start();
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  const char* endless =
      "return document.getAnimations().filter((a) => a.playState === 'running' &&"
      " a.effect.getComputedTiming().iterations === Infinity).length";
  EXPECT_EQ(driver_->exec(endless).get<int>(), 0) << "at rest: " << driver_->exec(kRunningAnimations).dump();
  for (const char* state : {"listening", "thinking"}) {
    driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: arguments[0], message: ''})); return true;",
                  {state});
    EXPECT_TRUE(wait_until([&] { return driver_->exec(endless).get<int>() > 0; }, 5s)) << state << " shows no motion";
    driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'hidden', message: ''})); return true;");
    EXPECT_TRUE(wait_until([&] { return driver_->exec(endless).get<int>() == 0; }, 5s))
        << "hidden after " << state << ": " << driver_->exec(kRunningAnimations).dump();
  }
}

// The live-text bubble under a transcript longer than it can hold, at a
// few lengths: the newest words show, the cut is a whole line at the top.
TEST_F(PagesTest, LiveTextBubbleShowsTheNewestWords) {
  write_settings(base_settings());
  start();
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'listening', message: ''})); return true;");
  std::string sentence = "I'll leave around eleven from my place, want me to pick you up on the way there? ";
  for (int repeats : {1, 2, 3, 6}) {
    std::string text;
    for (int i = 0; i < repeats; ++i) text += sentence;
    text += "Last words here";
    driver_->exec("window.__parlooEvent('live-text', JSON.stringify(arguments[0])); return true;", {text});
    Json seen = driver_->exec(R"(
      const b = document.getElementById('bubble');
      const style = getComputedStyle(b);
      const line = parseFloat(style.lineHeight);
      const top = b.getBoundingClientRect().top + parseFloat(style.paddingTop);
      const bottom = b.getBoundingClientRect().bottom - parseFloat(style.paddingBottom);
      const range = document.createRange();
      range.selectNodeContents(b);
      const rects = [...range.getClientRects()];
      return {
        text: b.textContent,
        overflows: b.scrollHeight > b.clientHeight,
        lines: Math.round((bottom - top) / line),
        outside: rects.filter((r) => r.top < top - 0.5 || r.bottom > bottom + 0.5).length,
      };)");
    std::string shown = seen["text"].get<std::string>();
    SCOPED_TRACE(shown);
    EXPECT_TRUE(shown.ends_with("Last words here"));
    EXPECT_FALSE(seen["overflows"].get<bool>());
    EXPECT_LE(seen["lines"].get<int>(), 2);
    EXPECT_EQ(seen["outside"].get<int>(), 0);
    if (repeats > 1) {
      EXPECT_TRUE(shown.starts_with("…"));
      EXPECT_EQ(seen["lines"].get<int>(), 2);
      // Cut between words: what follows the mark is a whole word of the text.
      std::string first = shown.substr(std::string("…").size(), shown.find(' ') - std::string("…").size());
      EXPECT_NE(text.find(" " + first + " "), std::string::npos) << first;
    }
  }
}

}  // namespace

namespace {

// Text whose colour is below WCAG AA against what it is drawn on: 4.5:1,
// or 3:1 for large text (24 px, or 18.66 px bold). The background is the
// first opaque one up the tree, with translucent ones on the way blended
// in; text over an image or gradient is left out (it cannot be computed).
const char* kContrastOffenders = R"JS(
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(',').map((x) => parseFloat(x));
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a),
    g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a),
    a: 1,
  });
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.backgroundImage !== 'none') return null;
      const c = parse(s.backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a >= 1) break;
    }
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  };
  const shown = (el) => {
    if (el.getClientRects().length === 0) return false;
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.visibility === 'hidden' || parseFloat(s.opacity) === 0) return false;
    }
    return true;
  };
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (!own || !shown(el) || el.closest(':disabled, [aria-disabled=true]')) continue;
    const s = getComputedStyle(el);
    const bg = background(el);
    if (!bg) continue;
    let fg = parse(s.color);
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
    fg = over({ ...fg, a: fg.a * opacity }, bg);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    const need = large ? 3 : 4.5;
    const got = ratio(fg, bg);
    if (got < need) {
      const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join(' ').slice(0, 40);
      const id = el.id ? '#' + el.id : (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
      out.push(`${el.tagName.toLowerCase()}${id} "${text}" ${got.toFixed(2)}:1 (needs ${need})`);
    }
  }
  return [...new Set(out)];
)JS";

// Layout faults a user sees: text cut by its box without an ellipsis, boxes
// past the window's right edge, the gauge figure drawn tiny, heat-map
// labels off their rows.
const char* kLayoutFaults = R"JS(
  const out = [];
  const vw = document.documentElement.clientWidth;
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : ''));
  for (const el of document.querySelectorAll('body *')) {
    if (el.getClientRects().length === 0 || el.closest('[aria-hidden=true] .mock-window')) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.right > vw + 1 && !el.closest('.scroll-x')) out.push(`${name(el)} ends at ${Math.round(r.right)} past ${vw}`);
    const s = getComputedStyle(el);
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (own && s.overflowX !== 'visible' && s.textOverflow !== 'ellipsis' && el.scrollWidth > el.clientWidth + 1 && !el.matches('input, textarea, select')) {
      out.push(`${name(el)} "${el.textContent.trim().slice(0, 30)}" is cut (${el.scrollWidth} in ${el.clientWidth})`);
    }
    if (own) {
      const drawn = el.closest('svg') ? el.getBoundingClientRect().height : parseFloat(s.fontSize);
      if (drawn > 0 && drawn < 10) out.push(`${name(el)} "${el.textContent.trim()}" drawn ${drawn.toFixed(1)} px high`);
    }
  }
  // A placeholder shown whole in its empty field.
  const canvas = document.createElement('canvas').getContext('2d');
  for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (el.getClientRects().length === 0 || el.value !== '' || el.matches('textarea')) continue;
    const s = getComputedStyle(el);
    canvas.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const need = canvas.measureText(el.placeholder).width;
    if (need > room + 1) out.push(`${name(el)} placeholder "${el.placeholder.slice(0, 30)}" is cut (${Math.round(need)} in ${Math.round(room)})`);
  }
  // Cards hold what they draw: nothing sticks out of a card's box.
  for (const card of document.querySelectorAll('.insights-grid .card')) {
    if (card.getClientRects().length === 0) continue;
    const c = card.getBoundingClientRect();
    for (const el of card.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || el.closest('.app-rows')) continue;
      if (r.right > c.right + 1 || r.left < c.left - 1) out.push(`${name(el)} sticks out of its card (${Math.round(r.left)}–${Math.round(r.right)} in ${Math.round(c.left)}–${Math.round(c.right)})`);
    }
    // A figure and its unit stay on one line.
    for (const b of card.querySelectorAll('.mini-rows b')) {
      if (b.getClientRects().length > 1 || b.getBoundingClientRect().height > parseFloat(getComputedStyle(b).fontSize) * 1.9) {
        out.push(`${name(b)} "${b.textContent}" breaks over lines`);
      }
    }
  }
  // Heat map: each day label sits on the row it names.
  const labels = [...document.querySelectorAll('.heat-labels > *')].filter((e) => e.getClientRects().length);
  const column = document.querySelector('.heat-col');
  if (labels.length && column) {
    const cells = [...column.children];
    labels.forEach((label, i) => {
      const cell = cells[i];
      if (!cell) return;
      const a = label.getBoundingClientRect(), b = cell.getBoundingClientRect();
      const mid = (x) => (x.top + x.bottom) / 2;
      if (Math.abs(mid(a) - mid(b)) > 3) out.push(`heat-map label "${label.textContent}" is ${Math.round(mid(a) - mid(b))} px off its row`);
    });
  }
  return [...new Set(out)];
)JS";

struct WindowSize {
  int width;
  int height;
};

class PageQuality : public PagesTest, public ::testing::WithParamInterface<std::tuple<std::string, WindowSize>> {
 protected:
  void SetUp() override {
    SessionOptions options;
    options.width = 1920;
    options.height = 1080;
    desktop_ = std::make_unique<DesktopSession>(options);
    std::filesystem::create_directories(data_dir());
  }

  std::string scheme() const { return std::get<0>(GetParam()); }
  WindowSize size() const { return std::get<1>(GetParam()); }
  std::string tag() const {
    return scheme() + "-" + std::to_string(size().width) + "x" + std::to_string(size().height);
  }

  void prepare_data() {
    Json settings = base_settings();
    settings["user_name"] = "Priya";
    settings["dictionary"] = Json::array({{{"word", "Kubernetes"}, {"hint", "cooper netties"}, {"category", "Jargon"}}});
    settings["replacements"] = Json::array({{{"from", "my email"}, {"to", "priya@example.com"}}});
    write_settings(settings);
    Json records = history_records(137, now_ms());
    // App names of every length, for the Insights list.
    const char* apps[] = {"Mail", "Visual Studio Code – parloo", "LibreOffice Writer", "Firefox Web Browser",
                          "Notes", "Terminal"};
    for (size_t i = 0; i < records.size(); ++i) records[i]["app"] = apps[i % 6];
    write_history(records);
  }

  void start_sized() {
    std::map<std::string, std::string> env;
    if (scheme() == "dark") env["GTK_THEME"] = "Adwaita:dark";
    start(env);
    driver_->call("POST", "/window/rect", {{"width", size().width}, {"height", size().height}});
    ASSERT_TRUE(driver_->wait_for("window.innerWidth === " + std::to_string(size().width)))
        << driver_->exec("return [window.innerWidth, window.innerHeight]").dump();
  }

  void show(const std::string& target) {
    driver_->exec("const b = document.createElement('button'); b.dataset.go = arguments[0]; b.hidden = true;"
                  "document.body.append(b); b.click(); b.remove(); return true;",
                  {target});
  }

  // Checks the screen as it is now, and keeps its picture.
  void check(const std::string& screen) {
    std::this_thread::sleep_for(300ms);
    std::string file = screen;
    std::replace(file.begin(), file.end(), ':', '-');
    driver_->screenshot(artifact_dir() / "pages" / "quality" / (file + "-" + tag() + ".png"));
    EXPECT_EQ(driver_->exec(kContrastOffenders), Json::array()) << screen << " in " << tag();
    EXPECT_EQ(driver_->exec(kLayoutFaults), Json::array()) << screen << " in " << tag();
    // App names are shortened only when the card has no room for them.
    if (size().width >= 1920) {
      EXPECT_EQ(driver_->exec("return [...document.querySelectorAll('.app-name')].filter((e) => e.getClientRects().length && "
                              "e.scrollWidth > e.clientWidth).map((e) => e.textContent)"),
                Json::array())
          << screen << " in " << tag();
    }
  }
};

TEST_P(PageQuality, EveryScreenReadableAndWhole) {
  prepare_data();
  start_sized();
  for (const char* page : {"dictation", "insights", "dictionary", "snippets", "models:local", "models:cloud"}) {
    show(page);
    check(page);
    driver_->exec("document.getElementById('panel').scrollTop = 1e6; return true;");
    check(std::string(page) + "-end");
  }
  show("settings");
  for (const char* tab : {"general", "privacy", "about"}) {
    driver_->click(std::string("[data-settings-tab=") + tab + "]");
    check(std::string("settings-") + tab);
  }
  // The first-run guide, step by step.
  driver_->click("#setup-guide");
  check("guide-welcome");
  // The tiles use no picture characters: without a colour emoji font they
  // come out as monochrome stand-ins.
  EXPECT_FALSE(driver_->exec("return /[\\u{1F000}-\\u{1FFFF}]/u.test(document.querySelector('.app-tiles').textContent)").get<bool>());
  driver_->click("#ob-start");
  check("guide-permissions");
  driver_->click(".ob-step[data-step=permissions] [data-next]");
  check("guide-shortcut");
  driver_->click(".ob-step[data-step=shortcut] [data-next]");
  check("guide-practice");
  // Without the key (removed from outside) the step offers an engine.
  Json keyless = settings_file();
  keyless["sarvam_api_key"] = "";
  auto removed = run_process({PARLOO_BINARY, "call", "save_settings", Json({{"settings", keyless}}).dump()}, desktop_->env());
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  ASSERT_TRUE(driver_->wait_for("!document.getElementById('ob-engine').hidden"));
  check("guide-practice-engine");
  driver_->click("#ob-skip");
  check("guide-savings");
}

const WindowSize kSmallest{940, 640};
const WindowSize kLarge{1920, 1080};

INSTANTIATE_TEST_SUITE_P(
    SchemesAndSizes, PageQuality,
    ::testing::Combine(::testing::Values("light", "dark"),
                       ::testing::Values(kSmallest, kLarge)),
    [](const auto& info) {
      const WindowSize& size = std::get<1>(info.param);
      return std::get<0>(info.param) + "_" + std::to_string(size.width) + "x" + std::to_string(size.height);
    });

}  // namespace

namespace {

// Records every focus change with whether its ring is drawn in the accent.
const char* kFocusRecorder = R"JS(
  const probe = document.createElement('i');
  probe.style.color = getComputedStyle(document.documentElement).getPropertyValue('--accent');
  document.body.append(probe);
  const accent = getComputedStyle(probe).color;
  probe.remove();
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (el.dataset.page ? `[${el.dataset.page}]` : '') + (el.textContent.trim() ? ` "${el.textContent.trim().slice(0, 24)}"` : '');
  window.__focus = [];
  document.addEventListener('focusin', (event) => {
    const el = event.target;
    // A switch's box is what shows its focus.
    const ring = el.matches('.switch input') ? el.nextElementSibling : el;
    const s = getComputedStyle(ring);
    const r = el.getBoundingClientRect();
    window.__focus.push({
      el,
      name: name(el),
      ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 && s.outlineColor === accent,
      seen: r.width > 0 && r.height > 0 && !el.closest('[hidden]'),
    });
  });
  return accent;
)JS";

// Every control that should take the focus on the screen shown now.
const char* kTabbable = R"JS(
  return [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 &&
                    getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert], dialog:not([open])'))
    .map((el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.dataset.page ? `[${el.dataset.page}]` : '') +
                 (el.textContent.trim() ? ` "${el.textContent.trim().slice(0, 24)}"` : ''));
)JS";

TEST_F(PagesTest, KeyboardReachesEveryControlWithTheAppsRing) {
  Json settings = base_settings();
  settings["dictionary"] = Json::array({{{"word", "Kubernetes"}, {"hint", ""}, {"category", "Jargon"}}});
  settings["replacements"] = Json::array({{{"from", "my email"}, {"to", "priya@example.com"}}});
  write_settings(settings);
  write_history(history_records(45, now_ms()));
  start();
  ASSERT_TRUE(driver_->exec(kFocusRecorder).is_string());
  const std::string tab = "\xEE\x80\x84";
  for (const char* page : {"dictation", "dictionary", "snippets", "models", "settings"}) {
    SCOPED_TRACE(page);
    go(page);
    driver_->exec("document.activeElement.blur(); window.__focus = []; return true;");
    Json expected = driver_->exec(kTabbable);
    std::string keys;
    for (size_t i = 0; i < expected.size() + 2; ++i) keys += tab;
    driver_->keys(keys);
    Json visited = driver_->exec("return window.__focus.map((f) => f.name)");
    // One round visits each control once, in the page's order.
    Json first_round = Json::array();
    for (const auto& v : visited) {
      if (!first_round.empty() && v == first_round[0]) break;
      first_round.push_back(v);
    }
    EXPECT_EQ(first_round, expected);
    EXPECT_EQ(driver_->exec("return window.__focus.filter((f) => !f.ring || !f.seen).map((f) => f.name)"), Json::array());
    // The sidebar comes first, top to bottom.
    EXPECT_EQ(driver_->exec("return window.__focus.slice(0, 5).map((f) => f.el.dataset.page || '').join(' ')").get<std::string>(),
              "dictation insights dictionary snippets models");
  }
  // The category list shows its focus too.
  go("dictionary");
  driver_->click("#dict-hint");
  driver_->keys(tab);
  EXPECT_EQ(driver_->exec("return document.activeElement.id").get<std::string>(), "dict-category");
  EXPECT_TRUE(driver_->exec("return window.__focus.at(-1).ring").get<bool>());
  driver_->screenshot(artifact_dir() / "pages" / "quality" / "focus-category.png");
}

}  // namespace

namespace {

// A desktop action that fails says why: no program opens the data folder,
// and no sound server gives the microphone.
TEST_F(PagesTest, FailedDesktopActionsSayWhy) {
  write_settings(base_settings());
  auto bin = desktop_->home() / "bin";
  fs::create_directories(bin);
  write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // No PulseAudio server to reach: the microphone probe fails.
  start({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
         {"PULSE_SERVER", "unix:" + (desktop_->home() / "no-such-socket").string()}});
  go("settings");
  driver_->click("[data-settings-tab=about]");
  driver_->click("#data-folder");
  ASSERT_TRUE(error_toast_shown());
  EXPECT_EQ(toast_text(), "Could not open " + data_dir().string() + ": no program to open it with was found");
  wait_toast_gone();

  driver_->click("[data-settings-tab=general]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-permission=microphone]') !== null"));
  driver_->click("[data-permission=microphone]");
  ASSERT_TRUE(error_toast_shown());
  std::string said = toast_text();
  EXPECT_TRUE(said.starts_with("The microphone could not be used: ") ||
              said == "No sound came from the microphone. Check that it is connected and not muted.")
      << said;
  EXPECT_GT(said.size(), std::string("The microphone could not be used: ").size());
  std::cout << "microphone failure shown as: " << said << "\n";
}

}  // namespace
