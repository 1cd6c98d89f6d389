// The main window's shared page state and functions: saving settings,
// rendering, navigation, toasts and the confirmation dialog.
import { invoke } from './bridge.js';
import { currentHotkey, derive, esc, settingsToSave, statusCard } from './logic.js';
import { gnomeToggle, isPortalSession, portalKeyLabel } from './wayland-logic.js';

export const state = {
  settings: null,
  platform: 'macos',
  models: [],
  ram: 0,
  history: [],
  usage: null,
  permissions: { accessibility: false, input_monitoring: false },
  microphone: null, // null: not yet asked; then true or false
  launchAtLogin: false,
  appInfo: { version: '', data_dir: '' },
  page: 'dictation',
  modelsTab: 'local',
  settingsTab: 'general',
};

export const $ = (id) => document.getElementById(id);

export function derived() {
  return derive(state);
}

export function hotkey() {
  return currentHotkey(state.platform, state.settings?.hotkey);
}

export function keyChip(text) {
  return `<kbd class="chip">${esc(text)}</kbd>`;
}

// Render functions by name, filled in by the page modules.
const renderers = new Map();
export function register(name, fn) {
  renderers.set(name, fn);
}
// Each render leaves its latest duration as the performance measure
// "render:<name>" (only the latest is kept).
function render(names) {
  for (const name of names) {
    const fn = renderers.get(name);
    if (!fn) continue;
    const start = performance.now();
    try {
      fn();
    } catch (err) {
      console.error(`render ${name}:`, err);
    }
    performance.clearMeasures(`render:${name}`);
    performance.measure(`render:${name}`, { start, end: performance.now() });
  }
}

const ALL = [
  'status', 'dictation', 'insights', 'general', 'models', 'cloud',
  'dictionary', 'snippets', 'privacy', 'about', 'guide',
];
export function renderAll() {
  if (!state.settings) return;
  render(ALL);
}
export function renderAfterHistory() {
  render(['dictation', 'insights', 'cloud', 'status', 'privacy']);
}
export function renderNamed(...names) {
  render(names);
}

// ---- saving settings

let debounceTimer = null;

export async function saveSettings(changes, { quiet = false } = {}) {
  cancelDebouncedSave();
  Object.assign(state.settings, changes);
  renderAll();
  await sendSettings(quiet);
}

// Snippet typing: the change is already in the state; save 500 ms after
// the last keystroke, quietly.
export function saveSettingsDebounced() {
  cancelDebouncedSave();
  debounceTimer = setTimeout(() => {
    debounceTimer = null;
    renderAll();
    sendSettings(true);
  }, 500);
}

function cancelDebouncedSave() {
  if (debounceTimer !== null) clearTimeout(debounceTimer);
  debounceTimer = null;
}

async function sendSettings(quiet) {
  try {
    await invoke('save_settings', { settings: settingsToSave(state.settings) });
    if (!quiet) toast('Saved');
    return true;
  } catch (err) {
    toastError(err);
    return false;
  }
}

// Settings saved from outside the pages (`parloo call save_settings`, the file
// rewritten): the stored record replaces the page's copy, unless a save of
// the page's own is still waiting (it would write the page's copy anyway).
export async function reloadSettings() {
  if (!state.settings || debounceTimer !== null) return;
  let stored;
  try {
    stored = await invoke('get_settings');
  } catch {
    return;
  }
  if (!stored || debounceTimer !== null) return;
  if (JSON.stringify(stored) === JSON.stringify(settingsToSave(state.settings))) return;
  state.settings = stored;
  renderAll();
}

// ---- toast

let toastTimer = null;

export function toast(text, error = false) {
  const el = $('toast');
  el.textContent = text;
  el.classList.toggle('error', error);
  el.classList.add('show');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove('show');
  }, error ? 4000 : 1400);
}

export function toastError(err) {
  toast(errorText(err), true);
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// ---- confirmation dialog

export function confirmDialog({ title, message, confirm }) {
  const dialog = $('confirm');
  $('confirm-title').textContent = title;
  $('confirm-message').textContent = message;
  $('confirm-ok').textContent = confirm;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

// A click on the backdrop lands on the dialog element itself.
export function closeOnBackdrop(dialog, value = '') {
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close(value);
  });
}

// ---- navigation

const pageHooks = new Map();
export function onPageShown(page, fn) {
  pageHooks.set(page, fn);
}

export function goTo(target) {
  const [page, tab] = String(target).split(':');
  state.page = page;
  for (const button of document.querySelectorAll('[data-page]')) {
    button.classList.toggle('active', button.dataset.page === page);
  }
  for (const section of document.querySelectorAll('.page')) {
    section.hidden = section.id !== `page-${page}`;
  }
  $('panel').scrollTop = 0;
  if (page === 'models' && tab) state.modelsTab = tab;
  if (page === 'settings') refreshPermissions();
  const hook = pageHooks.get(page);
  if (hook) hook(tab);
}

// ---- permissions

export async function refreshPermissions() {
  try {
    state.permissions = await invoke('get_permissions');
  } catch (err) {
    toastError(err);
    return;
  }
  render(['permissions', 'status', 'guidePermissions']);
}

// ---- status card

register('status', () => {
  // In a portal session the desktop's shortcut is the key to hold.
  const key = isPortalSession(state.permissions)
    ? portalKeyLabel(state.permissions, state.settings?.portal_shortcut)
    : hotkey().short;
  // GNOME's own shortcut runs on press only: press to start, press to finish.
  const card = statusCard(state.platform, state.permissions, derived(), key, gnomeToggle(state.permissions) ? 'Press' : 'Hold');
  const el = $('status-card');
  el.className = `status-card ${card.ok ? 'ok' : 'warn'}`;
  el.innerHTML = `
    <div class="status-head"><span class="dot"></span><span class="status-title">${esc(card.title)}</span></div>
    <p class="status-line">${esc(card.line)}</p>
    <button class="btn btn-small status-button" data-go="${esc(card.go)}">${esc(card.button)}</button>`;
});
