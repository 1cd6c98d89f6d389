// The overlay pill's behaviour, apart from the DOM: the page hands in a view
// (the few element updates it needs) and a clock, so Node can drive it.
import { mss } from './logic.js';

export const BAR_COUNT = 11;
// Enough for two lines of the widest bubble; the page then keeps the tail that fits.
export const LIVE_TEXT_MAX = 240;
export const DONE_HIDE_MS = 700;
export const ERROR_HIDE_MS = 4500;

// m ← m/2 + min(1, 9v)/2; anything that is not a finite number counts as 0.
export function smoothLevel(m, v) {
  const x = typeof v === 'number' && Number.isFinite(v) ? Math.max(0, v) : 0;
  return m * 0.5 + Math.min(1, x * 9) * 0.5;
}

// Heights in pixels, one decimal each: tallest in the middle, with jitter.
export function barHeights(m, random = Math.random) {
  const out = new Array(BAR_COUNT);
  for (let k = 0; k < BAR_COUNT; k++) {
    const w = 1 - Math.abs(k - 5) / 5;
    const r = random();
    out[k] = (3 + m * 15 * (0.4 + 0.6 * w) * (0.7 + r * 0.6)).toFixed(1);
  }
  return out;
}

// The hands-free limit in seconds from the "locked" message (minutes).
export function limitSeconds(message) {
  const text = String(message ?? '').trim();
  const minutes = text === '' ? 0 : Number(text);
  return Number.isFinite(minutes) && minutes > 0 ? minutes * 60 : 0;
}

export function timerText(elapsedSecs, limitSecs) {
  return limitSecs ? `${mss(elapsedSecs)} / ${mss(limitSecs)}` : mss(elapsedSecs);
}

// What the bubble shows for a live transcript: null hides it.
export function liveBubbleText(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  const chars = Array.from(trimmed);
  if (chars.length <= LIVE_TEXT_MAX) return trimmed;
  let tail = chars.slice(-LIVE_TEXT_MAX).join('');
  // Cut between words when there is a space to cut at.
  const space = tail.indexOf(' ');
  if (space >= 0 && chars[chars.length - LIVE_TEXT_MAX - 1] !== ' ') tail = tail.slice(space + 1);
  return '…' + tail.trimStart();
}

// The longest ending of a bubble text that fits(text) accepts, cut between
// words (inside the last word only when it alone does not fit) and marked
// with "…": the newest words always show, whole lines dropped from the top.
export function fitTail(text, fits) {
  if (fits(text)) return text;
  const body = text.startsWith('…') ? text.slice(1) : text;
  const words = body.split(' ');
  const from = (k) => '…' + words.slice(k).join(' ');
  // fits() only turns true as more words are dropped: the first k that fits.
  let lo = 0;
  let hi = words.length - 1;
  if (fits(from(hi))) {
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (fits(from(mid))) hi = mid;
      else lo = mid + 1;
    }
    return from(lo);
  }
  const chars = Array.from(words[words.length - 1]);
  lo = 0;
  hi = chars.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (fits('…' + chars.slice(mid).join(''))) hi = mid;
    else lo = mid + 1;
  }
  return '…' + chars.slice(lo).join('');
}

const systemClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
};

// The ring's turn, the thinking dots' hops and the glow's easing are drawn
// from a timer at DECOR_FPS instead of by CSS animations and transitions: the
// engine renders an animated page at the display's rate, and each frame costs
// both processes a few milliseconds that the last recognition pass, running
// under the "thinking" pill, would otherwise lose to them. While thinking the
// pass takes every free core, so the frames come slower there (THINKING_FPS):
// the ring and the dots keep their speeds, in larger steps.
export const DECOR_FPS = 20;
export const THINKING_FPS = 12.5;
export const GLOW_MS = 120;
export const RING_TURN_MS = 3200;
export const RING_TURN_THINKING_MS = 1100;
export const HOP_CYCLE_MS = 900;
export const HOP_STAGGER_MS = 120;
export const HOP_PX = 4;

// One dot's lift in pixels (0 at rest, -HOP_PX at the top), ms into its
// cycles: up over the first 30 %, down by 60 %, eased both ways.
export function hopOffset(ms) {
  if (!(ms > 0)) return 0;
  const p = (ms % HOP_CYCLE_MS) / HOP_CYCLE_MS;
  const ease = (x) => (1 - Math.cos(Math.PI * x)) / 2;
  if (p < 0.3) return -HOP_PX * ease(p / 0.3);
  if (p < 0.6) return -HOP_PX * (1 - ease((p - 0.3) / 0.3));
  return 0;
}

