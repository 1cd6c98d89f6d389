// Qualities every page must keep in the real engine, whatever its content:
// stillness once shown, legible contrast in both schemes, layouts that hold
// at the smallest and a large window, and a keyboard path with a visible
// focus ring. Screenshots are kept under build*/tests/artifacts/pages/.
// Long on purpose: the per-page and per-control tables share one browser
// start-up per scheme and size.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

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
  // With onboarding not done the app opens on the guide, which is why the first screen in the list
  // below needs no step to open it.
  Json settings = base_settings();
  settings["onboarded"] = false;
  write_settings(settings);
  write_history(history_records(40, now_ms()));
  start();
  // Navigation goes through the page's own handling of data-go: a throwaway button is put in the
  // document so that its click bubbles up like a real one, and is then removed. The target may
  // name a tab after a colon, as in "models:local".
  auto show = [&](const std::string& target) {
    driver_->exec("const b = document.createElement('button'); b.dataset.go = arguments[0]; b.hidden = true;"
                  "document.body.append(b); b.click(); b.remove(); return true;",
                  {target});
  };
  // The name is used only in failure messages; open brings the screen up from whatever the entry
  // before it left behind, so the order of the list matters.
  struct Screen {
    std::string name;
    std::function<void()> open;
  };
  std::vector<Screen> screens = {
      {"guide welcome", [] {}},
      {"dictation",
       [&] {
         // The guide is swapped for the app by flipping the two hidden flags, without finishing
         // the steps. The entries after this one rely on the app being visible.
         driver_->exec("document.getElementById('onboarding').hidden = true;"
                       "document.getElementById('app').hidden = false; return true;");
         show("dictation");
       }},
      {"insights", [&] { show("insights"); }},
      {"models", [&] { show("models:local"); }},
  };
  for (const auto& screen : screens) {
    screen.open();
    // Endless animations are counted as soon as the screen opens, whatever their play state, so a
    // paused one counts too. Those with an end are allowed at this point and get the wait below to
    // finish.
    Json endless = driver_->exec(
        "return document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity).length");
    EXPECT_EQ(endless.get<int>(), 0) << screen.name << ": " << driver_->exec(kRunningAnimations).dump();
    // Any animation or transition with an end must be over within these five seconds; one that is
    // still running afterwards is listed by name in the failure.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(driver_->exec(kRunningAnimations), Json::array()) << screen.name << " still animates";
  }

  // In the background the decorations pause; back in front they go on.
  show("dictation");
  // This first blur leaves the real hasFocus() in place. Its outcome depends on whether the X
  // server gave the window the focus, so it is printed and not checked.
  driver_->exec("window.dispatchEvent(new Event('blur')); return true;");
  std::cout << "window focused under the test's X server: "
            << driver_->exec("return document.hasFocus()").dump() << ", paused class: "
            << driver_->exec("return document.documentElement.classList.contains('still')").dump() << "\n";
  // An own property on document hides the built-in hasFocus, which makes the answer the same on
  // every machine. It has to be configurable, or the second definition below, which answers true,
  // would throw.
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
// decorations (CSS animations, and the ring and dots the page turns on a
// timer) may run only while the pill shows.
TEST_F(PagesTest, HiddenOverlayPillIsStill) {
  write_settings(base_settings());
  start();
  // The overlay is a window of its own, and every script after this line runs in its page and no
  // longer in the main one.
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  // Only running animations count here, so a decoration that is paused while the pill is hidden
  // passes as still.
  const char* endless =
      "return document.getAnimations().filter((a) => a.playState === 'running' &&"
      " a.effect.getComputedTiming().iterations === Infinity).length";
  // The ring's angle and the dots' offsets, read twice 300 ms apart.
  const char* decor =
      "const pill = document.getElementById('pill');"
      "return [getComputedStyle(pill).getPropertyValue('--turn'),"
      " ...[...document.querySelectorAll('#dots i')].map((d) => getComputedStyle(d).transform)].join(' ');";
  // What the page turns on a timer does not appear in getAnimations(), so movement is found by
  // comparing computed values. The ring's angle and all the dots are joined into one string, and a
  // change in any of them makes the two reads differ.
  auto decor_moves = [&] {
    const std::string before = driver_->exec(decor).get<std::string>();
    std::this_thread::sleep_for(300ms);
    return driver_->exec(decor).get<std::string>() != before;
  };
  EXPECT_EQ(driver_->exec(endless).get<int>(), 0) << "at rest: " << driver_->exec(kRunningAnimations).dump();
  EXPECT_FALSE(decor_moves()) << "at rest";
  for (const char* state : {"listening", "thinking"}) {
    // The state is handed to the page's own event entry point as JSON text, so the pill can be put
    // in any state without recording anything.
    driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: arguments[0], message: ''})); return true;",
                  {state});
    EXPECT_TRUE(decor_moves()) << state << ": the ring does not turn";
    // The endless CSS animation is asked for only while listening. For "thinking" the check above,
    // that the decorations move, has to do.
    if (std::string(state) == "listening") {
      EXPECT_TRUE(wait_until([&] { return driver_->exec(endless).get<int>() > 0; }, 5s)) << "the orb does not drift";
    }
    driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'hidden', message: ''})); return true;");
    // Hiding may take a moment, so the count gets up to five seconds to reach zero. The
    // decorations are compared only after that, or the last turn of a closing pill would count as
    // movement.
    EXPECT_TRUE(wait_until([&] { return driver_->exec(endless).get<int>() == 0; }, 5s))
        << "hidden after " << state << ": " << driver_->exec(kRunningAnimations).dump();
    EXPECT_FALSE(decor_moves()) << "hidden after " << state;
  }
  // While thinking the dots hop too.
  driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'thinking', message: ''})); return true;");
  const char* dots = "return [...document.querySelectorAll('#dots i')].map((d) => getComputedStyle(d).transform).join(' ')";
  std::set<std::string> seen;
  // The pause sits in the loop's step, so the twelve reads span about a second. The set keeps only
  // distinct positions, and asking for three means that a single jump from one place to another,
  // which gives two, is not enough.
  for (int k = 0; k < 12; ++k, std::this_thread::sleep_for(80ms)) seen.insert(driver_->exec(dots).get<std::string>());
  EXPECT_GE(seen.size(), 3u) << "the dots stand still";
  // ...on fewer frames than while listening: the pass under the pill takes
  // every free core. One observer call per frame (a frame's writes come in
  // one task); 12.5 a second, so at most 25 in 2 s, and a few spare.
  driver_->exec(
      "window.__frames = 0;"
      "new MutationObserver(() => window.__frames++)"
      ".observe(document.getElementById('pill'), {attributes: true, attributeFilter: ['style']});"
      "return true;");
  // The counter starts at zero when the observer is attached, so it covers this sleep and the
  // short script calls on either side of it. Those calls are one reason the limit below needs some
  // room.
  std::this_thread::sleep_for(2s);
  const int frames = driver_->exec("return window.__frames;").get<int>();
  // Drawing at a display rate of 60 a second would give about 120 here, far over the limit, so a
  // loop tied to the display is caught even on a slow machine.
  EXPECT_LE(frames, 28) << "frames in 2 s of thinking";
  // The lower bound keeps the test from passing when nothing is drawn at all: zero frames would
  // meet the upper limit too.
  EXPECT_GE(frames, 5) << "frames in 2 s of thinking";
}

