// The overlay page: follows "hud", "level" and "live-text"; calls no command.
import { listen } from './bridge.js';
import { BAR_COUNT, createDecor, createOverlay, fitTail } from './overlay-logic.js';

const pill = document.getElementById('pill');
const bubble = document.getElementById('bubble');
const wave = document.getElementById('wave');
const pillText = document.getElementById('pill-text');
const timer = document.getElementById('timer');

const dots = [...document.querySelectorAll('#dots i')];
const bars = [];
for (let k = 0; k < BAR_COUNT; k++) {
  const bar = document.createElement('i');
  wave.appendChild(bar);
  bars.push(bar);
}

const decor = createDecor(
  (turn, hops, glow) => {
    pill.style.setProperty('--turn', `${turn.toFixed(1)}deg`);
    pill.style.setProperty('--glow', glow.toFixed(3));
    if (hops) hops.forEach((y, k) => (dots[k].style.transform = `translateY(${y.toFixed(2)}px)`));
  },
  () => pill.dataset.state,
);

const view = {
  setState(s) {
    pill.dataset.state = s;
    pill.classList.toggle('error', s === 'error');
  },
  setLevel(text) {
    pill.style.setProperty('--lvl', text);
    decor.glowTo(Number(text));
  },
  setBars(heights) {
    for (let k = 0; k < bars.length; k++) bars[k].style.height = `${heights[k]}px`;
  },
  hide() {
    decor.stop();
    pill.classList.add('hidden');
    bubble.classList.add('hidden');
  },
  showPill() {
    pill.classList.remove('hidden');
    decor.run();
  },
  hideBubble() {
    bubble.classList.add('hidden');
  },
  showBubble(text) {
    bubble.classList.remove('hidden');
    bubble.textContent = fitTail(text, (candidate) => {
      bubble.textContent = candidate;
      return bubble.scrollHeight <= bubble.clientHeight;
    });
  },
  setError(text) {
    pillText.textContent = text;
  },
  setTimer(text) {
    timer.textContent = text;
  },
};

const overlay = createOverlay(view);
listen('hud', (event) => overlay.hud(event.payload));
listen('level', (event) => overlay.level(event.payload));
listen('live-text', (event) => overlay.liveText(event.payload));
