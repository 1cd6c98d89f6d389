// The first-run guide: welcome, permissions, shortcut test, practice,
// nice job and savings, ending with `onboarded` saved.
import { listen } from './bridge.js';
import {
  crumbStates,
  hoursLabel,
  measuredSpeed,
  nextStep,
  niceJob,
  previousStep,
  savings,
  stepInfo,
  voiceLabel,
} from './guide-logic.js';
import { esc, permissionKinds } from './logic.js';
import { isWayland } from './wayland-logic.js';
import { setPracticeHook } from './history-page.js';
import { openShortcuts, probeMicrophone, requestPermission } from './settings-page.js';
import { $, goTo, hotkey, keyChip, register, saveSettings, state, toastError } from './shell.js';
import { invoke } from './bridge.js';

const guide = { step: null, measured: null, poll: null };

export function guideStep() {
  return guide.step;
}

export function startGuide() {
  $('app').hidden = true;
  $('onboarding').hidden = false;
  $('ob-name').value = state.settings.user_name ?? '';
  guide.measured = null;
  showStep('welcome');
}

function stopPoll() {
  if (guide.poll !== null) clearInterval(guide.poll);
  guide.poll = null;
}

function showStep(id) {
  guide.step = id;
  for (const section of document.querySelectorAll('.ob-step')) {
    section.hidden = section.dataset.step !== id;
  }
  const info = stepInfo(id);
  $('ob-progress-bar').style.width = `${info.progress}%`;
  const states = crumbStates(id);
  document.querySelectorAll('#crumbs [data-crumb]').forEach((crumb, i) => {
    crumb.className = states[i];
  });
  $('onboarding').dataset.step = id;
  stopPoll();
  switch (id) {
    case 'permissions':
      renderPermissionCards();
      guide.poll = setInterval(pollPermissions, 1500);
      break;
    case 'shortcut':
      renderKeycap();
      break;
    case 'practice':
      renderPracticeLede();
      $('ob-practice-text').focus();
      checkContinue();
      break;
    case 'nicejob':
      renderNiceJob();
      break;
    case 'savings':
      renderSavings();
      break;
    default:
      break;
  }
}

document.querySelectorAll('#onboarding [data-next]').forEach((button) =>
  button.addEventListener('click', () => showStep(nextStep(guide.step, guide.measured))),
);
document.querySelectorAll('#onboarding [data-back]').forEach((button) =>
  button.addEventListener('click', () => showStep(previousStep(guide.step, guide.measured))),
);

// ---- welcome

function welcomeNext() {
  const name = $('ob-name').value.trim();
  if (name !== (state.settings.user_name ?? '')) saveSettings({ user_name: name }, { quiet: true });
  showStep(nextStep('welcome', guide.measured));
}
$('ob-start').addEventListener('click', welcomeNext);
$('ob-name').addEventListener('keydown', (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    welcomeNext();
  }
});

// ---- permissions

const CARDS = {
  microphone: ['Use your microphone', 'Can use your microphone', 'Only while you hold the key.'],
  accessibility: ['Paste text anywhere', 'Can paste text anywhere', "Types your words into the app you're using."],
  input_monitoring: ['Hear your shortcut', 'Can hear your shortcut', 'Notices when you hold the dictation key.'],
};

function granted(kind) {
  return kind === 'microphone' ? state.microphone === true : Boolean(state.permissions[kind]);
}

function renderPermissionCards() {
  const macos = state.platform === 'macos';
  $('ob-perm-lede').textContent = macos
    ? 'Three permissions let dictation work in every app. Nothing is recorded unless you hold the key.'
    : 'Parloo needs your microphone. Nothing is recorded unless you hold the key.';
  $('ob-perm-cards').innerHTML = permissionKinds(state.platform)
    .map((kind) => {
      const [title, grantedTitle, why] = CARDS[kind];
      const ok = granted(kind);
      const action = ok
        ? '<span class="perm-check" aria-label="Granted">✓</span>'
        : `<button class="btn btn-small" data-allow="${kind}">${
            kind === 'microphone' && state.microphone === false ? 'Try again' : 'Allow'
          }</button>`;
      return `
        <div class="perm-card${ok ? ' granted' : ''}" data-kind="${kind}">
          <div><b>${esc(ok ? grantedTitle : title)}</b><p class="muted">${esc(why)}</p></div>
          ${action}
        </div>`;
    })
    .join('');
  const note = $('ob-perm-note');
  let text = '';
  if (state.microphone === false) {
    text = macos
      ? 'No sound reached the app. Allow the microphone in System Settings → Privacy & Security → Microphone, then try again.'
      : 'No sound reached the app. Check that a microphone is connected and chosen as the input in your sound settings, then try again.';
  } else if (macos && !state.permissions.input_monitoring) {
    text = 'After allowing Input Monitoring, macOS may ask you to quit and reopen the app.';
  }
  note.textContent = text;
  note.hidden = text === '';
}