// The glow follows the level on the decorations' frames: the switch to
// "thinking", while the last pass runs, starts no transition that the engine
// would draw at the display's rate.
TEST_F(PagesTest, OverlayGlowEasesOnTheDecorFrames) {
  write_settings(base_settings());
  start();
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  // Gives the pair [glow, blur radius in px]. In a computed box-shadow the colour comes first, so
  // the pattern looks for a closing bracket followed by two zero offsets and takes the next
  // length: "rgb(…) 0px 0px 41.9px" yields 41.9. A shadow with other offsets would not match, and
  // the script would fail.
  const char* glow =
      "const pill = document.getElementById('pill');"
      "return [Number(getComputedStyle(pill).getPropertyValue('--glow')),"
      " parseFloat(getComputedStyle(pill).boxShadow.match(/\\) 0px 0px ([0-9.]+)px/)[1])];";
  driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'listening', message: ''})); return true;");
  // Four events are needed for the value expected below: 0.9375 is 1 - 1/16, which is what is left
  // after halving the distance to 1 four times (0.5, 0.75, 0.875, 0.9375).
  for (int k = 0; k < 4; ++k) driver_->exec("window.__parlooEvent('level', '0.2'); return true;");
  // m = 0.9375 after four loud levels: blur 10 + 34 m px.
  EXPECT_TRUE(wait_until([&] { return driver_->exec(glow)[0].get<double>() > 0.93; }, 2s)) << driver_->exec(glow).dump();
  // The expected blur is 41.875 px. The wait above already ends at a glow of 0.93, which would
  // give 41.62 px, so the tolerance of half a pixel has to cover that gap.
  EXPECT_NEAR(driver_->exec(glow)[1].get<double>(), 10 + 34 * 0.9375, 0.5);
  // Only CSS transitions are listed, each with its property and the id of its element, so endless
  // CSS animations of the decorations do not disturb the comparison with an empty list.
  const char* transitions =
      "return document.getAnimations().filter((a) => a instanceof CSSTransition)"
      ".map((a) => a.transitionProperty + ' ' + (a.effect.target?.id ?? ''));";
  // The pill's own showing has settled.
  EXPECT_TRUE(wait_until([&] { return driver_->exec(transitions).empty(); }, 2s)) << driver_->exec(transitions).dump();
  // Read in the same script as the switch: a transition lasts only 0.12 s.
  const Json started = driver_->exec(
      std::string("window.__parlooEvent('hud', JSON.stringify({state: 'thinking', message: ''}));") + transitions);
  // getAnimations() brings styles up to date before it answers, so a transition caused by the
  // switch in the same script would already be in this list.
  EXPECT_EQ(started.size(), 0u) << started.dump();
  // The comparison with zero is exact on purpose: the glow has to arrive at 0, and a value that
  // only creeps towards it would run into the time limit.
  EXPECT_TRUE(wait_until([&] { return driver_->exec(glow)[0].get<double>() == 0; }, 2s)) << driver_->exec(glow).dump();
  // With no glow the term 34 m vanishes and the fixed 10 px of blur remain.
  EXPECT_NEAR(driver_->exec(glow)[1].get<double>(), 10, 0.01);
}

