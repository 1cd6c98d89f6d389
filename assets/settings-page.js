// The Settings page: General (engine, model, provider, language, shortcuts,
// launch at login, name, permissions), Privacy and About; the Shortcuts dialog.
import { invoke, listen } from './bridge.js';
import {
  LANGUAGES,
  MAX_RECORDING_CHOICES,
  PROVIDERS,
  chosenProvider,
  cloudChoice,
  defaultHotkey,
  esc,
  historyCountText,
  hotkeyRows,
  languageOptions,
  modelName,
  modelOptionLabel,
  permissionKinds,
  providersWithKeys,
  textFact,
  audioFactHtml,
} from './logic.js';
import {
  $,
  closeOnBackdrop,
  derived,
  errorText,
  hotkey,
  keyChip,
  onPageShown,
  refreshPermissions,
  register,
  saveSettings,
  state,
  toast,
} from './shell.js';
import { clearAllHistory, reloadHistory } from './history-page.js';
import {
  BIND_NOTES,
  PORTAL_NOTES,
  PORTAL_SHORTCUTS,
  compositorBinds,
  isPortalSession,
  isWayland,
  gnomeToggle,
  gnomeToggleNote,
  portalShortcut,
  waylandPermissionRows,
} from './wayland-logic.js';

// ---- tabs

function showSettingsTab(tab) {
  state.settingsTab = tab;
  for (const button of document.querySelectorAll('[data-settings-tab]')) {
    button.classList.toggle('active', button.dataset.settingsTab === tab);
    button.setAttribute('aria-selected', String(button.dataset.settingsTab === tab));
  }
  for (const panel of document.querySelectorAll('[data-settings-panel]')) {
    panel.hidden = panel.dataset.settingsPanel !== tab;
  }
}

for (const button of document.querySelectorAll('[data-settings-tab]')) {
  button.addEventListener('click', () => showSettingsTab(button.dataset.settingsTab));
}
onPageShown('settings', (tab) => showSettingsTab(tab || state.settingsTab));

// ---- General: engine

for (const choice of document.querySelectorAll('[data-engine]')) {
  choice.addEventListener('click', () => {
    if (choice.dataset.engine === 'local') {
      saveSettings({ stt_provider: 'local' });
    } else {
      const { id, quiet } = cloudChoice(state.settings);
      saveSettings({ stt_provider: id }, { quiet });
    }
  });
}

$('model-select').addEventListener('change', (event) => {
  saveSettings({ local_model: event.target.value });
});

$('provider-block').addEventListener('change', (event) => {
  if (event.target.id === 'provider-select') saveSettings({ stt_provider: event.target.value });
});

// The table is built once; a stored value outside it is added as one extra entry.
const languageSelect = $('language-select');
languageSelect.innerHTML = LANGUAGES.map(
  ([value, label]) => `<option value="${esc(value)}">${esc(label)}</option>`,
).join('');
languageSelect.addEventListener('change', () => {
  saveSettings({ stt_language: languageSelect.value });
});

function renderLanguage() {
  const stored = state.settings.stt_language ?? '';
  const options = languageOptions(stored);
  const present = Array.from(languageSelect.options).some((o) => o.value === stored);
  if (!present && options.length > LANGUAGES.length) {
    const extra = document.createElement('option');
    extra.value = stored;
    extra.textContent = stored;
    languageSelect.appendChild(extra);
  }
  languageSelect.value = stored;
}

