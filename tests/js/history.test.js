// Local-time rules are checked in a zone with daylight saving.
process.env.TZ = 'America/New_York';

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

const h = await import('../../assets/history-logic.js');

const at = (y, mo, d, hh = 12, mi = 0) => new Date(y, mo - 1, d, hh, mi).getTime();
const rec = (ms, over = {}) => ({
  at: ms, words: 10, audio_secs: 5, latency_ms: 400, app: 'Notes', provider: 'local',
  polished: false, dictionary_fixes: 0, text: 'hello', ...over,
});

describe('number formats', () => {
  const compact = [[0, '0'], [9999, '9,999'], [10000, '10K'], [12500, '12.5K'], [99999, '100K'], [1000000, '1M'], [1250000, '1.3M']];
  for (const [n, text] of compact) test(`compact ${n}`, () => assert.equal(h.compactNumber(n, 'en-US'), text));

  const durations = [[0, '0s'], [0.75, '45s'], [12, '12m'], [60, '1h 0m'], [125, '2h 5m'], [12.4, '12m']];
  for (const [m, text] of durations) test(`duration ${m}`, () => assert.equal(h.durationText(m), text));
});

describe('streaks', () => {
  const now = at(2025, 6, 18, 15);
  const cases = [
    ['no records', [], 0, 0],
    ['today and the two days before', [at(2025, 6, 16), at(2025, 6, 17), at(2025, 6, 18)], 3, 3],
    ['newest yesterday counts back from yesterday', [at(2025, 6, 16), at(2025, 6, 17)], 2, 2],
    ['newest two days ago gives 0', [at(2025, 6, 15), at(2025, 6, 16)], 0, 2],
    ['23:59 and 00:01 are two days', [at(2025, 6, 17, 23, 59), at(2025, 6, 18, 0, 1)], 2, 2],
    ['several records a day count once', [at(2025, 6, 18, 9), at(2025, 6, 18, 10), at(2025, 6, 18, 11)], 1, 1],
    ['a gap restarts the run', [at(2025, 6, 1), at(2025, 6, 2), at(2025, 6, 3), at(2025, 6, 5), at(2025, 6, 18)], 1, 3],
  ];
  for (const [name, times, current, longest] of cases) {
    test(name, () => {
      const history = times.map((t) => rec(t));
      assert.equal(h.streak(history, now), current);
      assert.equal(h.longestStreak(history), longest);
    });
  }

  test('a daylight-saving change does not break a streak', () => {
    // 2025-03-09 has 23 hours here.
    const history = [at(2025, 3, 8, 23, 30), at(2025, 3, 9, 0, 30), at(2025, 3, 10, 8)].map((t) => rec(t));
    assert.equal(h.streak(history, at(2025, 3, 10, 20)), 3);
    assert.equal(h.longestStreak(history), 3);
    const autumn = [at(2025, 11, 1), at(2025, 11, 2), at(2025, 11, 3)].map((t) => rec(t));
    assert.equal(h.streak(autumn, at(2025, 11, 3, 23)), 3);
    assert.equal(h.longestStreak(autumn), 3);
  });
});

describe('heat map', () => {
  test('20 weeks of Sunday-to-Saturday columns ending with this week', () => {
    const now = at(2025, 6, 18, 15); // a Wednesday
    const map = h.heatMap([rec(at(2025, 6, 18))], now, 'en-US');
    assert.equal(map.columns.length, 20);
    assert.ok(map.columns.every((c) => c.length === 7));
    const start = new Date(map.start);
    assert.equal(start.getDay(), 0);
    assert.deepEqual([start.getFullYear(), start.getMonth() + 1, start.getDate()], [2025, 2, 2]);
    const last = map.columns[19];
    assert.equal(last[3].level, 4);
    assert.equal(last[3].tip, 'Wed, Jun 18 · 10 words');
    assert.ok(last[4].future && last[5].future && last[6].future);
    assert.ok(!last[2].future);
    assert.equal(last[2].level, 0);
  });

  test('levels are quarters of the busiest day', () => {
    assert.equal(h.heatLevel(0, 100), 0);
    assert.equal(h.heatLevel(100, 100), 4);
    assert.equal(h.heatLevel(25, 100), 1);
    assert.equal(h.heatLevel(26, 100), 2);
    assert.equal(h.heatLevel(1, 100), 1);
    const now = at(2025, 6, 18, 15);
    const history = [rec(at(2025, 6, 16), { words: 100 }), rec(at(2025, 6, 17), { words: 25 }), rec(at(2025, 6, 18), { words: 26 })];
    const week = h.heatMap(history, now, 'en-US').columns[19];
    assert.deepEqual([week[1].level, week[2].level, week[3].level], [4, 1, 2]);
  });

  test('month labels keep three columns apart', () => {
    // The first column's Sunday is 23 February: March would come one column later.
    const map = h.heatMap([], at(2025, 7, 9, 10), 'en-US');
    assert.deepEqual(
      map.months.map((m) => [m.column, m.label]),
      [[0, 'Feb'], [6, 'Apr'], [10, 'May'], [14, 'Jun'], [19, 'Jul']],
    );
    assert.equal(map.months[1].left, 6 / 20);
    assert.equal(map.max, 1);
  });
});