// The live-text bubble under a transcript longer than it can hold, at a
// few lengths: the newest words show, the cut is a whole line at the top.
TEST_F(PagesTest, LiveTextBubbleShowsTheNewestWords) {
  write_settings(base_settings());
  start();
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  driver_->exec("window.__parlooEvent('hud', JSON.stringify({state: 'listening', message: ''})); return true;");
  // The space at the end matters: it keeps the repeats apart, and it puts a space before every
  // word but the very first, which the whole-word check below builds on.
  std::string sentence = "I'll leave around eleven from my place, want me to pick you up on the way there? ";
  // A single repeat may or may not need cutting, so only the general rules are checked for it.
  // From two repeats on the text must be cut and fill both lines.
  for (int repeats : {1, 2, 3, 6}) {
    std::string text;
    for (int i = 0; i < repeats; ++i) text += sentence;
    text += "Last words here";
    // The payload is a bare JSON string, not an object as for "hud", so the text is passed as a
    // script argument and quoted inside the page.
    driver_->exec("window.__parlooEvent('live-text', JSON.stringify(arguments[0])); return true;", {text});
    // The content box is the bubble's box less its padding, and its height divided by the line
    // height gives the number of lines: 40 px at 20 px a line is 2. The range yields a rectangle
    // for each piece of drawn text, and one that leaves the content box by more than half a pixel
    // counts as outside, which shows a line that is only partly visible.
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
    // The bubble must not hold more than it shows. Since textContent itself is checked, hiding the
    // surplus with CSS would not do: the page has to shorten the text.
    EXPECT_FALSE(seen["overflows"].get<bool>());
    EXPECT_LE(seen["lines"].get<int>(), 2);
    EXPECT_EQ(seen["outside"].get<int>(), 0);
    if (repeats > 1) {
      // The mark has to be a character in the text. An ellipsis drawn by CSS would not appear in
      // textContent.
      EXPECT_TRUE(shown.starts_with("…"));
      EXPECT_EQ(seen["lines"].get<int>(), 2);
      // Cut between words: what follows the mark is a whole word of the text.
      std::string first = shown.substr(std::string("…").size(), shown.find(' ') - std::string("…").size());
      // The spaces on both sides make half a word fail: "…eaving around" gives "eaving", and "
      // eaving " is nowhere in the text. The mark takes three bytes in UTF-8, so its size in
      // bytes, not one character, is skipped and taken off the length.
      EXPECT_NE(text.find(" " + first + " "), std::string::npos) << first;
    }
  }
}

}  // namespace

namespace {

// Colour arithmetic shared by the contrast checks. A background is a list of
// the colours that can be under a point: the first opaque one up the tree
// with translucent ones on the way blended in, and, where a gradient is
// drawn, each of its stops over that (the worst one counts).
const char* kColourTools = R"JS(
  const parse = (c) => {
    if (!c) return null;
    const hex = c.trim().match(/^#([0-9a-f]{3}|[0-9a-f]{6})$/i);
    if (hex) {
      const h = hex[1].length === 3 ? [...hex[1]].map((x) => x + x).join('') : hex[1];
      return { r: parseInt(h.slice(0, 2), 16), g: parseInt(h.slice(2, 4), 16), b: parseInt(h.slice(4, 6), 16), a: 1 };
    }
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(',').map((x) => parseFloat(x));
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  // Every colour named in a gradient, in order.
  const stops = (image) => (image.match(/rgba?\([^)]*\)|#[0-9a-f]{6}\b|#[0-9a-f]{3}\b/gi) || []).map(parse);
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
  const hexOf = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  // Radial gradients of one colour fading out, as the pages draw their glows:
  // the layers' colours over base at each point, or null for other images.
  const glows = (image, box, points, base) => {
    const found = [...image.matchAll(/radial-gradient\(circle at ([\d.]+)% ([\d.]+)%, (rgba?\([^)]*\)), (rgba?\([^)]*\)) ([\d.]+)%\)/g)];
    if (found.length !== (image.match(/gradient\(/g) || []).length) return null;
    return points.map((p) => {
      let c = base;
      for (const m of [...found].reverse()) {
        const cx = box.left + box.width * parseFloat(m[1]) / 100, cy = box.top + box.height * parseFloat(m[2]) / 100;
        const far = Math.max(...[[box.left, box.top], [box.right, box.top], [box.left, box.bottom], [box.right, box.bottom]]
          .map(([x, y]) => Math.hypot(x - cx, y - cy)));
        const t = Math.min(1, Math.hypot(p.x - cx, p.y - cy) / (far * parseFloat(m[5]) / 100));
        const from = parse(m[3]), to = parse(m[4]);
        const a = from.a * (1 - t) + to.a * t;
        if (a <= 0) continue;
        const mix = (k) => (from[k] * from.a * (1 - t) + to[k] * to.a * t) / a;
        c = over({ r: mix('r'), g: mix('g'), b: mix('b'), a }, c);
      }
      return c;
    });
  };
  // The colours that can be under el's box (or, for what is drawn round
  // it, at's box); null over a picture. A box's face drawn by a ::before or
  // ::after behind its content counts as its background.
  const backgrounds = (el, at = el) => {
    const r = at.getBoundingClientRect();
    const points = [[r.left + 1, r.top + 1], [r.right - 1, r.top + 1], [r.left + 1, r.bottom - 1], [r.right - 1, r.bottom - 1],
                    [(r.left + r.right) / 2, (r.top + r.bottom) / 2]].map(([x, y]) => ({ x, y }));
    const layers = [];
    let opaque = false;
    for (let e = el; e && !opaque; e = e.parentElement) {
      const faces = ['::after', '::before'].map((which) => getComputedStyle(e, which))
        .filter((f) => f.content !== 'none' && f.position === 'absolute' && parseInt(f.zIndex) < 0)
        .sort((a, b) => parseInt(b.zIndex) - parseInt(a.zIndex));
      for (const s of [...faces, getComputedStyle(e)]) {
        if (s.backgroundImage !== 'none') {
          if (/url\(/.test(s.backgroundImage)) return null;
          layers.push({ image: s.backgroundImage, box: e.getBoundingClientRect() });
        }
        const c = parse(s.backgroundColor);
        if (c && c.a > 0) layers.push({ colour: c });
        const image = s.backgroundImage !== 'none' ? stops(s.backgroundImage) : [];
        if ((c && c.a >= 1) || (image.length && image.every((stop) => stop.a >= 1))) {
          opaque = true;
          break;
        }
      }
    }
    let under = [{ r: 255, g: 255, b: 255, a: 1 }];
    for (let i = layers.length - 1; i >= 0; i--) {
      const layer = layers[i];
      if (layer.colour) {
        under = under.map((b) => over(layer.colour, b));
        continue;
      }
      const exact = under.length === 1 ? glows(layer.image, layer.box, points, under[0]) : null;
      if (exact) {
        under = exact;
        continue;
      }
      const image = stops(layer.image);
      const painted = image.flatMap((stop) => under.map((b) => over(stop, b)));
      under = image.every((stop) => stop.a >= 1) ? painted : under.concat(painted);
    }
    return under;
  };
  // The worst contrast of a colour (or any of several) against those under it.
  const worst = (fgs, bgs) => {
    let low = { got: Infinity };
    for (const f of fgs) for (const b of bgs) {
      const flat = over(f, b);
      const got = ratio(flat, b);
      if (got < low.got) low = { got, fg: flat, bg: b };
    }
    return low;
  };
  const shown = (el) => {
    if (el.getClientRects().length === 0) return false;
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.visibility === 'hidden' || parseFloat(s.opacity) === 0) return false;
    }
    return true;
  };
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id :
      (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : ''));
  const row = (what, el, low, need) =>
      `${what} of ${name(el)}: ${hexOf(low.fg)} on ${hexOf(low.bg)} ${low.got.toFixed(2)}:1 (needs ${need})`;
)JS";