register('general', () => {
  const s = state.settings;
  const d = derived();
  for (const choice of document.querySelectorAll('[data-engine]')) {
    const on = (choice.dataset.engine === 'local') === (s.stt_provider === 'local');
    choice.classList.toggle('selected', on);
    choice.setAttribute('aria-checked', String(on));
  }

  const modelSelect = $('model-select');
  const options = [
    [`auto`, `Automatic (${modelName(state.models, d.automaticModel)})`],
    ...state.models.map((m) => [m.id, modelOptionLabel(m, state.ram)]),
  ];
  if (!options.some(([v]) => v === s.local_model)) options.push([s.local_model, s.local_model]);
  modelSelect.innerHTML = options
    .map(([v, label]) => `<option value="${esc(v)}">${esc(label)}</option>`)
    .join('');
  modelSelect.value = s.local_model;
  const name = esc(modelName(state.models, d.modelInUse));
  $('model-hint').innerHTML = d.modelReady
    ? `${name} is downloaded and ready. Runs entirely on this computer.`
    : `${name} isn't downloaded yet. <a href="#" class="link" data-go="models:local">Download it in Models</a>.`;

  const withKeys = providersWithKeys(s);
  const block = $('provider-block');
  if (withKeys.length === 0) {
    block.innerHTML = `<p class="notice"><b>No ${esc(PROVIDERS[0].name)} key yet.</b> Add it in <a href="#" class="link" data-go="models:cloud">Models → Cloud</a>.</p>`;
  } else {
    const current = chosenProvider(s) ?? withKeys[0];
    const shown = withKeys.includes(current) ? current : withKeys[0];
    block.innerHTML = `
      <label class="field-label" for="provider-select">Provider</label>
      <select id="provider-select" class="select">${withKeys
        .map((p) => `<option value="${esc(p.id)}">${esc(p.name)}</option>`)
        .join('')}</select>
      <p class="hint">${esc(shown.hint)}</p>`;
    $('provider-select').value = shown.id;
  }

  renderLanguage();
  renderShortcutSummary();
  renderShortcutsDialog();
  renderLaunch();
  const nameField = $('name-field');
  if (document.activeElement !== nameField) nameField.value = s.user_name ?? '';
  renderPermissions();
});

// ---- Shortcuts card and dialog

function renderShortcutSummary() {
  const key = hotkey();
  $('shortcut-summary').innerHTML = `
    <div class="summary-row"><span>Push to talk</span>${keyChip(key.short)}</div>
    <div class="summary-row"><span>Hands-free</span><span>Double-tap ${keyChip(key.short)}</span></div>
    <div class="summary-row"><span>Maximum recording</span><span>${esc(state.settings.max_recording_mins)} min</span></div>`;
}

const shortcutsDialog = $('shortcuts');

export function openShortcuts() {
  renderShortcutsDialog();
  shortcutsDialog.showModal();
}

function renderShortcutsDialog() {
  const key = hotkey();
  const hotkeySelect = $('sc-hotkey');
  hotkeySelect.innerHTML = hotkeyRows(state.platform)
    .map((r) => `<option value="${esc(r.id)}">${esc(r.label)}</option>`)
    .join('');
  hotkeySelect.value = key.id;
  $('sc-doubletap').innerHTML = `Double tap ${keyChip(key.short)}`;
  const maxSelect = $('sc-max');
  const current = Number(state.settings.max_recording_mins);
  const choices = MAX_RECORDING_CHOICES.includes(current)
    ? MAX_RECORDING_CHOICES
    : [...MAX_RECORDING_CHOICES, current].sort((a, b) => a - b);
  maxSelect.innerHTML = choices
    .map((n) => `<option value="${n}">${n} minute${n === 1 ? '' : 's'}</option>`)
    .join('');
  maxSelect.value = String(current);
  renderCompositorBinds(key.id);
}

// ---- Compositor binds (Wayland sessions)

