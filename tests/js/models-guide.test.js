import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import * as g from '../../assets/guide-logic.js';
import * as m from '../../assets/models-logic.js';
import { derive } from '../../assets/logic.js';

const model = (id, over = {}) => ({ id, name: id, description: '', size_mb: 142, downloaded: false, min_ram_gb: 4, recommended: false, ...over });

describe('Models page', () => {
  test('the 0.5 GB rule of the fit line', () => {
    const base = model('base', { min_ram_gb: 4 });
    assert.equal(m.fitLine(base, 3.4).warn, true);
    assert.equal(m.fitLine(base, 3.4).text, 'Needs 4 GB+ RAM. On this computer it may be slow or fail to load; Base is used if it does.');
    assert.equal(m.fitLine(base, 3.6).warn, false);
    assert.equal(m.fitLine(base, 3.6).text, 'Runs well with 4 GB+ RAM.');
    assert.equal(m.fitLine(base, 0).warn, false);
  });

  const choices = [
    ['previous choice still downloaded', ['tiny', 'small'], 'small', 'tiny', 'small'],
    ['previous choice deleted: the model in use', ['tiny', 'base'], 'small', 'base', 'base'],
    ['model in use absent: the first downloaded', ['tiny', 'small'], '', 'base', 'tiny'],
    ['nothing downloaded', [], 'small', 'base', ''],
  ];
  for (const [name, downloaded, previous, inUse, expected] of choices) {
    test(`test model: ${name}`, () => {
      const models = ['tiny', 'base', 'small'].map((id) => model(id, { downloaded: downloaded.includes(id) }));
      assert.equal(m.testModelChoice(models, previous, inUse), expected);
    });
  }

  test('progress events only for downloads started here, with a total', () => {
    const downloads = new Map([['small', 0]]);
    assert.equal(m.applyProgress(downloads, { id: 'base', downloaded: 10, total: 100 }), false);
    assert.equal(m.applyProgress(downloads, { id: 'small', downloaded: 10, total: 0 }), false);
    assert.equal(downloads.get('small'), 0);
    assert.equal(m.applyProgress(downloads, { id: 'small', downloaded: 25, total: 100 }), true);
    assert.equal(downloads.get('small'), 0.25);
    assert.equal(m.applyProgress(downloads, null), false);
    assert.equal(m.percentText(0.456), 'Downloading… 45%');
    assert.equal(m.percentText(1), 'Downloading… 100%');
  });

  test('card actions, badges and lines', () => {
    const downloads = new Map([['tiny', 0.5]]);
    assert.equal(m.cardAction(model('tiny'), 'base', downloads), 'downloading');
    assert.equal(m.cardAction(model('base', { downloaded: true }), 'base', downloads), 'in-use');
    assert.equal(m.cardAction(model('small', { downloaded: true }), 'base', downloads), 'use');
    // Another download running: this one waits for it.
    assert.equal(m.cardAction(model('small'), 'base', downloads), 'wait');
    assert.equal(m.cardAction(model('small'), 'base', new Map()), 'download');
    assert.deepEqual(m.cardBadges(model('small', { recommended: true }), 'small', 7.6), ['default', 'best for 8 GB RAM']);
    assert.deepEqual(m.cardBadges(model('tiny'), 'base', 7.6), []);
    assert.equal(m.sizeLine(model('x', { size_mb: 547, downloaded: true })), '~547 MB · downloaded');
    assert.equal(m.sizeLine(model('x', { size_mb: 1500 })), '~1.50 GB');
  });

  test('test recording texts', () => {
    assert.equal(m.testTimerText(75, 20), '1:15 / 20:00');
    assert.equal(m.testResultLine({ audio_secs: 4.2, transcribe_ms: 812 }), '0:04 of audio → transcribed in 0.8 s');
  });

  test('the key mask shows the last four characters of the trimmed key', () => {
    assert.equal(m.maskedKey('  sk_live_12345678  '), '••••5678');
    assert.equal(m.maskedKey('abc'), '••••abc');
  });

  test('usage meter', () => {
    const usage = { window_used_secs: 720, window_limit_secs: 1800, period_used_secs: 5400, period_limit_secs: 36000, available: true, available_at: null };
    const meter = m.usageMeter(usage, 'en-US');
    assert.equal(meter.window.text, '12 min / 30 min');
    assert.equal(meter.window.fraction, 0.4);
    assert.equal(meter.period.text, '1.5 h / 10.0 h');
    assert.equal(meter.period.fraction, 0.15);
    assert.equal(meter.note, 'When a limit is reached, on-device Whisper takes over automatically.');
    const over = m.usageMeter({ ...usage, window_used_secs: 1830, available: false, available_at: Date.UTC(2025, 5, 17, 15, 5) }, 'en-US');
    assert.equal(over.window.text, '31 min / 30 min');
    assert.equal(over.window.fraction, 1);
    assert.match(over.note, /^Limit reached: on-device Whisper is used until \w{3},? \d{1,2}:05\s?[AP]M\.$/);
  });
});