// Text whose colour is below WCAG AA against what it is drawn on: 4.5:1,
// or 3:1 for large text (24 px, or 18.66 px bold). Text over a picture is
// left out (it cannot be computed), and so is text painted by its own
// gradient.
const char* kTextOffenders = R"JS(
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (!own || !shown(el) || el.closest(':disabled, [aria-disabled=true]')) continue;
    const s = getComputedStyle(el);
    if (s.webkitBackgroundClip === 'text' || s.backgroundClip === 'text') continue;
    const bgs = backgrounds(el);
    if (!bgs) continue;
    const fg = parse(s.color);
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    const need = large ? 3 : 4.5;
    const low = worst([{ ...fg, a: fg.a * opacity }], bgs);
    if (low.got < need) {
      const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join(' ').slice(0, 40);
      out.push(row(`text "${text}"`, el, low, need));
    }
  }
  return [...new Set(out)];
)JS";

// What shows a control and its state, below 3:1 against what is next to it
// (WCAG 1.4.11): the keyboard's focus ring, a switch's track and knob, the
// slider's track and thumb, a field's edge, a choice's radio mark, the
// fill of a download's or the cloud usage's bar; and a done crumb in the
// guide carries a mark of its own.
const char* kControlOffenders = R"JS(
  const out = [];
  const need = 3;
  const check = (what, el, fgs, bgs) => {
    const low = worst(fgs.filter(Boolean), bgs);
    if (low.got < need) out.push(row(what, el, low, need));
    return low;
  };
  // The better of two ways a boundary can show (its edge, its fill).
  const either = (what, el, a, b, bgs) => {
    const x = worst([a].filter(Boolean), bgs), y = worst([b].filter(Boolean), bgs);
    const best = x.got >= y.got ? x : y;
    if (best.got < need) out.push(row(what, el, best, need));
  };
  const edgeColour = (s) => parseFloat(s.borderTopWidth) > 0 && s.borderTopStyle !== 'none' ? parse(s.borderTopColor) : null;
  const rules = [];
  const collect = (list) => {
    for (const r of list) {
      if (r.selectorText) rules.push(r);
      else if (r.cssRules && (!r.media || matchMedia(r.media.mediaText).matches)) collect(r.cssRules);
    }
  };
  for (const sheet of document.styleSheets) collect(sheet.cssRules);

  // Focus rings: each :focus-visible rule is copied in place for an
  // attribute, so a control shows the ring the keyboard would give it
  // without the focus moving.
  const copies = [];
  const copy = (holder) => {
    for (let i = holder.cssRules.length - 1; i >= 0; i--) {
      const r = holder.cssRules[i];
      if (r.selectorText && r.selectorText.includes(':focus-visible')) {
        holder.insertRule(r.cssText.replaceAll(':focus-visible', '[data-ring-probe]'), i + 1);
        copies.push([holder, holder.cssRules[i + 1]]);
      } else if (r.cssRules && r.insertRule) {
        copy(r);
      }
    }
  };
  for (const sheet of document.styleSheets) copy(sheet);
  // The focused control would match the rules for a focus without a ring.
  const focused = document.activeElement;
  if (focused && focused !== document.body) focused.blur();
  try {
    for (const el of document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')) {
      const ring = el.matches('.switch input') ? el.nextElementSibling : el;
      if (el.disabled || el.tabIndex < 0 || el.closest('[inert], dialog:not([open])') || !shown(ring)) continue;
      el.setAttribute('data-ring-probe', '');
      const s = getComputedStyle(ring);
      const drawn = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
      const colour = parse(s.outlineColor), offset = parseFloat(s.outlineOffset);
      el.removeAttribute('data-ring-probe');
      if (!drawn) {
        out.push(`focus ring of ${name(el)}: none drawn`);
        continue;
      }
      const under = backgrounds(offset >= 0 ? ring.parentElement : ring, ring);
      if (under) check('focus ring', el, [colour], under);
    }
  } finally {
    for (const [holder, rule] of copies) holder.deleteRule([...holder.cssRules].indexOf(rule));
    if (focused && focused !== document.body) focused.focus({ preventScroll: true });
  }

  // Switches, in the state they are in and in the other one.
  for (const label of document.querySelectorAll('.switch')) {
    const input = label.querySelector('input'), track = label.querySelector('span');
    if (!input || !track || !shown(track)) continue;
    const outside = backgrounds(label.parentElement, label);
    track.style.transition = 'none';
    for (let turn = 0; turn < 2; turn++) {
      const state = input.checked ? 'on' : 'off';
      const s = getComputedStyle(track);
      const fill = parse(s.backgroundColor);
      either(`track (${state})`, input, edgeColour(s), fill, outside);
      const knob = parse(getComputedStyle(track, '::after').backgroundColor);
      check(`knob (${state})`, input, [knob], outside.map((b) => over(fill, b)));
      input.checked = !input.checked;
    }
    track.style.transition = '';
  }

  // A slider drawn by the page: its track's colours and its thumb against
  // the page.
  const pseudo = (el, p) => {
    let found = null;
    for (const r of rules) {
      for (const part of r.selectorText.split(',').map((x) => x.trim())) {
        if (part.endsWith(p) && el.matches(part.slice(0, -p.length) || '*')) found = r.style;
      }
    }
    return found;
  };
  const paints = (style) => style ? stops(style.background || '').concat(stops(style.backgroundImage || ''), [parse(style.backgroundColor)]).filter(Boolean) : [];
  for (const el of document.querySelectorAll('input[type=range]')) {
    if (!shown(el)) continue;
    const track = paints(pseudo(el, '::-webkit-slider-runnable-track'));
    const thumb = pseudo(el, '::-webkit-slider-thumb');
    if (!track.length || !thumb) {
      out.push(`slider ${name(el)}: drawn by the engine, whose track is not known here`);
      continue;
    }
    const outside = backgrounds(el);
    for (const part of track) check('slider track', el, [part], outside);
    // The thumb stands well above and below the track: the page is round it.
    either('slider thumb', el, stops(thumb.border || thumb.borderColor || '')[0], paints(thumb)[0], outside);
  }

  // Text fields: an edge or a fill that shows where to type.
  for (const el of document.querySelectorAll('input:not([type=range]):not([type=checkbox]):not([type=radio]):not([type=hidden]), select, textarea')) {
    if (!shown(el) || el.disabled) continue;
    const s = getComputedStyle(el);
    either('field edge', el, edgeColour(s), parse(s.backgroundColor), backgrounds(el.parentElement, el));
  }

  for (const el of document.querySelectorAll('.choice .radio')) {
    if (!shown(el)) continue;
    check('radio mark', el.closest('.choice'), [edgeColour(getComputedStyle(el))], backgrounds(el));
  }

  for (const el of document.querySelectorAll('.progress, .meter-bar')) {
    const bar = el.querySelector('i');
    if (!shown(el) || !bar) continue;
    check('bar', el, [parse(getComputedStyle(bar).backgroundColor)], backgrounds(el));
  }

  for (const el of document.querySelectorAll('.crumbs .done')) {
    if (!shown(el)) continue;
    const mark = getComputedStyle(el, '::before');
    if (!mark.content || mark.content === 'none' || mark.content === 'normal') out.push(`done crumb ${el.textContent}: no mark beside it`);
    else check('done mark', el, [parse(mark.color)], backgrounds(el));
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

// The size asked of the window. Only the width is confirmed by the page before the checks begin.
struct WindowSize {
  int width;
  int height;
};

// Each case is a pair of colour scheme and window size. The data is written first, then the app is
// started in that scheme and brought to that size, and after that show() and check() take turns
// for each screen. All the screens of a case share the one app session, so what a step leaves open
// is there for the next.
class PageQuality : public PagesTest, public ::testing::WithParamInterface<std::tuple<std::string, WindowSize>> {
 protected:
  // The virtual desktop must be at least as large as the largest window in the table, or the
  // window could not reach the width that start_sized() waits for.
  void SetUp() override { start_desktop(1920, 1080); }

  std::string scheme() const { return std::get<0>(GetParam()); }
  WindowSize size() const { return std::get<1>(GetParam()); }
  // Gives for example "dark-940x640". It ends up in screenshot names and failure messages, so the
  // cases do not overwrite each other's pictures.
  std::string tag() const {
    return scheme() + "-" + std::to_string(size().width) + "x" + std::to_string(size().height);
  }

  // Fills the lists so that their rows, buttons and labels are on the page to be measured; an
  // empty page would pass with little to check. The test calls this before the start, so the data
  // is there from the first render.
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
    // The 6 must equal the number of names above: a larger one would read past the array, a
    // smaller one would leave names out. Of 137 records the first five names get 23 each and
    // "Terminal" gets 22.
    for (size_t i = 0; i < records.size(); ++i) records[i]["app"] = apps[i % 6];
    write_history(records);
  }

  // Starts the app in the scheme of this case and returns once the page has the width of this
  // case.
  void start_sized() {
    std::map<std::string, std::string> env;
    // The theme is passed in the environment, which a process receives when it is started, so the
    // scheme cannot be changed later in the same session. The light case adds nothing and takes
    // the default.
    if (scheme() == "dark") env["GTK_THEME"] = "Adwaita:dark";
    start(env);
    driver_->call("POST", "/window/rect", {{"width", size().width}, {"height", size().height}});
    // A resize reaches the page some time after the call returns. Checking earlier would measure
    // the layout of the old width and file it under the new one.
    ASSERT_TRUE(driver_->wait_for("window.innerWidth === " + std::to_string(size().width)))
        << driver_->exec("return [window.innerWidth, window.innerHeight]").dump();
  }

  // The target is a page name, or a page and its tab as in "models:cloud". It is read from data-go
  // by the page itself, so the screen opens the way a click in the app opens it.
  void show(const std::string& target) {
    driver_->exec("const b = document.createElement('button'); b.dataset.go = arguments[0]; b.hidden = true;"
                  "document.body.append(b); b.click(); b.remove(); return true;",
                  {target});
  }

  // Checks the screen as it is now, and keeps its picture.
  void check(const std::string& screen) {
    // Gives short transitions time to end. Colours and boxes are read as computed at that moment,
    // so a transition half way through would report values that no screen keeps.
    std::this_thread::sleep_for(300ms);
    std::string file = screen;
    // A screen name may hold a colon, which does not belong in a file name: "models:local" becomes
    // "models-local-dark-940x640.png".
    std::replace(file.begin(), file.end(), ':', '-');
    driver_->screenshot(artifact_dir() / "pages" / "quality" / (file + "-" + tag() + ".png"));
    // The tools only declare helpers and return nothing, so they have to be joined in front of the
    // script that uses them and sent as one. The result is a list of readable complaints, so
    // comparing with an empty array prints each one. As an example, #777777 on white comes to
    // 4.48:1 and is reported for normal text, while #767676 comes to 4.54:1 and passes.
    EXPECT_EQ(driver_->exec(std::string(kColourTools) + kTextOffenders), Json::array()) << screen << " in " << tag();
    // This script changes the page while it looks: it adds copies of the focus rules, takes the
    // focus away and flips each switch twice, then puts everything back. It runs after the
    // screenshot for that reason. Setting checked from a script fires no change event, so flipping
    // a switch does not act like a user's click.
    EXPECT_EQ(driver_->exec(std::string(kColourTools) + kControlOffenders), Json::array()) << screen << " in " << tag();
    // This script brings its own helpers and is sent alone. It allows one pixel for rounding: in a
    // page 940 px wide, a box ending at 941 passes and one ending at 942 is reported.
    EXPECT_EQ(driver_->exec(kLayoutFaults), Json::array()) << screen << " in " << tag();
    // App names are shortened only when the card has no room for them.
    if (size().width >= 1920) {
      // A name is shortened when its content is wider than its box. Names without a box are
      // skipped, so on the screens that show no such list this passes with an empty array.
      EXPECT_EQ(driver_->exec("return [...document.querySelectorAll('.app-name')].filter((e) => e.getClientRects().length && "
                              "e.scrollWidth > e.clientWidth).map((e) => e.textContent)"),
                Json::array())
          << screen << " in " << tag();
    }
  }
};

