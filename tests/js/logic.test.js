import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  LANGUAGES,
  addDictionaryWords,
  audioFactHtml,
  countText,
  settingsToSave,
  cloudChoice,
  currentHotkey,
  defaultHotkey,
  derive,
  esc,
  historyCountText,
  hotkeyRows,
  languageOptions,
  modelOptionLabel,
  mss,
  permissionKinds,
  sizeText,
  startupModelsTab,
  statusCard,
  textFact,
} from '../../assets/logic.js';

const catalogue = (downloaded = []) =>
  [
    ['tiny', 'Whisper Tiny', 75, 2],
    ['base', 'Whisper Base', 142, 4],
    ['small', 'Whisper Small', 466, 8],
    ['large-v3-turbo-q5_0', 'Whisper Large v3 Turbo (compact)', 547, 16],
  ].map(([id, name, size_mb, min_ram_gb]) => ({
    id,
    name,
    description: '',
    size_mb,
    downloaded: downloaded.includes(id),
    min_ram_gb,
    recommended: id === 'small',
  }));

const settings = (over = {}) => ({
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
  onboarded: true,
  ...over,
});

const available = { available: true };
const limited = { available: false };

describe('derived values', () => {
  const cases = [
    // name, settings, downloaded, ram, usage, expected engine, model in use, ready, engine name
    ['local choice, model missing', { stt_provider: 'local' }, [], 8, null, 'local', 'base', false, 'Whisper Base'],
    ['local choice, base present', { stt_provider: 'local' }, ['base'], 8, null, 'local', 'base', true, 'Whisper Base'],
    ['cloud with key', { sarvam_api_key: 'k' }, [], 8, available, 'sarvam', 'small', true, 'Sarvam Saaras v4'],
    ['cloud with key, no usage yet', { sarvam_api_key: 'k' }, [], 8, null, 'sarvam', 'small', true, 'Sarvam Saaras v4'],
    ['cloud with key over its limit', { sarvam_api_key: 'k' }, ['small'], 8, limited, 'local', 'small', true, 'Whisper Small'],
    ['cloud over its limit, small absent, base present', { sarvam_api_key: 'k' }, ['base'], 8, limited, 'local', 'base', true, 'Whisper Base'],
    ['cloud without key, model ready', {}, ['base'], 8, null, 'local', 'base', true, 'Whisper Base'],
    ['cloud without key, nothing downloaded', {}, [], 8, null, 'sarvam', 'base', false, 'Sarvam Saaras v4'],
    ['blank key counts as none', { sarvam_api_key: '   ' }, [], 8, null, 'sarvam', 'base', false, 'Sarvam Saaras v4'],
    ['key on a 7.4 GB machine chooses base', { sarvam_api_key: 'k', stt_provider: 'local' }, [], 7.4, null, 'local', 'base', false, 'Whisper Base'],
    ['picked model kept as is', { stt_provider: 'local', local_model: 'tiny' }, ['base'], 8, null, 'local', 'tiny', false, 'Whisper Tiny'],
    ['unknown picked model', { stt_provider: 'local', local_model: 'mystery' }, [], 8, null, 'local', 'mystery', false, 'On-device Whisper'],
  ];
  for (const [name, over, downloaded, ram, usage, engine, inUse, ready, engineName] of cases) {
    test(name, () => {
      const d = derive({ settings: settings(over), models: catalogue(downloaded), ram, usage });
      assert.equal(d.engine, engine);
      assert.equal(d.modelInUse, inUse);
      assert.equal(d.readyToDictate, ready);
      assert.equal(d.engineName, engineName);
    });
  }

  test('automatic model needs the key and 7.5 GB', () => {
    const models = catalogue();
    assert.equal(derive({ settings: settings({ sarvam_api_key: 'k' }), models, ram: 7.5 }).automaticModel, 'small');
    assert.equal(derive({ settings: settings({ sarvam_api_key: 'k' }), models, ram: 7.49 }).automaticModel, 'base');
    assert.equal(derive({ settings: settings(), models, ram: 64 }).automaticModel, 'base');
  });

  test('start-up opens the Models tab of the engine that is not ready', () => {
    assert.equal(startupModelsTab(derive({ settings: settings({ stt_provider: 'local' }), models: catalogue() })), 'local');
    assert.equal(startupModelsTab(derive({ settings: settings(), models: catalogue() })), 'cloud');
    assert.equal(startupModelsTab(derive({ settings: settings({ sarvam_api_key: 'k' }), models: catalogue() })), null);
  });
});

