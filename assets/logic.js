// Pure logic of the main window: constant tables, derived values and texts.
// No DOM and no bridge here, so Node can import and test it.

import { isWayland, waylandSetupLine } from './wayland-logic.js';

export const TYPING_WPM = 40;

// Down the first pair of columns, then down the second.
export const LANGUAGES = [
  ['', 'Auto-detect'],
  ['en', 'English'],
  ['hi', 'Hindi'],
  ['bn', 'Bengali'],
  ['gu', 'Gujarati'],
  ['kn', 'Kannada'],
  ['ml', 'Malayalam'],
  ['mr', 'Marathi'],
  ['or', 'Odia'],
  ['pa', 'Punjabi'],
  ['ta', 'Tamil'],
  ['te', 'Telugu'],
  ['ur', 'Urdu'],
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['pt', 'Portuguese'],
  ['it', 'Italian'],
  ['nl', 'Dutch'],
  ['ru', 'Russian'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
  ['zh', 'Chinese'],
  ['ar', 'Arabic'],
];

const row = (id, label, short, symbol, name) => ({ id, label, short, symbol, name });

export const HOTKEYS = {
  macos: [
    row('fn', 'Fn (🌐)', 'fn', 'fn', 'function'),
    row('right_command', 'Right Command (⌘)', 'Right ⌘', '⌘', 'command'),
    row('right_option', 'Right Option (⌥)', 'Right ⌥', '⌥', 'option'),
    row('right_control', 'Right Control (⌃)', 'Right ⌃', '⌃', 'control'),
  ],
  windows: [
    row('right_control', 'Right Ctrl', 'Right Ctrl', 'Ctrl', 'right ctrl'),
    row('right_option', 'Right Alt', 'Right Alt', 'Alt', 'right alt'),
    row('right_command', 'Right Windows key', 'Right Win', '⊞', 'windows'),
  ],
  linux: [
    row('right_control', 'Right Ctrl', 'Right Ctrl', 'Ctrl', 'right ctrl'),
    row('right_option', 'Right Alt', 'Right Alt', 'Alt', 'right alt'),
    row('right_command', 'Right Super', 'Right Super', '❖', 'super'),
  ],
};

export const MAX_RECORDING_CHOICES = [1, 5, 10, 20, 30, 60];

export const PROVIDERS = [
  {
    id: 'sarvam',
    name: 'Sarvam',
    keySetting: 'sarvam_api_key',
    displayName: 'Sarvam Saaras v4',
    hint: 'Saaras v4: fast, Indian languages and Hinglish.',
    dashboard: 'https://dashboard.sarvam.ai',
  },
];

// Used only when "get_settings" cannot be read, so the page can still draw.
export const DEFAULT_SETTINGS = {
  stt_provider: 'sarvam',
  sarvam_api_key: '',
  stt_language: '',
  local_model: 'auto',
  hotkey: 'fn',
  max_recording_mins: 20,
  dictionary: [],
  replacements: [],
  save_history: true,
  user_name: '',
  onboarded: false,
};

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text that goes into markup passes through here.
export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

export function hotkeyRows(platform) {
  return HOTKEYS[platform] ?? HOTKEYS.macos;
}

export function currentHotkey(platform, hotkey) {
  const rows = hotkeyRows(platform);
  return rows.find((r) => r.id === hotkey) ?? rows[0];
}

export function defaultHotkey(platform) {
  return platform === 'macos' ? 'fn' : 'right_control';
}

// Which permissions the status card and the Settings card look at.
export function permissionKinds(platform) {
  if (platform === 'macos') return ['microphone', 'accessibility', 'input_monitoring'];
  return ['microphone'];
}

// The hotkey and paste need both back-end permissions on macOS and Linux;
// elsewhere nothing is checked.
export function permissionsOk(platform, permissions) {
  if (platform !== 'macos' && platform !== 'linux') return true;
  return Boolean(permissions?.accessibility && permissions?.input_monitoring);
}

export function provider(id) {
  return PROVIDERS.find((p) => p.id === id);
}

export function keySet(settings, prov) {
  return String(settings?.[prov.keySetting] ?? '').trim() !== '';
}

export function providersWithKeys(settings) {
  return PROVIDERS.filter((p) => keySet(settings, p));
}

export function isDownloaded(models, id) {
  return models.some((m) => m.id === id && m.downloaded);
}

export function automaticModel(settings, ram) {
  return keySet(settings, PROVIDERS[0]) && ram >= 7.5 ? 'small' : 'base';
}

export function modelInUse(settings, models, ram) {
  if (settings.local_model !== 'auto') return settings.local_model;
  const chosen = automaticModel(settings, ram);
  if (!isDownloaded(models, chosen) && isDownloaded(models, 'base')) return 'base';
  return chosen;
}

export function modelName(models, id) {
  return models.find((m) => m.id === id)?.name ?? 'On-device Whisper';
}

export function ramText(ram) {
  return `${Math.round(ram)} GB`;
}

// The cloud provider that stt_provider names, or null for "local".
export function chosenProvider(settings) {
  if (settings.stt_provider === 'local') return null;
  return provider(settings.stt_provider) ?? PROVIDERS[0];
}

// Everything the pages recompute from the page state.
export function derive({ settings, models = [], ram = 0, usage = null }) {
  const inUse = modelInUse(settings, models, ram);
  const ready = isDownloaded(models, inUse);
  const prov = chosenProvider(settings);
  let engine;
  if (!prov) engine = 'local';
  else if (keySet(settings, prov)) engine = usage && usage.available === false ? 'local' : prov.id;
  else engine = ready ? 'local' : prov.id;
  const engineProvider = engine === 'local' ? null : provider(engine);
  const readyToDictate = engine === 'local' ? ready : keySet(settings, engineProvider);
  return {
    automaticModel: automaticModel(settings, ram),
    modelInUse: inUse,
    modelReady: ready,
    engine,
    readyToDictate,
    engineName: engine === 'local' ? modelName(models, inUse) : engineProvider.displayName,
  };
}

export function sizeText(mb) {
  return mb < 1000 ? `~${mb} MB` : `~${(mb / 1000).toFixed(2)} GB`;
}

// Whole minutes, a colon, two-digit seconds.
export function mss(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function formatCount(n, locale) {
  return Number(n).toLocaleString(locale);
}

// "1 word", "2 words", "1,000 words".
export function countText(n, one, locale, many = `${one}s`) {
  return `${formatCount(n, locale)} ${Number(n) === 1 ? one : many}`;
}

// What goes to the settings file: snippet rows added but never typed into
// stay on the page only.
export function settingsToSave(settings) {
  const replacements = settings.replacements ?? [];
  const typed = replacements.filter((r) => (r.from ?? '') !== '' || (r.to ?? '') !== '');
  if (typed.length === replacements.length) return settings;
  return { ...settings, replacements: typed };
}

// The sidebar status card: what it says and where its button leads.
export function statusCard(platform, permissions, derived, hotkeyShort, verb = 'Hold') {
  if (derived.readyToDictate && permissionsOk(platform, permissions)) {
    return {
      ok: true,
      title: 'Ready to dictate',
      line: `${verb} ${hotkeyShort} · ${derived.engineName}`,
      button: 'Try it',
      go: 'dictation:scratch',
    };
  }
  const setup = { ok: false, title: 'Setup needed', button: 'Finish setup' };
  if (derived.readyToDictate) {
    if (platform === 'linux' && isWayland(permissions)) {
      return { ...setup, line: waylandSetupLine(permissions), go: 'settings' };
    }
    const line =
      platform === 'linux'
        ? 'Parloo needs an X11 session for its hotkey and paste.'
        : 'Grant permissions in Settings.';
    return { ...setup, line, go: 'settings' };
  }
  if (derived.engine === 'local') {
    return { ...setup, line: 'Download a speech model to start.', go: 'models:local' };
  }
  return { ...setup, line: 'Add an API key to start.', go: 'models:cloud' };
}

// The Models tab opened at start-up when dictation cannot work yet, or null.
export function startupModelsTab(derived) {
  if (derived.readyToDictate) return null;
  return derived.engine === 'local' ? 'local' : 'cloud';
}

// Adding to the dictionary from the form. Returns the new list and what
// happened: "empty" (nothing entered), "duplicate" (all already there) or "added".
export function addDictionaryWords(dictionary, wordInput, hintInput, category) {
  const words = String(wordInput)
    .split(',')
    .map((w) => w.trim())
    .filter((w) => w !== '');
  if (words.length === 0) return { status: 'empty', dictionary, added: [] };
  const hint = words.length === 1 ? String(hintInput).trim() : '';
  const seen = new Set(dictionary.map((e) => String(e.word).toLowerCase()));
  const added = [];
  for (const word of words) {
    const key = word.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    added.push({ word, hint, category: category ?? '' });
  }
  if (added.length === 0) return { status: 'duplicate', dictionary, added };
  return { status: 'added', dictionary: [...dictionary, ...added], added };
}

// The languages list: the table, plus the stored value when it is not in it.
export function languageOptions(stored) {
  const value = String(stored ?? '');
  if (LANGUAGES.some(([v]) => v === value)) return LANGUAGES;
  return [...LANGUAGES, [value, value]];
}

export function modelOptionLabel(model, ram) {
  let label = model.name;
  if (model.recommended) label += ` (best for ${ramText(ram)} RAM)`;
  if (!model.downloaded) label += ' · not downloaded';
  return label;
}

// Which cloud provider choosing the cloud engine saves, and whether quietly.
export function cloudChoice(settings) {
  const withKeys = providersWithKeys(settings);
  const current = chosenProvider(settings);
  if (current && keySet(settings, current)) return { id: current.id, quiet: false };
  if (withKeys.length > 0) return { id: withKeys[0].id, quiet: false };
  return { id: PROVIDERS[0].id, quiet: true };
}

export function historyCountText(count, locale) {
  if (count === 0) return 'Nothing stored yet.';
  return `${formatCount(count, locale)} dictation${count === 1 ? '' : 's'} stored on this computer.`;
}

// The Privacy tab's first fact, as markup.
export function audioFactHtml(derived) {
  if (derived.engine === 'local') {
    return '<b>Audio never leaves this computer.</b> Speech is transcribed on-device.';
  }
  return `Audio is sent to <b>${esc(derived.engineName)}</b> to be transcribed. This app keeps no recordings.`;
}

export function textFact(saveHistory) {
  return saveHistory
    ? 'Dictation text is saved on this computer for your history and Insights.'
    : "Only word counts and timings are saved; the text isn't stored.";
}