// The walk is one long path through a single session: the pages, the settings tabs, two dialogs
// and then the guide. Each click relies on the screen the step before it left, so steps cannot be
// reordered or dropped on their own. The checks do not stop the test, so one bad screen still lets
// the others be reported.
TEST_P(PageQuality, EveryScreenReadableAndWhole) {
  prepare_data();
  start_sized();
  for (const char* page : {"dictation", "insights", "dictionary", "snippets", "models:local", "models:cloud"}) {
    show(page);
    check(page);
    // The browser limits the value to the real end of the panel, so one large number serves pages
    // of every length. The second check then measures and pictures the lower part.
    driver_->exec("document.getElementById('panel').scrollTop = 1e6; return true;");
    check(std::string(page) + "-end");
  }
  show("settings");
  for (const char* tab : {"general", "privacy", "about"}) {
    driver_->click(std::string("[data-settings-tab=") + tab + "]");
    check(std::string("settings-") + tab);
  }
  // The loop ended on the about tab, so the general tab is opened again before its shortcuts
  // button is clicked.
  driver_->click("[data-settings-tab=general]");
  driver_->click("#edit-shortcuts");
  check("dialog-shortcuts");
  // The dialog is closed before going on, because an open one would cover the tab clicked next.
  driver_->click("#sc-done");
  driver_->click("[data-settings-tab=privacy]");
  driver_->click("#clear-history");
  check("dialog-confirm");
  // The question is only looked at. Cancelling closes it and leaves the history in place.
  driver_->click("#confirm-cancel");
  // The first-run guide, step by step.
  driver_->click("#setup-guide");
  check("guide-welcome");
  // The tiles use no picture characters: without a colour emoji font they
  // come out as monochrome stand-ins.
  EXPECT_FALSE(driver_->exec("return /[\\u{1F000}-\\u{1FFFF}]/u.test(document.querySelector('.app-tiles').textContent)").get<bool>());
  driver_->click("#ob-start");
  check("guide-permissions");
  // The step is named in the selector because more than one step has a data-next button, and the
  // plain attribute could match one on a hidden step.
  driver_->click(".ob-step[data-step=permissions] [data-next]");
  check("guide-shortcut");
  driver_->click(".ob-step[data-step=shortcut] [data-next]");
  check("guide-practice");
  // Without the key (removed from outside) the step offers an engine.
  Json keyless = settings_file();
  // The settings are read back whole and sent back with just this one field emptied, so the rest
  // goes in as it was saved.
  keyless["sarvam_api_key"] = "";
  // The change is made by a second process of the same program in the same desktop environment.
  // The open page did not make it and has to learn of it by itself, which the wait below confirms.
  auto removed = run_process({PARLOO_BINARY, "call", "save_settings", Json({{"settings", keyless}}).dump()}, desktop_->env());
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  // Without this wait the check could run on the practice step as it was before, and file it under
  // the name of the engine offer.
  ASSERT_TRUE(driver_->wait_for("!document.getElementById('ob-engine').hidden"));
  check("guide-practice-engine");
  driver_->click("#ob-skip");
  check("guide-savings");
}