// draw(turnDegrees, dotOffsets or null outside "thinking", glow); stateOf()
// is the pill's current state. run() while the pill shows, stop() once it
// hides. glowTo(level) moves the glow there linearly over GLOW_MS.
export function createDecor(draw, stateOf, clock = systemClock) {
  let timer = null;
  let turn = 0;
  let last = 0;
  let thinkingSince = null;
  let glowFrom = 0;
  let glowTarget = 0;
  let glowSince = 0;
  const glowAt = (now) => {
    const p = Math.min(1, Math.max(0, (now - glowSince) / GLOW_MS));
    return glowFrom + (glowTarget - glowFrom) * p;
  };
  const frame = () => {
    const now = clock.now();
    const state = stateOf();
    // Accumulated, so a change of speed never makes the ring jump.
    turn = (turn + ((now - last) / (state === 'thinking' ? RING_TURN_THINKING_MS : RING_TURN_MS)) * 360) % 360;
    last = now;
    const glow = glowAt(now);
    if (state !== 'thinking') {
      thinkingSince = null;
      draw(turn, null, glow);
    } else {
      if (thinkingSince === null) thinkingSince = now;
      const t = now - thinkingSince;
      draw(turn, [0, 1, 2].map((k) => hopOffset(t - k * HOP_STAGGER_MS)), glow);
    }
    if (timer !== null && periodOf(state) !== period) arm(periodOf(state));
  };
  const periodOf = (state) => 1000 / (state === 'thinking' ? THINKING_FPS : DECOR_FPS);
  let period = 0;
  const arm = (ms) => {
    if (timer !== null) clock.clearInterval(timer);
    period = ms;
    timer = clock.setInterval(frame, ms);
  };
  return {
    run() {
      if (timer !== null) return;
      last = clock.now();
      frame();
      arm(periodOf(stateOf()));
    },
    stop() {
      if (timer !== null) clock.clearInterval(timer);
      timer = null;
      thinkingSince = null;
    },
    // From where the glow is now; a hidden pill draws nothing, so it jumps.
    glowTo(level) {
      const now = clock.now();
      glowFrom = timer !== null ? glowAt(now) : level;
      glowTarget = level;
      glowSince = now;
    },
    get running() {
      return timer !== null;
    },
  };
}

// view: { setState(s), setLevel(text), setBars(heights), hide(), showPill(),
//         hideBubble(), showBubble(text), setError(text), setTimer(text) }
export function createOverlay(view, clock = systemClock, random = Math.random) {
  let state = 'hidden';
  let m = 0;
  let hideTimer = null;
  let ticker = null;

  const stopTicker = () => {
    if (ticker !== null) clock.clearInterval(ticker);
    ticker = null;
  };
  const autoHide = (ms) => {
    hideTimer = clock.setTimeout(() => {
      hideTimer = null;
      view.hide();
    }, ms);
  };

  function hud(payload) {
    const s = String(payload?.state ?? '');
    const t = String(payload?.message ?? '');
    if (hideTimer !== null) clock.clearTimeout(hideTimer);
    hideTimer = null;
    if (s !== 'locked') stopTicker();
    const wasRecording = state === 'listening' || state === 'locked';
    state = s;
    if (s !== 'listening' && s !== 'locked') view.setLevel('0');
    view.setState(s);
    switch (s) {
      case 'hidden':
        view.hide();
        return;
      case 'listening':
        if (!wasRecording) view.hideBubble();
        break;
      case 'locked': {
        const limit = limitSeconds(t);
        const start = clock.now();
        const tick = () => view.setTimer(timerText(Math.floor((clock.now() - start) / 1000), limit));
        stopTicker();
        tick();
        ticker = clock.setInterval(tick, 1000);
        break;
      }
      case 'done':
        autoHide(DONE_HIDE_MS);
        break;
      case 'error':
        view.hideBubble();
        view.setError(t === '' ? 'Something went wrong' : t);
        autoHide(ERROR_HIDE_MS);
        break;
      default:
        break;
    }
    view.showPill();
  }

  function level(v) {
    m = smoothLevel(m, v);
    view.setBars(barHeights(m, random));
    view.setLevel(m.toFixed(3));
  }

  function liveText(x) {
    if (state !== 'listening' && state !== 'locked' && state !== 'thinking') return;
    const shown = liveBubbleText(x);
    if (shown === null) view.hideBubble();
    else view.showBubble(shown);
  }

  return {
    hud,
    level,
    liveText,
    get state() {
      return state;
    },
    get smoothed() {
      return m;
    },
  };
}