describe('status card', () => {
  const granted = { accessibility: true, input_monitoring: true };
  const denied = { accessibility: false, input_monitoring: true };
  const ready = derive({ settings: settings({ sarvam_api_key: 'k' }), models: catalogue(), ram: 8, usage: available });
  const localMissing = derive({ settings: settings({ stt_provider: 'local' }), models: catalogue() });
  const noKey = derive({ settings: settings(), models: catalogue() });
  const cases = [
    ['ready', 'linux', granted, ready, true, 'Ready to dictate', 'Hold Right Ctrl · Sarvam Saaras v4', 'Try it', 'dictation:scratch'],
    ['Linux without X11 permissions', 'linux', denied, ready, false, 'Setup needed', 'Parloo needs an X11 session for its hotkey and paste.', 'Finish setup', 'settings'],
    ['macOS without permissions', 'macos', denied, ready, false, 'Setup needed', 'Grant permissions in Settings.', 'Finish setup', 'settings'],
    ['Windows needs no permissions', 'windows', denied, ready, true, 'Ready to dictate', 'Hold Right Ctrl · Sarvam Saaras v4', 'Try it', 'dictation:scratch'],
    ['local model missing', 'linux', granted, localMissing, false, 'Setup needed', 'Download a speech model to start.', 'Finish setup', 'models:local'],
    ['engine before permissions', 'linux', denied, localMissing, false, 'Setup needed', 'Download a speech model to start.', 'Finish setup', 'models:local'],
    ['cloud without key', 'linux', granted, noKey, false, 'Setup needed', 'Add an API key to start.', 'Finish setup', 'models:cloud'],
    ['Wayland before the first bind', 'linux', { accessibility: true, input_monitoring: false, session: 'wayland' }, ready, false, 'Setup needed', 'Bind the key in your compositor.', 'Finish setup', 'settings'],
    ['Wayland without paste protocols', 'linux', { accessibility: false, input_monitoring: true, session: 'wayland' }, ready, false, 'Setup needed', 'Your compositor cannot take pasted text (no virtual keyboard or data control).', 'Finish setup', 'settings'],
    ['Wayland with both', 'linux', { ...granted, session: 'wayland' }, ready, true, 'Ready to dictate', 'Hold Right Ctrl · Sarvam Saaras v4', 'Try it', 'dictation:scratch'],
    ['Wayland engine first', 'linux', { session: 'wayland' }, noKey, false, 'Setup needed', 'Add an API key to start.', 'Finish setup', 'models:cloud'],
  ];
  for (const [name, platform, permissions, d, ok, title, line, button, go] of cases) {
    test(name, () => {
      assert.deepEqual(statusCard(platform, permissions, d, 'Right Ctrl'), { ok, title, line, button, go });
    });
  }
});

describe('hotkeys', () => {
  test('Linux rows in order, with the stored "fn" falling back to the first', () => {
    assert.deepEqual(hotkeyRows('linux').map((r) => r.id), ['right_control', 'right_option', 'right_command']);
    assert.deepEqual(currentHotkey('linux', 'fn'), {
      id: 'right_control', label: 'Right Ctrl', short: 'Right Ctrl', symbol: 'Ctrl', name: 'right ctrl',
    });
    assert.deepEqual(currentHotkey('linux', 'right_command'), {
      id: 'right_command', label: 'Right Super', short: 'Right Super', symbol: '❖', name: 'super',
    });
    assert.equal(currentHotkey('linux', 'right_option').label, 'Right Alt');
  });

  test('unknown platforms use the macOS rows', () => {
    assert.equal(currentHotkey('plan9', 'fn').label, 'Fn (🌐)');
    assert.equal(currentHotkey('macos', 'right_option').short, 'Right ⌥');
    assert.equal(currentHotkey('windows', 'right_command').short, 'Right Win');
  });

  test('the default key and the permissions shown depend on the platform', () => {
    assert.equal(defaultHotkey('macos'), 'fn');
    assert.equal(defaultHotkey('linux'), 'right_control');
    assert.deepEqual(permissionKinds('linux'), ['microphone']);
    assert.deepEqual(permissionKinds('macos'), ['microphone', 'accessibility', 'input_monitoring']);
  });
});

describe('dictionary add rule', () => {
  const existing = [{ word: 'ALPHA', hint: '', category: '' }];
  test('case-insensitive duplicates are dropped and the hint needs exactly one word', () => {
    const r = addDictionaryWords(existing, 'Alpha, beta, alpha', 'bay ta', 'Jargon');
    assert.equal(r.status, 'added');
    assert.deepEqual(r.added, [{ word: 'beta', hint: '', category: 'Jargon' }]);
    assert.deepEqual(r.dictionary, [...existing, { word: 'beta', hint: '', category: 'Jargon' }]);
  });
  const cases = [
    ['one word keeps its trimmed hint', '  Kubernetes ', '  cooper netties ', 'added', [{ word: 'Kubernetes', hint: 'cooper netties', category: '' }]],
    ['empty parts are dropped', ' , gamma,, ,delta ', 'x', 'added', [{ word: 'gamma', hint: '', category: '' }, { word: 'delta', hint: '', category: '' }]],
    ['one word among empty parts still takes the hint', ',gamma,', 'gam', 'added', [{ word: 'gamma', hint: 'gam', category: '' }]],
    ['repeats within the input are added once', 'beta, Beta', '', 'added', [{ word: 'beta', hint: '', category: '' }]],
    ['nothing entered', ' ,  , ', 'hint', 'empty', []],
    ['everything already there', 'alpha, Alpha', '', 'duplicate', []],
  ];
  for (const [name, input, hint, status, added] of cases) {
    test(name, () => {
      const r = addDictionaryWords(existing, input, hint, '');
      assert.equal(r.status, status);
      assert.deepEqual(r.added, added);
      if (status !== 'added') assert.equal(r.dictionary, existing);
    });
  }
});

