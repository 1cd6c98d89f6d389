// The Models page: the test recording, the advice box, the model cards with
// their downloads, and the Cloud tab with the key and the usage meter.
import { invoke, listen } from './bridge.js';
import { PROVIDERS, esc, keySet, modelName, ramText, sizeText } from './logic.js';
import {
  applyProgress,
  automaticAdviceHtml,
  cardAction,
  cardBadges,
  fitLine,
  maskedKey,
  percentText,
  sizeLine,
  testModelChoice,
  testResultLine,
  testTimerText,
  usageMeter,
} from './models-logic.js';
import {
  $,
  confirmDialog,
  derived,
  errorText,
  onPageShown,
  register,
  renderAll,
  renderNamed,
  saveSettings,
  state,
  toast,
  toastError,
} from './shell.js';

// Downloads started from this page: model id → fraction done.
const downloads = new Map();
let cardRenders = 0;

// ---- tabs

function showModelsTab(tab) {
  state.modelsTab = tab === 'cloud' ? 'cloud' : 'local';
  for (const button of document.querySelectorAll('[data-models-tab]')) {
    const on = button.dataset.modelsTab === state.modelsTab;
    button.classList.toggle('active', on);
    button.setAttribute('aria-selected', String(on));
  }
  for (const panel of document.querySelectorAll('[data-models-panel]')) {
    panel.hidden = panel.dataset.modelsPanel !== state.modelsTab;
  }
}
for (const button of document.querySelectorAll('[data-models-tab]')) {
  button.addEventListener('click', () => showModelsTab(button.dataset.modelsTab));
}
onPageShown('models', (tab) => showModelsTab(tab || state.modelsTab));

export async function reloadModels() {
  try {
    state.models = await invoke('local_models');
  } catch (err) {
    toastError(err);
  }
  renderAll();
}

// ---- test recording

const test = { running: false, busy: false, start: 0, ticker: null, previous: '' };
const testSelect = $('test-model');
const testButton = $('test-button');
const testTimer = $('test-timer');
const testResult = $('test-result');

testSelect.addEventListener('change', () => {
  test.previous = testSelect.value;
});

function recordingLimitSecs() {
  // As the dictation limit: 0 counts as one minute, above 60 as 60.
  const mins = Math.min(60, Math.max(1, Number(state.settings.max_recording_mins) || 0));
  return mins * 60;
}

function showResult(html, error = false) {
  testResult.hidden = false;
  testResult.classList.toggle('error', error);
  testResult.innerHTML = html;
}

function renderTestCard() {
  const downloaded = state.models.filter((m) => m.downloaded);
  const choice = testModelChoice(state.models, test.previous, derived().modelInUse);
  testSelect.innerHTML = downloaded.length
    ? downloaded.map((m) => `<option value="${esc(m.id)}">${esc(m.name)}</option>`).join('')
    : '<option value="">Download a model first</option>';
  testSelect.value = choice;
  if (choice) test.previous = choice;
  if (!test.running && !test.busy) testButton.disabled = downloaded.length === 0;
}

function tick() {
  const elapsed = (Date.now() - test.start) / 1000;
  const limit = recordingLimitSecs();
  testTimer.textContent = testTimerText(Math.min(elapsed, limit), limit / 60);
  if (elapsed >= limit) stopTest();
}

async function startTest() {
  test.busy = true;
  testButton.disabled = true;
  try {
    await invoke('start_test_recording');
  } catch (err) {
    test.busy = false;
    showResult(esc(errorText(err)), true);
    renderTestCard();
    return;
  }
  test.busy = false;
  test.running = true;
  test.start = Date.now();
  showResult('Listening… speak now, then click Stop.');
  testButton.textContent = 'Stop + transcribe';
  testButton.disabled = false;
  testTimer.hidden = false;
  tick();
  test.ticker = setInterval(tick, 250);
}

async function stopTest() {
  if (!test.running) return;
  test.running = false;
  test.busy = true;
  clearInterval(test.ticker);
  test.ticker = null;
  testTimer.hidden = true;
  testButton.disabled = true;
  testButton.textContent = 'Transcribing…';
  showResult('Transcribing…');
  try {
    const result = await invoke('stop_test_recording', { model: testSelect.value || null });
    const text = String(result?.text ?? '').trim() === '' ? '(no speech detected)' : result.text;
    showResult(`<p>${esc(text)}</p><p class="muted result-meta">${esc(testResultLine(result))}</p>`);
  } catch (err) {
    showResult(esc(errorText(err)), true);
  }
  test.busy = false;
  testButton.textContent = 'Start recording';
  testButton.disabled = false;
  renderTestCard();
}

