import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import {
  barHeights,
  createDecor,
  createOverlay,
  DECOR_FPS,
  THINKING_FPS,
  GLOW_MS,
  hopOffset,
  limitSeconds,
  fitTail,
  liveBubbleText,
  smoothLevel,
  timerText,
} from '../../assets/overlay-logic.js';

// A clock whose time moves only when the test says so.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, repeat) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + ms, ms, repeat });
    return id;
  };
  return {
    now: () => now,
    setTimeout: (fn, ms) => add(fn, ms, false),
    setInterval: (fn, ms) => add(fn, ms, true),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    pending: () => timers.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.repeat) t.at += t.ms;
        else timers.delete(id);
        t.fn();
      }
      now = end;
    },
  };
}

// The page's elements reduced to what the overlay changes.
function fakeView() {
  const v = {
    state: 'hidden', lvl: '0', bars: [], pillHidden: true, bubbleHidden: true,
    bubble: '', error: '', timer: '', shows: 0,
  };
  Object.assign(v, {
    setState: (s) => (v.state = s),
    setLevel: (t) => (v.lvl = t),
    setBars: (h) => (v.bars = h),
    hide: () => ((v.pillHidden = true), (v.bubbleHidden = true)),
    showPill: () => ((v.pillHidden = false), v.shows++),
    hideBubble: () => (v.bubbleHidden = true),
    showBubble: (t) => ((v.bubble = t), (v.bubbleHidden = false)),
    setError: (t) => (v.error = t),
    setTimer: (t) => (v.timer = t),
  });
  return v;
}

describe('overlay pure parts', () => {
  test('level smoothing halves towards min(1, 9v)', () => {
    assert.equal(smoothLevel(0, 1 / 9), 0.5);
    assert.equal(smoothLevel(0.5, 1), 0.75);
    assert.equal(smoothLevel(0.5, 0.05), 0.25 + 0.225);
    assert.equal(smoothLevel(0.8, null), 0.4);
    assert.equal(smoothLevel(0.8, NaN), 0.4);
    assert.equal(smoothLevel(0.8, 'loud'), 0.4);
    assert.equal(smoothLevel(0, -1), 0);
  });

  test('bars: tallest in the middle, 3 px at rest, one decimal', () => {
    assert.deepEqual(barHeights(0, () => 0.5), new Array(11).fill('3.0'));
    const h = barHeights(1, () => 0.5);
    assert.equal(h.length, 11);
    assert.equal(h[5], '18.0'); // 3 + 15 × 1 × 1
    assert.equal(h[0], '9.0'); // 3 + 15 × 0.4 × 1
    assert.equal(h[10], '9.0');
    assert.equal(h[3], '14.4'); // w = 0.6: 3 + 15 × 0.76
    assert.equal(barHeights(1, () => 0)[5], '13.5'); // × 0.7
  });

  test('hands-free limit and timer texts', () => {
    assert.equal(limitSeconds('20'), 1200);
    assert.equal(limitSeconds(' 1.5 '), 90);
    assert.equal(limitSeconds('soon'), 0);
    assert.equal(limitSeconds(''), 0);
    assert.equal(limitSeconds(undefined), 0);
    assert.equal(timerText(7, 1200), '0:07 / 20:00');
    assert.equal(timerText(75, 0), '1:15');
  });

  test('live text is trimmed and cut to its last 240 characters, between words where it can', () => {
    assert.equal(liveBubbleText('  hello  '), 'hello');
    assert.equal(liveBubbleText('   '), null);
    const exact = 'a'.repeat(240);
    assert.equal(liveBubbleText(exact), exact);
    const long = 'x' + 'b'.repeat(240);
    assert.equal(liveBubbleText(long), '…' + 'b'.repeat(240));
    // Characters, not UTF-16 units: an emoji is not split.
    const emoji = '🎙' + '😀'.repeat(240);
    assert.equal(liveBubbleText(emoji), '…' + '😀'.repeat(240));
    // A word cut in two is dropped; a cut that falls on a space keeps the word.
    assert.equal(liveBubbleText('alpha beta ' + 'w'.repeat(236)), '…' + 'w'.repeat(236));
    assert.equal(liveBubbleText('alpha beta ' + 'w'.repeat(235)), '…beta ' + 'w'.repeat(235));
    assert.equal(liveBubbleText('x ' + 'y'.repeat(239) + ' '), '…' + 'y'.repeat(239));
  });

  test('the bubble keeps the newest words that fit, cut between words', () => {
    // A bubble that holds n characters.
    const holds = (n) => (text) => Array.from(text).length <= n;
    const text = 'I will leave around eleven from my place';
    const cases = [
      [100, text],
      [40, text],
      [21, '…eleven from my place'],
      [20, '…from my place'],
      [12, '…my place'],
      [6, '…place'],
      [4, '…ace'],
    ];
    for (const [n, shown] of cases) assert.equal(fitTail(text, holds(n)), shown, `holding ${n}`);
    assert.equal(fitTail('…from my place', holds(10)), '…my place');
    assert.equal(fitTail('word', holds(2)), '…d');
  });
});

