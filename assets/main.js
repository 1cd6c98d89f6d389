// The main window's entry: start-up, navigation wiring and events.
import { invoke, listen } from './bridge.js';
import { DEFAULT_SETTINGS, startupModelsTab } from './logic.js';
import {
  $,
  closeOnBackdrop,
  derived,
  goTo,
  onPageShown,
  refreshPermissions,
  reloadSettings,
  renderAll,
  state,
  toastError,
} from './shell.js';
import './lists-page.js';
import './settings-page.js';
import './models-page.js';
import { loadKeptAndAudio, reloadHistory, showScratch } from './history-page.js';
import { startGuide } from './guide.js';

onPageShown('dictation', (tab) => {
  if (tab === 'scratch') showScratch();
});

// Any element with a go-to marker navigates; sidebar buttons name their page.
document.addEventListener('click', (event) => {
  const go = event.target.closest('[data-go]');
  if (go) {
    event.preventDefault();
    goTo(go.dataset.go);
    return;
  }
  const nav = event.target.closest('.nav-item[data-page]');
  if (nav) goTo(nav.dataset.page);
});
$('setup-guide').addEventListener('click', () => startGuide({ returnTo: state.page }));

closeOnBackdrop($('confirm'), 'cancel');
window.addEventListener('focus', () => {
  if (!state.settings) return;
  refreshPermissions();
  // Asking reads the file again when another program changed it.
  reloadSettings();
});

// Decorations pause while the window is hidden or in the background.
function updateStillness() {
  const seen = document.visibilityState === 'visible' && document.hasFocus();
  document.documentElement.classList.toggle('still', !seen);
}
for (const name of ['focus', 'blur']) window.addEventListener(name, updateStillness);
document.addEventListener('visibilitychange', updateStillness);
updateStillness();

async function load(name, apply) {
  try {
    apply(await invoke(name));
  } catch (err) {
    toastError(err);
  }
}

async function start() {
  await load('platform_name', (v) => (state.platform = v));
  await load('get_settings', (v) => (state.settings = v));
  if (!state.settings) state.settings = structuredClone(DEFAULT_SETTINGS);
  await load('local_models', (v) => (state.models = v));
  await load('machine_info', (v) => (state.ram = Number(v?.ram_gb) || 0));
  await load('get_history', (v) => (state.history = v));
  try {
    await loadKeptAndAudio();
  } catch (err) {
    toastError(err);
  }
  await load('cloud_usage', (v) => (state.usage = v));
  await load('get_permissions', (v) => (state.permissions = v));
  await load('get_launch_at_login', (v) => (state.launchAtLogin = v === true));
  await load('app_info', (v) => (state.appInfo = v));
  document.documentElement.dataset.platform = state.platform;
  performance.mark('parloo-loaded');

  renderAll();
  if (state.settings.onboarded) {
    $('app').hidden = false;
    const tab = startupModelsTab(derived());
    goTo(tab ? `models:${tab}` : 'dictation');
  } else {
    startGuide();
  }
  // Marks the first complete render (tests wait for it and time it).
  performance.mark('parloo-ready');
  document.documentElement.dataset.ready = 'true';
}

listen('history-changed', () => reloadHistory());
listen('settings-changed', () => reloadSettings());

start();