testButton.addEventListener('click', () => {
  if (test.running) stopTest();
  else if (!test.busy) startTest();
});

// ---- advice and model cards

$('advice').addEventListener('click', (event) => {
  if (event.target.closest('[data-auto]')) saveSettings({ local_model: 'auto' });
});

function renderAdvice() {
  const d = derived();
  const recommended = state.models.find((m) => m.recommended);
  let html = `This computer has ${esc(ramText(state.ram))} of RAM.`;
  if (recommended) html += ` ${esc(recommended.name)} is the most accurate model it runs comfortably.`;
  if (state.settings.local_model === 'auto') {
    html += ` ${automaticAdviceHtml(d, state.models)}`;
  } else {
    html += ` You picked ${esc(modelName(state.models, state.settings.local_model))}. <button class="link" data-auto>Let the app choose</button>`;
  }
  $('advice').innerHTML = html;
}

function cardActions(model, d) {
  const action = cardAction(model, d.modelInUse, downloads);
  const del = `<button class="link danger-link" data-delete-model="${esc(model.id)}">Delete</button>`;
  switch (action) {
    case 'downloading': {
      const fraction = downloads.get(model.id);
      return `
        <div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.floor(fraction * 100)}"><i style="width:${(fraction * 100).toFixed(1)}%"></i></div>
        <span class="progress-text muted">${esc(percentText(fraction))}</span>
        <button class="link" data-cancel-download="${esc(model.id)}">Cancel</button>`;
    }
    case 'wait':
      return `<button class="btn btn-small btn-primary" disabled>Download</button><span class="muted small">After the current download</span>`;
    case 'in-use':
      return `<span class="in-use">In use${state.settings.local_model === 'auto' ? ' (automatic)' : ''}</span>${del}`;
    case 'use':
      return `<button class="btn btn-small" data-use="${esc(model.id)}">Use</button>${del}`;
    default:
      return `<button class="btn btn-small btn-primary" data-download="${esc(model.id)}">Download</button><span class="muted small">${esc(sizeText(model.size_mb))}, one time</span>`;
  }
}

// The guide's practice step shows the same downloads.
function renderModelCards() {
  renderNamed('modelCards', 'guideEngine');
}

// Downloads under way (model id → fraction done), read by the guide.
export function downloadsUnderWay() {
  return downloads;
}

export function cancelDownload(id) {
  return invoke('cancel_download', { id }).catch(toastError);
}

register('modelCards', () => {
  cardRenders++;
  const d = derived();
  const cards = $('model-cards');
  cards.dataset.renders = String(cardRenders);
  cards.innerHTML = state.models
    .map((m) => {
      const fit = fitLine(m, state.ram);
      const badges = cardBadges(m, d.automaticModel, state.ram)
        .map((b) => `<span class="badge">${esc(b)}</span>`)
        .join('');
      return `
      <div class="card model-card" data-model="${esc(m.id)}">
        <div class="model-main">
          <div class="model-title"><h3>${esc(m.name)}</h3>${badges}</div>
          <p class="muted small">${esc(sizeLine(m))}</p>
          <p class="model-desc">${esc(m.description)}</p>
          <p class="fit small${fit.warn ? ' warn' : ' muted'}">${esc(fit.text)}</p>
        </div>
        <div class="model-actions">${cardActions(m, d)}</div>
      </div>`;
    })
    .join('');
});

$('model-cards').addEventListener('click', (event) => {
  const use = event.target.closest('[data-use]');
  if (use) {
    saveSettings({ local_model: use.dataset.use, stt_provider: 'local' });
    return;
  }
  const download = event.target.closest('[data-download]');
  if (download) {
    downloadModel(download.dataset.download);
    return;
  }
  const cancel = event.target.closest('[data-cancel-download]');
  if (cancel) {
    cancel.disabled = true;
    cancelDownload(cancel.dataset.cancelDownload);
    return;
  }
  const del = event.target.closest('[data-delete-model]');
  if (del) deleteModel(del.dataset.deleteModel);
});

export async function downloadModel(id) {
  downloads.set(id, 0);
  renderModelCards();
  try {
    await invoke('download_model', { id });
    toast('Model downloaded');
  } catch (err) {
    if (errorText(err) === 'Download cancelled') toast('Download cancelled');
    else toastError(err);
  }
  downloads.delete(id);
  await reloadModels();
}

async function deleteModel(id) {
  const model = state.models.find((m) => m.id === id);
  if (!model) return;
  const yes = await confirmDialog({
    title: `Delete ${model.name}?`,
    message: `This frees ${sizeText(model.size_mb)} on this computer. You can download it again any time.`,
    confirm: 'Delete',
  });
  if (!yes) return;
  try {
    await invoke('delete_model', { id });
  } catch (err) {
    toastError(err);
    await reloadModels();
    return;
  }
  await reloadModels();
  toast('Deleted');
}