describe('overlay "hud" algorithm', () => {
  let clock;
  let view;
  let overlay;
  beforeEach(() => {
    clock = fakeClock();
    view = fakeView();
    overlay = createOverlay(view, clock, () => 0.5);
  });

  test('an error with no message says so and hides after 4.5 s', () => {
    overlay.hud({ state: 'error', message: '' });
    assert.equal(view.state, 'error');
    assert.equal(view.error, 'Something went wrong');
    assert.equal(view.pillHidden, false);
    clock.advance(4499);
    assert.equal(view.pillHidden, false);
    clock.advance(1);
    assert.equal(view.pillHidden, true);
    assert.equal(clock.pending(), 0);
  });

  test('a new "hud" cancels the pending auto-hide', () => {
    overlay.hud({ state: 'error', message: 'No microphone' });
    assert.equal(view.error, 'No microphone');
    clock.advance(3000);
    overlay.hud({ state: 'listening', message: '' });
    clock.advance(10000);
    assert.equal(view.pillHidden, false);
    assert.equal(view.state, 'listening');
  });

  test('done hides after 700 ms', () => {
    overlay.hud({ state: 'thinking', message: '' });
    overlay.hud({ state: 'done', message: '' });
    clock.advance(699);
    assert.equal(view.pillHidden, false);
    clock.advance(1);
    assert.equal(view.pillHidden, true);
    assert.equal(view.bubbleHidden, true);
  });

  test('locked with 20 shows 0:00 / 20:00 at once and counts up', () => {
    overlay.hud({ state: 'locked', message: '20' });
    assert.equal(view.timer, '0:00 / 20:00');
    clock.advance(1000);
    assert.equal(view.timer, '0:01 / 20:00');
    clock.advance(6000);
    assert.equal(view.timer, '0:07 / 20:00');
    clock.advance(60000);
    assert.equal(view.timer, '1:07 / 20:00');
  });

  test('locked with a message that is not a number shows the time alone', () => {
    overlay.hud({ state: 'locked', message: 'hands-free' });
    assert.equal(view.timer, '0:00');
    clock.advance(2000);
    assert.equal(view.timer, '0:02');
  });

  test('leaving locked stops the ticker; locking again restarts it', () => {
    overlay.hud({ state: 'locked', message: '5' });
    clock.advance(3000);
    overlay.hud({ state: 'thinking', message: '' });
    assert.equal(clock.pending(), 0);
    assert.equal(view.timer, '0:03 / 5:00');
    overlay.hud({ state: 'locked', message: '5' });
    overlay.hud({ state: 'locked', message: '5' });
    assert.equal(clock.pending(), 1);
    assert.equal(view.timer, '0:00 / 5:00');
  });

  test('"hidden" hides and does not show the pill', () => {
    overlay.hud({ state: 'listening', message: '' });
    const shows = view.shows;
    overlay.hud({ state: 'hidden', message: '' });
    assert.equal(view.pillHidden, true);
    assert.equal(view.shows, shows);
  });

  test('the level variable returns to 0 outside recording', () => {
    overlay.hud({ state: 'listening', message: '' });
    overlay.level(1);
    assert.equal(view.lvl, '0.500');
    overlay.level(1);
    assert.equal(view.lvl, '0.750');
    overlay.hud({ state: 'locked', message: '' });
    assert.equal(view.lvl, '0.750');
    overlay.hud({ state: 'thinking', message: '' });
    assert.equal(view.lvl, '0');
    // The smoothed value itself lives on: the next event halves it.
    overlay.level(null);
    assert.equal(view.lvl, '0.375');
  });

  test('a sustained loud voice drives the level towards 1 by halves', () => {
    overlay.hud({ state: 'listening', message: '' });
    for (let i = 0; i < 10; i++) overlay.level(0.2);
    assert.equal(view.lvl, (1 - 1 / 1024).toFixed(3));
    assert.equal(view.bars[5], (3 + overlay.smoothed * 15).toFixed(1));
  });

  test('live text follows listening, locked and thinking only', () => {
    overlay.liveText('too early');
    assert.equal(view.bubbleHidden, true);
    overlay.hud({ state: 'listening', message: '' });
    overlay.liveText('hello there');
    assert.equal(view.bubble, 'hello there');
    assert.equal(view.bubbleHidden, false);
    overlay.hud({ state: 'thinking', message: '' });
    overlay.liveText('hello there, world');
    assert.equal(view.bubble, 'hello there, world');
    overlay.liveText('   ');
    assert.equal(view.bubbleHidden, true);
    overlay.liveText('back');
    overlay.hud({ state: 'done', message: '' });
    overlay.liveText('ignored');
    assert.equal(view.bubble, 'back');
  });

  test('listening after locked keeps the bubble; after done it clears it', () => {
    overlay.hud({ state: 'locked', message: '' });
    overlay.liveText('words so far');
    overlay.hud({ state: 'listening', message: '' });
    assert.equal(view.bubbleHidden, false);
    overlay.hud({ state: 'thinking', message: '' });
    overlay.hud({ state: 'done', message: '' });
    overlay.hud({ state: 'listening', message: '' });
    assert.equal(view.bubbleHidden, true);
  });

  test('an error hides the bubble', () => {
    overlay.hud({ state: 'listening', message: '' });
    overlay.liveText('partial');
    overlay.hud({ state: 'error', message: 'Paste failed' });
    assert.equal(view.bubbleHidden, true);
    assert.equal(view.state, 'error');
  });

  test('a malformed payload is taken as empty texts', () => {
    overlay.hud(null);
    assert.equal(view.state, '');
    assert.equal(view.pillHidden, false);
    overlay.hud({ state: 'error' });
    assert.equal(view.error, 'Something went wrong');
  });
});