describe('history list', () => {
  const history = [
    rec(at(2025, 6, 1), { text: 'Ship the release notes', app: 'Mail' }),
    rec(at(2025, 6, 2), { text: '', app: 'Slack' }),
    rec(at(2025, 6, 3), { text: 'slack is down again', app: 'Notes' }),
  ];

  test('search matches text or app, newest first', () => {
    assert.deepEqual(h.matchHistory(history, '  SLACK ').map((r) => r.at), [history[2].at, history[1].at]);
    assert.deepEqual(h.matchHistory(history, '').map((r) => r.at), [history[2].at, history[1].at, history[0].at]);
    assert.deepEqual(h.matchHistory(history, 'nothing'), []);
    // The lower-cased index is made once per history and follows a change.
    assert.equal(h.searchIndex(history), h.searchIndex(history));
    const more = [...history, rec(9, { text: 'Ünïcode TEXT', app: 'Zed' })];
    assert.deepEqual(h.matchHistory(more, 'ünï').map((r) => r.at), [9]);
    assert.deepEqual(h.matchHistory(more, 'zed').map((r) => r.at), [9]);
    more.push(rec(10, { text: 'pushed later' }));
    assert.deepEqual(h.matchHistory(more, 'PUSHED').map((r) => r.at), [10]);
  });

  const pagers = [
    [2, 7, [1, 2, 3, 4, '…', 7]],
    [0, 7, [1, 2, '…', 7]],
    [6, 7, [1, '…', 6, 7]],
    [3, 7, [1, '…', 3, 4, 5, '…', 7]],
    [0, 2, [1, 2]],
    [1, 3, [1, 2, 3]],
    [0, 1, [1]],
  ];
  for (const [current, pages, items] of pagers) {
    test(`pager page ${current + 1} of ${pages}`, () => assert.deepEqual(h.pagerItems(current, pages), items));
  }

  test('ranges and clamping', () => {
    assert.equal(h.rangeText(2, 137, 'en-US'), '41–60 of 137');
    assert.equal(h.rangeText(6, 137, 'en-US'), '121–137 of 137');
    assert.equal(h.rangeText(249, 5000, 'en-US'), '4,981–5,000 of 5,000');
    assert.equal(h.pageCount(137), 7);
    assert.equal(h.clampPage(9, 137), 6);
    assert.equal(h.clampPage(-1, 137), 0);
    assert.equal(h.clampPage(3, 0), 0);
  });

  test('day headings and times', () => {
    const now = at(2025, 6, 18, 15);
    assert.equal(h.dayHeading(at(2025, 6, 18, 0, 1), now, 'en-US'), 'Today');
    assert.equal(h.dayHeading(at(2025, 6, 17, 23, 59), now, 'en-US'), 'Yesterday');
    assert.equal(h.dayHeading(at(2025, 6, 16), now, 'en-US'), 'Monday, Jun 16');
    assert.equal(h.timeText(at(2025, 6, 18, 15, 5), 'en-US'), '3:05pm');
    assert.equal(h.timeText(at(2025, 6, 18, 9, 30), 'en-US'), '9:30am');
    const groups = h.groupByDay([rec(at(2025, 6, 18, 10)), rec(at(2025, 6, 18, 9)), rec(at(2025, 6, 16))], now, 'en-US');
    assert.deepEqual(groups.map((g) => [g.heading, g.records.length]), [['Today', 2], ['Monday, Jun 16', 1]]);
  });

  test('meta line and delete message', () => {
    assert.equal(h.metaLine(rec(0, { app: 'Mail', words: 12, latency_ms: 420 })), 'Mail · 12 words · 420 ms');
    assert.equal(h.metaLine(rec(0, { app: '', words: 1, latency_ms: 0, polished: true })), '1 word · polished');
    assert.equal(h.metaLine(rec(0, { app: 'Mail', words: 3, latency_ms: undefined })), 'Mail · 3 words');
    assert.equal(h.metaLine(rec(0, { app: 'Mail', words: 3, latency_ms: 1 })), 'Mail · 3 words · 1 ms');
    assert.equal(h.metaLine(rec(0, { app: 'Notes', words: 0, latency_ms: 5 })), 'Notes · 0 words · 5 ms');
    assert.deepEqual([0, 1, 2, 12500].map((n) => h.wordsText(n, 'en-US')), ['0 words', '1 word', '2 words', '12.5K words']);
    const eighty = 'x'.repeat(80);
    assert.equal(h.deleteMessage(eighty), `“${eighty}” will be removed from your history and Insights.`);
    assert.equal(h.deleteMessage(eighty + 'y'), `“${eighty}…” will be removed from your history and Insights.`);
    assert.equal(h.deleteMessage(''), 'This dictation will be removed from your history and Insights.');
    assert.equal(h.greetingName('  '), 'there');
  });
});