listen('model-download', (event) => {
  if (applyProgress(downloads, event.payload)) renderModelCards();
});

register('models', () => {
  showModelsTab(state.modelsTab);
  renderTestCard();
  renderAdvice();
  renderModelCards();
});

// ---- Cloud tab

const cloudCards = $('cloud-cards');
cloudCards.innerHTML = PROVIDERS.map(
  (p) => `
  <div class="card cloud-card" data-provider="${esc(p.id)}">
    <h2 class="card-title">${esc(p.name)}</h2>
    <p class="muted">Find your key at <span class="address">${esc(p.dashboard)}</span></p>
    <div class="key-area"></div>
    <div class="usage-area"></div>
  </div>`,
).join('');

function saveKey(prov, field) {
  const value = field.value.trim();
  if (value === '') return;
  const changes = { [prov.keySetting]: value };
  const current = PROVIDERS.find((p) => p.id === state.settings.stt_provider);
  if (state.settings.stt_provider !== 'local' && (!current || !keySet(state.settings, current))) {
    changes.stt_provider = prov.id;
  }
  field.value = '';
  saveSettings(changes);
}

cloudCards.addEventListener('click', async (event) => {
  const card = event.target.closest('[data-provider]');
  if (!card) return;
  const prov = PROVIDERS.find((p) => p.id === card.dataset.provider);
  if (event.target.closest('[data-save-key]')) {
    saveKey(prov, card.querySelector('.key-input'));
  } else if (event.target.closest('[data-use-provider]')) {
    saveSettings({ stt_provider: prov.id });
  } else if (event.target.closest('[data-remove-key]')) {
    const yes = await confirmDialog({
      title: 'Remove this API key?',
      message: 'Dictation will switch to the on-device model until you add a key again.',
      confirm: 'Remove',
    });
    if (yes) saveSettings({ [prov.keySetting]: '' });
  }
});

cloudCards.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || !event.target.classList.contains('key-input')) return;
  event.preventDefault();
  event.target.closest('[data-provider]').querySelector('[data-save-key]').click();
});

function keyAreaHtml(prov) {
  const s = state.settings;
  if (!keySet(s, prov)) {
    return `
      <div class="key-form">
        <input type="password" class="input grow key-input" placeholder="paste API key" autocomplete="off" aria-label="${esc(prov.name)} API key">
        <button class="btn btn-primary" data-save-key>Save</button>
      </div>`;
  }
  const use =
    s.stt_provider === prov.id
      ? '<span class="muted">· used for dictation</span>'
      : '<button class="btn btn-small" data-use-provider>Use for dictation</button>';
  return `
    <div class="key-row">
      <span class="badge badge-ok" title="Checked when you next dictate">Key saved</span>
      <code class="masked">${esc(maskedKey(s[prov.keySetting]))}</code>
      ${use}
      <button class="link danger-link" data-remove-key>Remove</button>
    </div>`;
}

function meterHtml(usage) {
  const meter = usageMeter(usage);
  const bar = (fraction) =>
    `<div class="meter-bar${fraction >= 1 ? ' full' : ''}"><i style="width:${(fraction * 100).toFixed(1)}%"></i></div>`;
  return `
    <div class="meter">
      <div class="meter-row"><span>Last 3 hours</span><span class="muted">${esc(meter.window.text)}</span></div>
      ${bar(meter.window.fraction)}
      <div class="meter-row"><span>Last 30 days</span><span class="muted">${esc(meter.period.text)}</span></div>
      ${bar(meter.period.fraction)}
      <p class="note">${esc(meter.note)}</p>
    </div>`;
}

// What each key area shows now; kept here rather than in the page, since it
// holds the key.
const keyAreaShown = new Map();

register('cloud', () => {
  for (const prov of PROVIDERS) {
    const card = cloudCards.querySelector(`[data-provider="${prov.id}"]`);
    const keyArea = card.querySelector('.key-area');
    // Only redrawn when what it shows changes, so a key being typed survives
    // the history reloads that refresh the meter.
    const signature = JSON.stringify([
      keySet(state.settings, prov),
      String(state.settings[prov.keySetting] ?? '').trim(),
      state.settings.stt_provider,
    ]);
    if (keyAreaShown.get(prov.id) !== signature) {
      keyAreaShown.set(prov.id, signature);
      keyArea.innerHTML = keyAreaHtml(prov);
    }
    const showMeter = prov.id === 'sarvam' && keySet(state.settings, prov) && state.usage;
    card.querySelector('.usage-area').innerHTML = showMeter ? meterHtml(state.usage) : '';
  }
});