// The overlay in each of its states: its own text against the pill and the
// bubble it is drawn on.
TEST_F(PagesTest, OverlayTextReadableInEveryState) {
  write_settings(base_settings());
  start();
  ASSERT_TRUE(driver_->switch_to_titled("Parloo Overlay"));
  // The payload is turned into JSON text here, whatever its type: an object for "hud", a quoted
  // string for "live-text". Both values travel as script arguments, so quotes in a message cannot
  // break the script.
  auto deliver = [&](const std::string& event, const Json& payload) {
    driver_->exec("window.__parlooEvent(arguments[0], arguments[1]); return true;", {event, payload.dump()});
  };
  struct State {
    // The message goes along with the state in the "hud" event. An empty live text means that no
    // "live-text" event is sent and that no bubble is waited for.
    std::string state, message, live;
  };
  // The states run one after another in the same page, so each starts from what the one before it
  // left. The one with live text is followed by one without, which makes the bubble go away in
  // between.
  const std::vector<State> states = {
      {"listening", "", ""},
      {"listening", "", "Want me to pick you up on the way?"},
      {"locked", "20", ""},
      {"thinking", "", ""},
      {"error", "Sarvam limit reached for now. Download an on-device model in Models to keep dictating.", ""},
  };
  for (const auto& s : states) {
    deliver("hud", {{"state", s.state}, {"message", s.message}});
    if (!s.live.empty()) deliver("live-text", s.live);
    // The contrast script multiplies the opacity of all the parents into the text colour, so a
    // pill still fading in would look like a fault. Black text on white at half opacity counts as
    // grey, about 3.98:1, and falls below 4.5.
    EXPECT_TRUE(driver_->wait_for("getComputedStyle(document.getElementById('pill')).opacity === '1'")) << s.state;
    if (!s.live.empty()) {
      EXPECT_TRUE(driver_->wait_for("getComputedStyle(document.getElementById('bubble')).opacity === '1'"));
    }
    // A bubble still fading out from the state before is not read.
    EXPECT_TRUE(driver_->wait_for("document.getAnimations().every((a) => a.playState !== 'running' ||"
                                  " a.effect.getComputedTiming().iterations === Infinity)"))
        << s.state;
    // Only the text is checked here. The script covers all visible text in the overlay's page, so
    // the pill and the bubble need no separate calls.
    EXPECT_EQ(driver_->exec(std::string(kColourTools) + kTextOffenders), Json::array()) << s.state << " " << s.live;
  }
}