describe('first-run guide', () => {
  test('steps skip the nice-job step without a measurement', () => {
    assert.equal(g.nextStep('welcome', null), 'permissions');
    assert.equal(g.nextStep('practice', null), 'savings');
    assert.equal(g.nextStep('practice', 120), 'nicejob');
    assert.equal(g.nextStep('savings', 120), 'savings');
    assert.equal(g.previousStep('savings', null), 'practice');
    assert.equal(g.previousStep('savings', 120), 'nicejob');
    assert.equal(g.previousStep('welcome', null), 'welcome');
    assert.deepEqual(g.crumbStates('welcome'), ['', '', '', '']);
    assert.deepEqual(g.crumbStates('shortcut'), ['done', 'current', '', '']);
    assert.deepEqual(g.crumbStates('nicejob'), ['done', 'done', 'current', '']);
    assert.deepEqual(g.STEPS.map((s) => s.progress), [0, 22, 48, 70, 80, 94]);
  });

  const measurements = [
    ['1.2 s is too short', { audio_secs: 1.2, words: 5 }, null],
    ['two words are too few', { audio_secs: 3, words: 2 }, null],
    ['1.5 s and 3 words are enough', { audio_secs: 1.5, words: 3 }, 120],
    ['missing fields', {}, null],
  ];
  for (const [name, record, speed] of measurements) {
    test(`measurement: ${name}`, () => assert.equal(g.measuredSpeed(record), speed));
  }

  const jobs = [
    [120, '3', 92, (40 / 120) * 92],
    [30, '0.8', 69, 92],
    [400, '10', 92, 22],
    [100, '2.5', 92, 36.8],
    [60.4, '1.5', 92, (40 / 60) * 92],
  ];
  for (const [speed, factor, voice, typing] of jobs) {
    test(`nice job at ${speed} words/min`, () => {
      const j = g.niceJob(speed);
      assert.equal(j.factor, factor);
      assert.ok(Math.abs(j.voiceWidth - voice) < 1e-9, `voice ${j.voiceWidth}`);
      assert.ok(Math.abs(j.typingWidth - typing) < 1e-9, `typing ${j.typingWidth}`);
    });
  }

  const estimates = [
    [120, 4, 19, 'Based on your 120 words/min against typing at 40.'],
    [30, 4, 19, 'Based on speaking at a typical 130 words/min against typing at 40.'],
    [null, 4, 19, 'Based on speaking at a typical 130 words/min against typing at 40.'],
    [40, 10, 48, 'Based on speaking at a typical 130 words/min against typing at 40.'],
    [41, 1, 1, 'Based on your 41 words/min against typing at 40.'],
  ];
  for (const [speed, hours, figure, basis] of estimates) {
    test(`savings at ${speed} words/min, ${hours} h a day`, () => {
      assert.deepEqual(g.savings(speed, hours), { hours: figure, basis });
    });
  }

  test('labels', () => {
    assert.equal(g.hoursLabel(1), '1 hour');
    assert.equal(g.hoursLabel(4), '4 hours');
    assert.equal(g.voiceLabel('Priya'), "Priya's voice");
    assert.equal(g.voiceLabel(''), 'Your voice');
  });
});

describe('models advice', () => {
  const models = [
    { id: 'base', name: 'Whisper Base' },
    { id: 'small', name: 'Whisper Small' },
  ];
  test('the automatic choice is described as it is now', () => {
    const cases = [
      [{ engine: 'sarvam', engineName: 'Sarvam Saaras v4', modelInUse: 'small', modelReady: false },
        'Automatic is on: dictation goes to Sarvam Saaras v4. Download Whisper Small to dictate without the cloud.'],
      [{ engine: 'sarvam', engineName: 'Sarvam Saaras v4', modelInUse: 'base', modelReady: true },
        'Automatic is on: dictation goes to Sarvam Saaras v4, and Whisper Base is used when the cloud is not available.'],
      [{ engine: 'local', engineName: 'Whisper Small', modelInUse: 'small', modelReady: true }, 'Automatic is on: Whisper Small is used.'],
      [{ engine: 'local', engineName: 'Whisper Base', modelInUse: 'base', modelReady: false },
        'Automatic is on: Whisper Base will be used once it is downloaded.'],
    ];
    for (const [derived, text] of cases) assert.equal(m.automaticAdviceHtml(derived, models), text);
  });
});

describe('Practice engine offer', () => {
  const fresh = { stt_provider: 'sarvam', sarvam_api_key: '', local_model: 'auto' };
  const models = (downloaded = []) => ['tiny', 'base', 'small'].map((id) => model(id, { downloaded: downloaded.includes(id) }));
  const offer = (settings, list, downloads = new Map()) =>
    g.practiceEngine(derive({ settings, models: list, ram: 24 }), list, downloads);

  // [name, settings, downloaded, downloads, expected action or null, model]
  const rows = [
    ['fresh install: the model the dictation would use', fresh, [], [], 'download', 'base'],
    ['that model downloaded: nothing to offer', fresh, ['base'], [], null, null],
    ['a cloud key: nothing to offer', { ...fresh, sarvam_api_key: 'sk' }, [], [], null, null],
    ['downloading it: its progress', fresh, [], [['base', 0.4]], 'downloading', 'base'],
    ['another model downloading: wait', fresh, [], [['small', 0.1]], 'wait', 'base'],
    ['on-device chosen with a model picked', { ...fresh, stt_provider: 'local', local_model: 'small' }, ['base'], [], 'download', 'small'],
  ];
  for (const [name, settings, downloaded, downloads, action, id] of rows) {
    test(name, () => {
      const got = offer(settings, models(downloaded), new Map(downloads));
      if (action === null) return assert.equal(got, null);
      assert.equal(got.action, action);
      assert.equal(got.model.id, id);
      if (action === 'downloading') assert.equal(got.fraction, 0.4);
    });
  }

  test('a picked model missing from the catalogue offers no download', () => {
    const got = offer({ ...fresh, stt_provider: 'local', local_model: 'gone' }, models());
    assert.deepEqual(got, { model: null, action: 'none', fraction: 0 });
  });
});