function renderCompositorBinds(hotkeyId) {
  const wayland = isWayland(state.permissions);
  $('sc-wayland').hidden = !wayland;
  if (!wayland) return;
  const binds = compositorBinds(hotkeyId);
  $('sc-sway').textContent = binds.sway.join('\n');
  $('sc-hyprland').textContent = binds.hyprland.join('\n');
  $('sc-sway-note').textContent = BIND_NOTES.sway;
  $('sc-hyprland-note').textContent = BIND_NOTES.hyprland;
  $('sc-wayland-notes').textContent = `${BIND_NOTES.cancel} ${BIND_NOTES.reload}`;
  const portal = isPortalSession(state.permissions);
  $('sc-portal-box').hidden = !portal;
  const toggle = gnomeToggle(state.permissions);
  $('sc-gnome-box').hidden = !toggle;
  if (toggle) {
    $('sc-gnome').textContent = gnomeToggleNote(toggle);
    $('sc-gnome-add').hidden = toggle.state === 'unsupported';
    $('sc-gnome-add').textContent = toggle.state === 'added' ? 'Add it again' : 'Add the shortcut';
  }
  if (!portal) return;
  const current = portalShortcut(state.settings?.portal_shortcut);
  const choices = PORTAL_SHORTCUTS.some((s) => s.value === current.value) ? PORTAL_SHORTCUTS : [current, ...PORTAL_SHORTCUTS];
  $('sc-portal-key').innerHTML = choices
    .map((s) => `<option value="${esc(s.value)}">${esc(s.label)}</option>`)
    .join('');
  $('sc-portal-key').value = current.value;
  $('sc-portal').textContent = `${PORTAL_NOTES.shortcut} ${PORTAL_NOTES.binds}`;
}

$('sc-wayland').addEventListener('click', (event) => {
  const button = event.target.closest('[data-copy-binds]');
  if (!button) return;
  const lines = compositorBinds(hotkey().id)[button.dataset.copyBinds] ?? [];
  // Written inside the click itself: the clipboard needs the user's gesture.
  navigator.clipboard.writeText(`${lines.join('\n')}\n`).then(
    () => toast('Copied'),
    (err) => toast(errorText(err), true),
  );
});

// Only on the user's click: GNOME's own settings gain Parloo's shortcut.
$('sc-gnome-add').addEventListener('click', async () => {
  try {
    await invoke('request_permission', { kind: 'toggle_shortcut' });
    await refreshPermissions();
    const toggle = gnomeToggle(state.permissions);
    if (toggle?.error) toast(toggle.error, true);
    else if (toggle?.state === 'added') toast(`Added: press ${toggle.key} to dictate`);
  } catch (err) {
    toast(errorText(err), true);
  }
});

$('edit-shortcuts').addEventListener('click', openShortcuts);
$('sc-hotkey').addEventListener('change', (event) => {
  saveSettings({ hotkey: event.target.value });
});
$('sc-portal-key').addEventListener('change', (event) => {
  saveSettings({ portal_shortcut: event.target.value });
});
$('sc-max').addEventListener('change', (event) => {
  saveSettings({ max_recording_mins: Number(event.target.value) });
});
$('sc-reset').addEventListener('click', async () => {
  await saveSettings({ hotkey: defaultHotkey(state.platform), max_recording_mins: 20 });
  renderShortcutsDialog();
});
$('sc-done').addEventListener('click', () => shortcutsDialog.close());
$('sc-close').addEventListener('click', () => shortcutsDialog.close());
closeOnBackdrop(shortcutsDialog);

// ---- Launch at login

const launchSwitch = $('launch-switch');

function renderLaunch() {
  launchSwitch.checked = state.launchAtLogin;
}

launchSwitch.addEventListener('change', async () => {
  const enabled = launchSwitch.checked;
  try {
    await invoke('set_launch_at_login', { enabled });
    state.launchAtLogin = enabled;
    toast(enabled ? 'Will start at login' : "Won't start at login");
  } catch (err) {
    launchSwitch.checked = state.launchAtLogin;
    toast(errorText(err), true);
  }
});

// ---- Your name

$('name-field').addEventListener('change', (event) => {
  const name = event.target.value.trim();
  if (name !== (state.settings.user_name ?? '')) saveSettings({ user_name: name });
});

// ---- Permissions

const PERMISSION_ROWS = {
  microphone: ['Microphone', 'audio recording'],
  accessibility: ['Accessibility', 'text injection'],
  input_monitoring: ['Input Monitoring', 'global hotkey'],
};

function granted(kind) {
  return kind === 'microphone' ? state.microphone === true : Boolean(state.permissions[kind]);
}