register('guidePermissions', () => {
  if (guide.step === 'permissions') renderPermissionCards();
});

async function pollPermissions() {
  try {
    state.permissions = await invoke('get_permissions');
  } catch (err) {
    toastError(err);
    return;
  }
  if (guide.step === 'permissions') renderPermissionCards();
}

$('ob-perm-cards').addEventListener('click', async (event) => {
  const button = event.target.closest('[data-allow]');
  if (!button) return;
  const kind = button.dataset.allow;
  if (kind === 'microphone') {
    button.disabled = true;
    button.textContent = 'Listening…';
    await probeMicrophone();
    if (guide.step === 'permissions') renderPermissionCards();
  } else {
    await requestPermission(kind);
  }
});

// ---- shortcut

function renderKeycap() {
  const key = hotkey();
  $('ob-shortcut-lede').innerHTML = `Hold ${keyChip(key.short)} while you speak. Parloo turns your voice into text.`;
  const cap = $('ob-keycap');
  cap.querySelector('.keycap-symbol').textContent = key.symbol;
  cap.querySelector('.keycap-name').textContent = key.name;
}

register('guide', () => {
  if (guide.step === 'shortcut') renderKeycap();
  if (guide.step === 'practice') renderPracticeLede();
});

listen('hotkey-state', (event) => {
  $('ob-keycap').classList.toggle('pressed', event.payload === true);
});

$('ob-edit-shortcut').addEventListener('click', openShortcuts);
$('ob-key-no').addEventListener('click', () => {
  const help = $('ob-key-help');
  help.innerHTML =
    state.platform === 'macos'
      ? 'If nothing happens, grant <b>Input Monitoring</b> in System Settings → Privacy &amp; Security, then quit and reopen the app. On macOS, also set Keyboard → "Press 🌐 key to" → <b>Do Nothing</b>.'
      : isWayland(state.permissions)
        ? 'If nothing happens, add the compositor lines shown under <b>Edit shortcut</b> and reload its configuration.'
        : 'If nothing happens, make sure you are in an X11 session or that your compositor binds the key.';
  help.hidden = false;
});

// ---- practice

const practiceText = $('ob-practice-text');

function renderPracticeLede() {
  $('ob-practice-lede').innerHTML = `Click into the message, hold ${keyChip(hotkey().short)}, say something, then let go.`;
}

function checkContinue() {
  $('ob-practice-continue').disabled = practiceText.value.trim() === '';
}

practiceText.addEventListener('input', checkContinue);
$('ob-try-again').addEventListener('click', () => {
  practiceText.value = '';
  guide.measured = null;
  checkContinue();
  practiceText.focus();
});
$('ob-skip').addEventListener('click', () => showStep('savings'));

// The history reload reports each new dictation; while practising it sets the speed.
setPracticeHook((record) => {
  if (guide.step !== 'practice') return;
  const speed = measuredSpeed(record);
  if (speed === null) return;
  guide.measured = speed;
  setTimeout(checkContinue, 50);
});

// ---- nice job

function renderNiceJob() {
  const job = niceJob(guide.measured ?? 0);
  $('ob-voice-label').textContent = voiceLabel(state.settings.user_name);
  $('ob-voice-value').textContent = `${job.voice} words/min`;
  $('ob-voice-bar').style.width = `${job.voiceWidth}%`;
  $('ob-typing-bar').style.width = `${job.typingWidth}%`;
  $('ob-factor').textContent = job.factor;
}

// ---- savings

const slider = $('ob-slider');

function renderSavings() {
  const n = Number(slider.value);
  const estimate = savings(guide.measured, n);
  $('ob-hours').textContent = String(estimate.hours);
  $('ob-slider-label').textContent = hoursLabel(n);
  $('ob-basis').textContent = estimate.basis;
}
slider.addEventListener('input', renderSavings);

$('ob-finish').addEventListener('click', () => {
  saveSettings({ onboarded: true }, { quiet: true });
  stopPoll();
  guide.step = null;
  delete $('onboarding').dataset.step;
  $('onboarding').hidden = true;
  $('app').hidden = false;
  goTo('dictation');
});