describe('texts', () => {
  test('HTML escaping of the five characters', () => {
    assert.equal(esc(`<a href="x">Tom & Jerry's</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
    assert.equal(esc(null), '');
    assert.equal(esc(42), '42');
  });

  const sizes = [[75, '~75 MB'], [547, '~547 MB'], [999, '~999 MB'], [1000, '~1.00 GB'], [1500, '~1.50 GB'], [1547, '~1.55 GB']];
  for (const [mb, text] of sizes) test(`size ${mb}`, () => assert.equal(sizeText(mb), text));

  const times = [[0, '0:00'], [7, '0:07'], [59.9, '0:59'], [65, '1:05'], [1200, '20:00'], [3600, '60:00'], [-3, '0:00']];
  for (const [secs, text] of times) test(`m:ss ${secs}`, () => assert.equal(mss(secs), text));

  test('a stored language outside the table becomes one extra entry', () => {
    assert.equal(languageOptions('').length, 24);
    assert.equal(languageOptions('hi'), LANGUAGES);
    const extra = languageOptions('en-IN');
    assert.equal(extra.length, 25);
    assert.deepEqual(extra.at(-1), ['en-IN', 'en-IN']);
    assert.deepEqual(LANGUAGES.slice(0, 3), [['', 'Auto-detect'], ['en', 'English'], ['hi', 'Hindi']]);
    assert.deepEqual(LANGUAGES.slice(12, 14), [['ur', 'Urdu'], ['es', 'Spanish']]);
  });

  test('model list labels', () => {
    const [tiny, , small] = catalogue(['tiny']);
    assert.equal(modelOptionLabel(tiny, 7.6), 'Whisper Tiny');
    assert.equal(modelOptionLabel(small, 7.6), 'Whisper Small (best for 8 GB RAM) · not downloaded');
  });

  test('history count', () => {
    assert.equal(historyCountText(0, 'en-US'), 'Nothing stored yet.');
    assert.equal(historyCountText(1, 'en-US'), '1 dictation stored on this computer.');
    assert.equal(historyCountText(5000, 'en-US'), '5,000 dictations stored on this computer.');
  });

  test('privacy facts', () => {
    assert.equal(audioFactHtml({ engine: 'local' }), '<b>Audio never leaves this computer.</b> Speech is transcribed on-device.');
    assert.equal(
      audioFactHtml({ engine: 'sarvam', engineName: 'Sarvam <v4>' }),
      'Audio is sent to <b>Sarvam &lt;v4&gt;</b> to be transcribed. This app keeps no recordings.',
    );
    assert.equal(textFact(false), "Only word counts and timings are saved; the text isn't stored.");
  });
});

describe('choosing the cloud engine', () => {
  test('keeps a provider with a key, else saves "sarvam" quietly', () => {
    assert.deepEqual(cloudChoice(settings({ stt_provider: 'local', sarvam_api_key: 'k' })), { id: 'sarvam', quiet: false });
    assert.deepEqual(cloudChoice(settings({ stt_provider: 'local' })), { id: 'sarvam', quiet: true });
    assert.deepEqual(cloudChoice(settings({ sarvam_api_key: 'k' })), { id: 'sarvam', quiet: false });
  });
});

describe('counts and saved settings', () => {
  test('a count names one thing in the singular', () => {
    const cases = [[0, '0 words'], [1, '1 word'], [2, '2 words'], [1000, '1,000 words']];
    for (const [n, text] of cases) assert.equal(countText(n, 'word', 'en-US'), text);
    assert.equal(countText(1, 'fix', 'en-US', 'fixes'), '1 fix');
    assert.equal(countText(3, 'fix', 'en-US', 'fixes'), '3 fixes');
  });

  test('snippet rows never typed into stay out of the file', () => {
    const typed = { from: 'my email', to: 'a@b.c' };
    const cases = [
      [[], []],
      [[typed], [typed]],
      [[typed, { from: '', to: '' }], [typed]],
      [[{ from: '', to: '' }, { from: '', to: 'x' }, { from: 'y', to: '' }], [{ from: '', to: 'x' }, { from: 'y', to: '' }]],
    ];
    for (const [rows, saved] of cases) {
      const settings = { hotkey: 'right_control', replacements: rows };
      const out = settingsToSave(settings);
      assert.deepEqual(out.replacements, saved);
      assert.equal(out.hotkey, 'right_control');
      // The page keeps its rows.
      assert.equal(settings.replacements, rows);
    }
  });
});