function renderPermissions() {
  if (!state.settings) return;
  const compositorRows = isWayland(state.permissions)
    ? waylandPermissionRows(state.permissions).map((row) => {
        const ask = row.ask ? ` <button class="btn btn-small" data-permission="${row.kind}">Ask again</button>` : '';
        const detail = row.ok && row.todo ? `<span class="muted">${esc(row.todo)}</span> ` : '';
        const action = row.ok
          ? `<span>${detail}<span class="badge badge-ok">Ready</span></span>`
          : `<span class="muted">${esc(row.todo)}</span>${ask}`;
        return `<div class="perm-row" data-wayland-row="${row.kind}"><div><b>${esc(row.title)}</b><span class="muted"> — ${esc(row.purpose)}</span></div>${action}</div>`;
      })
    : [];
  $('permission-rows').innerHTML = permissionKinds(state.platform)
    .map((kind) => {
      const [title, purpose] = PERMISSION_ROWS[kind];
      const action = granted(kind)
        ? '<span class="badge badge-ok">Granted</span>'
        : `<button class="btn btn-small" data-permission="${kind}">${
            kind === 'microphone' && state.microphone === null ? 'Check' : 'Grant'
          }</button>`;
      return `<div class="perm-row"><div><b>${esc(title)}</b><span class="muted"> — ${esc(purpose)}</span></div>${action}</div>`;
    })
    .concat(compositorRows)
    .join('');
  renderCompositorBinds(hotkey().id);
  $('permission-note').hidden = state.platform !== 'macos';
}
register('permissions', renderPermissions);
// The first compositor bind since start-up turns the Wayland rows and the
// status card to ready.
listen('permissions-changed', () => refreshPermissions());

// The microphone is probed for sound; an error counts as not granted, and
// either way the user is told why.
export async function probeMicrophone() {
  let heard = false;
  try {
    heard = (await invoke('request_microphone')) === true;
    if (!heard) toast(MIC_SILENT, true);
  } catch (err) {
    heard = false;
    toast(`The microphone could not be used: ${errorText(err)}`, true);
  }
  state.microphone = heard;
  return heard;
}
const MIC_SILENT = 'No sound came from the microphone. Check that it is connected and not muted.';

export async function requestPermission(kind) {
  try {
    await invoke('request_permission', { kind });
  } catch {
    // Requests never fail; the status poll shows what changed.
  }
}

$('permission-rows').addEventListener('click', async (event) => {
  const button = event.target.closest('[data-permission]');
  if (!button) return;
  button.disabled = true;
  const kind = button.dataset.permission;
  if (kind === 'microphone') {
    if (!(await probeMicrophone())) await requestPermission('microphone');
  } else {
    await requestPermission(kind);
  }
  renderPermissions();
  setTimeout(refreshPermissions, 1500);
});

// ---- Privacy

$('save-history').addEventListener('change', (event) => {
  saveSettings({ save_history: event.target.checked });
});
$('keep-audio').addEventListener('change', async (event) => {
  await saveSettings({ keep_audio: event.target.checked });
  await reloadHistory();
});
$('clear-history').addEventListener('click', () => clearAllHistory());

register('privacy', () => {
  const d = derived();
  $('save-history').checked = state.settings.save_history;
  $('keep-audio').checked = state.settings.keep_audio === true;
  $('privacy-facts').innerHTML = `
    <li>${audioFactHtml(d)}</li>
    <li>${esc(textFact(state.settings.save_history))}</li>
    <li>No analytics or usage data is sent anywhere.</li>`;
  const count = state.history.length;
  $('history-count').textContent = historyCountText(count);
  $('clear-history').disabled = count === 0;
});

// ---- About

$('data-folder').addEventListener('click', () => {
  invoke('reveal_data_folder').catch((err) => toast(errorText(err), true));
});

register('about', () => {
  $('about-version').textContent = `Parloo v${state.appInfo.version}`;
  $('data-dir').textContent = state.appInfo.data_dir;
  $('how-to').innerHTML = `Hold ${keyChip(hotkey().short)} and speak; double-tap for hands-free.`;
});