describe('Insights', () => {
  test('totals, words per minute and time saved', () => {
    const history = [rec(0, { words: 100, audio_secs: 30 }), rec(1, { words: 50, audio_secs: 30 })];
    const t = h.totals(history);
    assert.deepEqual(t, { words: 150, minutes: 1, wpm: 150 });
    assert.equal(h.timeSavedMinutes(t), 150 / 40 - 1);
    assert.deepEqual(h.totals([]), { words: 0, minutes: 0, wpm: 0 });
    assert.equal(h.timeSavedMinutes({ words: 10, minutes: 5 }), 0);
  });

  test('gauge fill, end point and label', () => {
    const full = h.gauge(250);
    assert.equal(full.fill, 1);
    assert.equal(full.label, '6.3×');
    assert.equal(full.name, '6.3 times typing speed');
    assert.equal(full.tip, '250 wpm, 6.3× typing at 40 wpm');
    assert.ok(Math.abs(full.end.x - 160) < 1e-9 && Math.abs(full.end.y - 86) < 1e-9);
    const half = h.gauge(100);
    assert.equal(half.fill, 0.5);
    assert.ok(Math.abs(half.end.x - 90) < 1e-9 && Math.abs(half.end.y - 16) < 1e-9);
    assert.equal(h.gauge(0).fill, 0);
    assert.equal(h.gauge(0).label, '0.0×');
  });

  test('fixes, today and apps', () => {
    const now = at(2025, 6, 18, 15);
    const history = [
      rec(at(2025, 6, 18, 9), { app: 'Mail', words: 60, dictionary_fixes: 1 }),
      rec(at(2025, 6, 17), { app: '', words: 30 }),
      { ...rec(at(2025, 6, 18, 10), { app: 'Mail', words: 10 }), dictionary_fixes: undefined },
    ];
    assert.equal(h.fixes(history), 1);
    assert.equal(h.fixesLine(1, 'en-US'), '1 dictionary fix');
    assert.equal(h.fixesLine(0, 'en-US'), '0 dictionary fixes');
    assert.equal(h.todayWords(history, now), 70);
    const apps = h.topApps(history);
    assert.equal(apps.distinct, 2);
    assert.deepEqual(apps.rows, [
      { name: 'Mail', words: 70, bar: 1, percent: 70 },
      { name: 'Unknown app', words: 30, bar: 30 / 70, percent: 30 },
    ]);
    const many = Array.from({ length: 9 }, (_, i) => rec(i, { app: `App ${i}`, words: i + 1 }));
    assert.equal(h.topApps(many).rows.length, 6);
    assert.equal(h.topApps(many).rows[0].name, 'App 8');
    assert.equal(h.daysText(1), '1 day');
    assert.equal(h.daysText(0), '0 days');
  });
});

describe('kept dictations', () => {
  const cases = [
    [{ app: 'Notes', audio_secs: 3.25 }, 'Notes · 3.3 s of audio'],
    [{ app: '', audio_secs: 42.4 }, '42 s of audio'],
    [{ app: 'Mail', audio_secs: 0 }, 'Mail'],
    [{ app: '', audio_secs: null }, ''],
  ];
  for (const [kept, line] of cases) test(`meta ${JSON.stringify(kept)}`, () => assert.equal(h.keptMetaLine(kept), line));
});