const WindowSize kSmallest{940, 640};
// The main window's size when it first opens.
const WindowSize kDefault{1180, 820};
// The width ties in with two other places: the virtual desktop is made just this large, and the
// check for shortened app names runs only from 1920 on. With a narrower size here that check would
// never run.
const WindowSize kLarge{1920, 1080};

// Two schemes times three sizes make six cases, each with its own start of the app, since the
// fixture is built anew for every case.
INSTANTIATE_TEST_SUITE_P(
    SchemesAndSizes, PageQuality,
    ::testing::Combine(::testing::Values("light", "dark"),
                       ::testing::Values(kSmallest, kDefault, kLarge)),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the parts are joined as
      // "dark_940x640", and the hyphen that tag() uses cannot be used here.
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

// The expected order is taken from the document, the real one from the focus events that follow
// real Tab presses, and the two lists must agree on each page. The recorder also notes for each
// stop whether the ring was drawn and whether the control had a visible box.
TEST_F(PagesTest, KeyboardReachesEveryControlWithTheAppsRing) {
  Json settings = base_settings();
  // One entry in each list puts the buttons of a filled row into the Tab order as well.
  settings["dictionary"] = Json::array({{{"word", "Kubernetes"}, {"hint", ""}, {"category", "Jargon"}}});
  settings["replacements"] = Json::array({{{"from", "my email"}, {"to", "priya@example.com"}}});
  write_settings(settings);
  write_history(history_records(45, now_ms()));
  start();
  // The recorder is installed once and serves all the pages, so its listener and its list last
  // only as long as the document is not loaded again. The returned colour just shows that the
  // script ran through.
  ASSERT_TRUE(driver_->exec(kFocusRecorder).is_string());
  // The WebDriver standard gives the Tab key the code point U+E004; these are its three bytes in
  // UTF-8.
  const std::string tab = "\xEE\x80\x84";
  for (const char* page : {"dictation", "dictionary", "snippets", "models", "settings"}) {
    SCOPED_TRACE(page);
    go(page);
    // The record is emptied after the page has changed, so focus moves made by the navigation
    // itself do not count as Tab stops.
    driver_->exec("document.activeElement.blur(); window.__focus = []; return true;");
    // These labels are put together in the same way as the recorder's names: tag, id, page and the
    // first 24 characters of the text. The lists are compared as text, so a change to one format
    // needs the same change in the other.
    Json expected = driver_->exec(kTabbable);
    std::string keys;
    // Two presses more than there are controls carry the focus past the last one. With 12 controls
    // 14 Tabs are sent, so an extra stop that the document does not account for would show up in
    // the record.
    for (size_t i = 0; i < expected.size() + 2; ++i) keys += tab;
    driver_->keys(keys);
    Json visited = driver_->exec("return window.__focus.map((f) => f.name)");
    // One round visits each control once, in the page's order.
    Json first_round = Json::array();
    // The round ends where the first control's name comes up again. This needs that name to be
    // unique on the page, or the round would be cut short and the comparison would fail.
    for (const auto& v : visited) {
      if (!first_round.empty() && v == first_round[0]) break;
      first_round.push_back(v);
    }
    EXPECT_EQ(first_round, expected);
    // Both conditions are needed: a ring of at least 2 px in the accent colour, and a control with
    // a real size outside anything hidden. The names of the stops that miss either one are
    // returned, so the failure says which they are.
    EXPECT_EQ(driver_->exec("return window.__focus.filter((f) => !f.ring || !f.seen).map((f) => f.name)"), Json::array());
    // The sidebar comes first, top to bottom.
    EXPECT_EQ(driver_->exec("return window.__focus.slice(0, 5).map((f) => f.el.dataset.page || '').join(' ')").get<std::string>(),
              "dictation insights dictionary snippets models");
  }
  // The category list shows its focus too.
  go("dictionary");
  // Clicking the field in front of the list sets the starting point, so that a single Tab has to
  // land on the list.
  driver_->click("#dict-hint");
  driver_->keys(tab);
  EXPECT_EQ(driver_->exec("return document.activeElement.id").get<std::string>(), "dict-category");
  // The newest entry belongs to the list just reached, because the recorder adds one for each
  // focus change.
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
  // Without permission to execute it, the search through PATH would pass over this file and find
  // the system's own program.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // No PulseAudio server to reach: the microphone probe fails.
  start({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
         {"PULSE_SERVER", "unix:" + (desktop_->home() / "no-such-socket").string()}});
  go("settings");
  driver_->click("[data-settings-tab=about]");
  driver_->click("#data-folder");
  // The toast must be up before its text is read, and without it the comparison that follows would
  // say nothing useful, so the test stops here.
  ASSERT_TRUE(error_toast_shown());
  EXPECT_EQ(toast_text(), "Could not open " + data_dir().string() + ": no program to open it with was found");
  // The first toast has to be gone before the microphone is tried, or the next wait for a toast
  // would be met by the old one and its text read as the answer.
  wait_toast_gone();

  driver_->click("[data-settings-tab=general]");
  ASSERT_TRUE(driver_->wait_for("document.querySelector('[data-permission=microphone]') !== null"));
  driver_->click("[data-permission=microphone]");
  ASSERT_TRUE(error_toast_shown());
  std::string said = toast_text();
  // Which wording comes up depends on whether the probe reports an error or just delivers no
  // sound, so either is accepted. The second is a fixed sentence and is compared whole.
  EXPECT_TRUE(said.starts_with("The microphone could not be used: ") ||
              said == "No sound came from the microphone. Check that it is connected and not muted.")
      << said;
  // For the first wording this asks for a reason after the 34 characters of the opening; the
  // opening alone would pass the check above. The second wording is longer than that anyway.
  EXPECT_GT(said.size(), std::string("The microphone could not be used: ").size());
  std::cout << "microphone failure shown as: " << said << "\n";
}

}  // namespace
