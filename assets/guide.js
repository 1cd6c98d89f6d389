// The first-run guide: welcome, permissions, shortcut test, practice,
// nice job and savings, ending with `onboarded` saved.
import { listen } from './bridge.js';
import {
  crumbStates,
  hoursLabel,
  measuredSpeed,
  nextStep,
  niceJob,
  practiceEngine,
  previousStep,
  savings,
  stepInfo,
  voiceLabel,
} from './guide-logic.js';
import { esc, permissionKinds, sizeText } from './logic.js';
import { isWayland } from './wayland-logic.js';
import { setPracticeHook } from './history-page.js';
import { openShortcuts, probeMicrophone, requestPermission } from './settings-page.js';
import { cancelDownload, downloadModel, downloadsUnderWay } from './models-page.js';
import { $, derived, goTo, hotkey, keyChip, register, saveSettings, state, toastError } from './shell.js';
import { invoke } from './bridge.js';

// returnTo: the page the guide was reopened from (it can be closed back to
// it), or null on a first run, which ends only with "Start dictating".
const guide = { step: null, measured: null, poll: null, probing: false, returnTo: null };

export function guideStep() {
  return guide.step;
}

export function startGuide({ returnTo = null } = {}) {
  guide.returnTo = returnTo;
  $('ob-close').hidden = returnTo === null;
  $('app').hidden = true;
  $('onboarding').hidden = false;
  $('ob-name').value = state.settings.user_name ?? '';
  guide.measured = null;
  showStep('welcome');
}

function leaveGuide(page) {
  stopPoll();
  guide.step = null;
  guide.returnTo = null;
  delete $('onboarding').dataset.step;
  $('onboarding').hidden = true;
  $('app').hidden = false;
  goTo(page);
}

function closeGuide() {
  if (guide.returnTo === null || guide.step === null) return;
  const page = guide.returnTo;
  leaveGuide(page);
  document.querySelector(`.nav-item[data-page="${page.split(':')[0]}"]`)?.focus();
}

$('ob-close').addEventListener('click', closeGuide);
// Escape leaves a reopened guide, unless it is closing a dialog opened from it.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || event.defaultPrevented || $('onboarding').hidden) return;
  if (document.querySelector('dialog[open]')) return;
  closeGuide();
});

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
      renderEngine();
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

// Re-rendering replaces the cards: the focus goes back to the same card's
// control, or to the card itself once it has none (granted).
function renderPermissionCards() {
  const focused = document.activeElement?.closest?.('#ob-perm-cards [data-kind]')?.dataset.kind ?? null;
  drawPermissionCards();
  if (focused === null) return;
  const card = $('ob-perm-cards').querySelector(`[data-kind="${focused}"]`);
  (card?.querySelector('button:not(:disabled)') ?? card)?.focus();
}

function drawPermissionCards() {
  const macos = state.platform === 'macos';
  $('ob-perm-lede').textContent = macos
    ? 'Three permissions let dictation work in every app. Nothing is recorded unless you hold the key.'
    : 'Parloo needs your microphone. Nothing is recorded unless you hold the key.';
  $('ob-perm-cards').innerHTML = permissionKinds(state.platform)
    .map((kind) => {
      const [title, grantedTitle, why] = CARDS[kind];
      const ok = granted(kind);
      let action;
      if (ok) action = '<span class="perm-check" aria-label="Granted">✓</span>';
      else if (kind === 'microphone' && guide.probing) action = '<button class="btn btn-small" disabled>Listening…</button>';
      else {
        action = `<button class="btn btn-small" data-allow="${kind}">${
          kind === 'microphone' && state.microphone === false ? 'Try again' : 'Allow'
        }</button>`;
      }
      return `
        <div class="perm-card${ok ? ' granted' : ''}" data-kind="${kind}" tabindex="-1">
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
    if (guide.probing) return;
    guide.probing = true;
    // The focus moves to the card while its button is disabled, so that it
    // comes back to the button (or the card) when the answer is drawn.
    button.closest('[data-kind]').focus();
    renderPermissionCards();
    await probeMicrophone();
    guide.probing = false;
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
  if (guide.step === 'practice') {
    renderPracticeLede();
    renderEngine();
  }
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
        : 'If nothing happens, another program may be holding this key: choose another one under <b>Edit shortcut</b>.';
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

// No engine ready: the practice step offers the on-device model the
// dictation would use (downloaded here, as on the Models page) or a cloud key.
function renderEngine() {
  const offer = practiceEngine(derived(), state.models, downloadsUnderWay());
  const card = $('ob-engine');
  card.hidden = offer === null;
  if (offer === null) return;
  const local = $('ob-engine-local');
  const model = offer.model;
  if (model === null) {
    $('ob-engine-why').textContent = 'Nothing can turn your voice into text yet. Pick a model in Models, or use a cloud key.';
    local.innerHTML = '<button class="btn btn-small" data-go="models:local">Open Models</button>';
    return;
  }
  $('ob-engine-why').textContent =
    `Nothing can turn your voice into text yet. ${model.name} runs on this computer: no account needed.`;
  switch (offer.action) {
    case 'downloading': {
      const percent = Math.floor(offer.fraction * 100);
      local.innerHTML = `
        <div class="progress" role="progressbar" aria-label="Downloading ${esc(model.name)}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${percent}"><i style="width:${(offer.fraction * 100).toFixed(1)}%"></i></div>
        <span class="progress-text muted">Downloading… ${percent}%</span>
        <button class="link" data-guide-cancel="${esc(model.id)}">Cancel</button>`;
      break;
    }
    case 'wait':
      local.innerHTML = `<button class="btn btn-small btn-primary" disabled>Download ${esc(model.name)}</button><span class="muted small">After the current download</span>`;
      break;
    default:
      local.innerHTML = `<button class="btn btn-small btn-primary" data-guide-download="${esc(model.id)}">Download ${esc(model.name)}</button><span class="muted small">${esc(sizeText(model.size_mb))}, one time</span>`;
  }
}
register('guideEngine', () => {
  if (guide.step === 'practice') renderEngine();
});

$('ob-engine-local').addEventListener('click', (event) => {
  const download = event.target.closest('[data-guide-download]');
  if (download) {
    downloadModel(download.dataset.guideDownload).then(() => {
      // Ready: the card and the focused control are gone, the message is next.
      const lost = document.activeElement === document.body || $('ob-engine').contains(document.activeElement);
      if (guide.step === 'practice' && derived().readyToDictate && lost) practiceText.focus();
    });
    $('ob-engine-local').querySelector('[data-guide-cancel]')?.focus();
    return;
  }
  const cancel = event.target.closest('[data-guide-cancel]');
  if (cancel) {
    cancel.disabled = true;
    cancelDownload(cancel.dataset.guideCancel);
  }
});

function saveGuideKey() {
  const field = $('ob-engine-key');
  const value = field.value.trim();
  if (value === '') {
    field.focus();
    return;
  }
  field.value = '';
  // The key is used from now on, whatever engine was chosen before.
  saveSettings({ sarvam_api_key: value, stt_provider: 'sarvam' });
  practiceText.focus();
}
$('ob-engine-save-key').addEventListener('click', saveGuideKey);
$('ob-engine-key').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  saveGuideKey();
});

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
  const min = Number(slider.min), max = Number(slider.max);
  slider.style.setProperty('--fill', `${((n - min) / (max - min)) * 100}%`);
  $('ob-basis').textContent = estimate.basis;
}
slider.addEventListener('input', renderSavings);

$('ob-finish').addEventListener('click', () => {
  saveSettings({ onboarded: true }, { quiet: true });
  leaveGuide('dictation');
});