describe('overlay decorations (ring turn, thinking dots)', () => {
  // Frames drawn, with the state the pill is in.
  function decorated() {
    const clock = fakeClock();
    const pill = { state: 'listening', frames: [] };
    const decor = createDecor(
      (turn, hops, glow) => pill.frames.push({ turn, hops, glow, at: clock.now() }),
      () => pill.state,
      clock,
    );
    return { clock, pill, decor, last: () => pill.frames[pill.frames.length - 1] };
  }
  const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} is not ${b}`);

  test('a dot hops 4 px: up by 30 % of its 0.9 s cycle, down by 60 %, eased', () => {
    const cases = [
      [0, 0],
      [-50, 0], // not started yet (staggered)
      [135, -2], // half way up
      [270, -4],
      [405, -2],
      [540, 0],
      [800, 0],
      [900 + 270, -4], // the next cycle
    ];
    for (const [ms, px] of cases) near(hopOffset(ms), px, `${ms} ms`);
    assert.ok(hopOffset(30) > -1, 'eased in: slow at the start');
  });

  test('the ring turns once per 3.2 s, once per 1.1 s while thinking, without jumps', () => {
    const d = decorated();
    d.decor.run();
    assert.equal(d.last().turn, 0);
    d.clock.advance(1600);
    near(d.last().turn, 180, 'half a turn at 3.2 s a turn');
    assert.equal(d.last().hops, null);
    d.pill.state = 'thinking';
    d.clock.advance(550);
    const since = d.last().at - 1600;
    assert.ok(since > 450, 'frames go on while thinking');
    near(d.last().turn, (180 + (since / 1100) * 360) % 360, 'at 1.1 s a turn');
    for (let k = 1; k < d.pill.frames.length; k++) {
      const step = (d.pill.frames[k].turn - d.pill.frames[k - 1].turn + 360) % 360;
      assert.ok(step <= 360 / (1100 / (1000 / THINKING_FPS)) + 1e-6, `frame ${k} jumps ${step}°`);
    }
  });

  test('frames come at 20 a second, 12.5 while thinking, and at 20 again after', () => {
    const d = decorated();
    d.decor.run();
    const framesIn = (ms) => {
      const before = d.pill.frames.length;
      d.clock.advance(ms);
      return d.pill.frames.length - before;
    };
    d.clock.advance(500);
    assert.equal(framesIn(2000), 2 * DECOR_FPS, 'listening');
    d.pill.state = 'thinking';
    d.clock.advance(500); // the next frame sees the state and slows down
    assert.equal(framesIn(2000), 2 * THINKING_FPS, 'thinking');
    d.pill.state = 'done';
    d.clock.advance(500);
    assert.equal(framesIn(2000), 2 * DECOR_FPS, 'done');
    d.decor.stop();
    assert.equal(d.clock.pending(), 0, 'one timer, stopped');
  });

  test('the dots hop from the moment thinking starts, each 0.12 s after the one before', () => {
    const d = decorated();
    const period = 1000 / THINKING_FPS;
    d.decor.run();
    d.clock.advance(1000);
    d.pill.state = 'thinking';
    d.clock.advance(1000 / DECOR_FPS);
    assert.deepEqual(d.last().hops, [0, 0, 0], 'all at rest when thinking starts');
    const frames = Math.round(390 / period);
    d.clock.advance(frames * period);
    const t = frames * period;
    const hops = d.last().hops;
    [t, t - 120, t - 240].forEach((ms, k) => near(hops[k], hopOffset(ms), `dot ${k + 1}`));
    assert.ok(hops[1] < -3.5, 'the second dot near its top 0.39 s in');
    assert.ok(hops[0] > hops[1] && hops[2] > hops[1], 'its neighbours lower');
  });

  test('the glow follows the level linearly over 0.12 s, from where it is drawn', () => {
    const d = decorated();
    const period = 1000 / DECOR_FPS;
    d.decor.run();
    assert.equal(d.last().glow, 0);
    d.decor.glowTo(0.6);
    const drawn = [];
    for (let k = 0; k < 4; k++) {
      d.clock.advance(period);
      drawn.push(d.last().glow);
    }
    drawn.forEach((glow, k) => near(glow, 0.6 * Math.min(1, ((k + 1) * period) / GLOW_MS), `frame ${k + 1}`));
    // A new level half way through starts from the glow of that moment.
    d.decor.glowTo(1);
    d.clock.advance(period);
    d.decor.glowTo(0);
    const from = 0.6 + 0.4 * (period / GLOW_MS);
    d.clock.advance(period);
    near(d.last().glow, from * (1 - period / GLOW_MS), 'eased down from where it was');
    d.clock.advance(GLOW_MS);
    near(d.last().glow, 0, 'at rest');
    // Hidden, nothing is drawn: the next showing starts at the level.
    d.decor.stop();
    d.decor.glowTo(0.3);
    d.clock.advance(1000);
    d.decor.run();
    near(d.last().glow, 0.3, 'first frame after showing');
  });

  test('stop ends the timer; run again restarts it once', () => {
    const d = decorated();
    d.decor.run();
    d.decor.run();
    assert.equal(d.clock.pending(), 1);
    d.decor.stop();
    assert.equal(d.clock.pending(), 0);
    assert.equal(d.decor.running, false);
    const frames = d.pill.frames.length;
    d.clock.advance(5000);
    assert.equal(d.pill.frames.length, frames, 'nothing drawn while stopped');
    d.decor.run();
    assert.equal(d.clock.pending(), 1);
  });
});
