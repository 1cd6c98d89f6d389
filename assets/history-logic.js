// Pure logic of the Dictation and Insights pages: totals, streaks, the heat
// map, the pager and the texts. Times are local; "now" is passed in.
import { TYPING_WPM, countText, formatCount } from './logic.js';

export const PAGE_SIZE = 20;
export const TOP_APPS = 6;
export const HEAT_WEEKS = 20;
const DAY_MS = 86400000;

// n ≥ 1,000,000: "1.2M"; n ≥ 10,000: "12.5K"; below, the locale's grouping.
export function compactNumber(n, locale) {
  const short = (x) => x.toFixed(1).replace(/\.0$/, '');
  if (n >= 1e6) return `${short(n / 1e6)}M`;
  if (n >= 1e4) return `${short(n / 1e3)}K`;
  return formatCount(n, locale);
}

// A number of minutes as "45s", "12m" or "2h 5m".
export function durationText(minutes) {
  if (minutes < 1) return `${Math.round(minutes * 60)}s`;
  const h = Math.floor(minutes / 60);
  const m = Math.round(minutes % 60);
  return h !== 0 ? `${h}h ${m}m` : `${m}m`;
}

export function localMidnight(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// The local midnight n days after the one of `ms` (calendar days, so a
// daylight-saving change does not shift it).
export function addDays(ms, n) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n).getTime();
}

export function dayKey(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

export function totals(history) {
  let words = 0;
  let secs = 0;
  for (const r of history) {
    words += Number(r.words) || 0;
    secs += Number(r.audio_secs) || 0;
  }
  const minutes = secs / 60;
  return { words, minutes, wpm: minutes > 0 ? Math.round(words / minutes) : 0 };
}

export function wordsByDay(history) {
  const days = new Map();
  for (const r of history) {
    const key = dayKey(r.at);
    days.set(key, (days.get(key) ?? 0) + (Number(r.words) || 0));
  }
  return days;
}

// Consecutive days with a record, counting back from today, or from
// yesterday when today has none yet.
export function streak(history, now) {
  const days = new Set(history.map((r) => dayKey(r.at)));
  let day = localMidnight(now);
  if (!days.has(dayKey(day))) day = addDays(day, -1);
  let count = 0;
  while (days.has(dayKey(day))) {
    count++;
    day = addDays(day, -1);
  }
  return count;
}

export function longestStreak(history) {
  const midnights = [...new Set(history.map((r) => localMidnight(r.at)))].sort((a, b) => a - b);
  let best = 0;
  let run = 0;
  let previous = null;
  for (const m of midnights) {
    run = previous !== null && Math.round((m - previous) / DAY_MS) === 1 ? run + 1 : 1;
    best = Math.max(best, run);
    previous = m;
  }
  return best;
}

export function heatLevel(words, max) {
  if (!words) return 0;
  return Math.min(4, Math.ceil((words / max) * 4));
}

// The 20-week map: columns of Sunday-to-Saturday cells ending with this week.
export function heatMap(history, now, locale) {
  const byDay = wordsByDay(history);
  const max = Math.max(1, ...byDay.values());
  // One formatter each for the 140 cells (making one per call is slow).
  const cellDate = new Intl.DateTimeFormat(locale, { weekday: 'short', month: 'short', day: 'numeric' });
  const monthName = new Intl.DateTimeFormat(locale, { month: 'short' });
  const today = localMidnight(now);
  const start = addDays(today, -(new Date(today).getDay() + 133));
  const columns = [];
  const months = [];
  let previousMonth = null;
  let lastLabel = null;
  for (let c = 0; c < HEAT_WEEKS; c++) {
    const sunday = addDays(start, 7 * c);
    const month = new Date(sunday).getMonth();
    if (month !== previousMonth && (lastLabel === null || c - lastLabel >= 3)) {
      months.push({
        column: c,
        left: c / HEAT_WEEKS,
        label: monthName.format(sunday),
      });
      lastLabel = c;
    }
    previousMonth = month;
    const cells = [];
    for (let r = 0; r < 7; r++) {
      const day = addDays(start, 7 * c + r);
      if (day > today) {
        cells.push({ day, future: true });
        continue;
      }
      const words = byDay.get(dayKey(day)) ?? 0;
      const date = cellDate.format(day);
      cells.push({ day, words, level: heatLevel(words, max), tip: `${date} · ${countText(words, 'word')}` });
    }
    columns.push(cells);
  }
  return { start, max, columns, months };
}

export const HEAT_ROW_LABELS = ['Sun', '', 'Tue', '', 'Thu', '', 'Sat'];

// ---- history list

// Each record's text and app, lower-cased once per loaded history rather
// than on every keystroke. A history is replaced, never changed in place, on
// a reload; the length check covers an in-place change all the same.
const searchIndexes = new WeakMap();
export function searchIndex(history) {
  let index = searchIndexes.get(history);
  if (!index || index.length !== history.length) {
    index = history.map((r) => ({ text: String(r.text ?? '').toLowerCase(), app: String(r.app ?? '').toLowerCase() }));
    searchIndexes.set(history, index);
  }
  return index;
}

// Newest first.
export function matchHistory(history, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (q === '') return history.slice().reverse();
  const index = searchIndex(history);
  const out = [];
  for (let i = history.length - 1; i >= 0; i--) {
    if (index[i].text.includes(q) || index[i].app.includes(q)) out.push(history[i]);
  }
  return out;
}

export function pageCount(matches) {
  return Math.ceil(matches / PAGE_SIZE);
}

export function clampPage(index, matches) {
  return Math.max(0, Math.min(index, pageCount(matches) - 1));
}

// Page numbers (1-based) to show, with "…" between numbers that are not neighbours.
export function pagerItems(current, pages) {
  const set = new Set([0, pages - 1, current - 1, current, current + 1]);
  const numbers = [...set].filter((p) => p >= 0 && p < pages).sort((a, b) => a - b);
  const items = [];
  numbers.forEach((p, i) => {
    if (i > 0 && p - numbers[i - 1] > 1) items.push('…');
    items.push(p + 1);
  });
  return items;
}

export function rangeText(pageIndex, total, locale) {
  const first = pageIndex * PAGE_SIZE + 1;
  const last = Math.min(total, (pageIndex + 1) * PAGE_SIZE);
  return `${formatCount(first, locale)}–${formatCount(last, locale)} of ${formatCount(total, locale)}`;
}

export function dayHeading(ms, now, locale) {
  const day = localMidnight(ms);
  const today = localMidnight(now);
  if (day === today) return 'Today';
  if (day === addDays(today, -1)) return 'Yesterday';
  return new Date(ms).toLocaleDateString(locale, { weekday: 'long', month: 'short', day: 'numeric' });
}

// Records in order, grouped under their day's heading.
export function groupByDay(records, now, locale) {
  const groups = [];
  let key = null;
  for (const r of records) {
    const k = dayKey(r.at);
    if (k !== key) {
      groups.push({ heading: dayHeading(r.at, now, locale), records: [] });
      key = k;
    }
    groups.at(-1).records.push(r);
  }
  return groups;
}

// "3:05pm": the locale's hour and minute, lower-cased, first space removed.
export function timeText(ms, locale) {
  return new Date(ms)
    .toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' })
    .toLowerCase()
    .replace(/\s/, '');
}

export function metaLine(r) {
  // A latency of 0 or none was not measured.
  const latency = Number(r.latency_ms) > 0 ? `${r.latency_ms} ms` : '';
  return [r.app, countText(r.words, 'word'), latency, r.polished ? 'polished' : '']
    .filter((part) => part !== '' && part !== undefined && part !== null)
    .join(' · ');
}

export function deleteMessage(text) {
  const chars = Array.from(String(text ?? ''));
  const subject =
    chars.length === 0
      ? 'This dictation'
      : `“${chars.slice(0, 80).join('')}${chars.length > 80 ? '…' : ''}”`;
  return `${subject} will be removed from your history and Insights.`;
}

export function greetingName(name) {
  const trimmed = String(name ?? '').trim();
  return trimmed === '' ? 'there' : trimmed;
}

// ---- Insights

export function gauge(wpm) {
  const t = wpm / TYPING_WPM;
  const f = Math.min(1, t / 5);
  const theta = Math.PI * (1 - f);
  const ratio = t.toFixed(1);
  return {
    ratio,
    fill: f,
    end: { x: 90 + 70 * Math.cos(theta), y: 86 - 70 * Math.sin(theta) },
    label: `${ratio}×`,
    tip: `${wpm} wpm, ${ratio}× typing at ${TYPING_WPM} wpm`,
    name: `${ratio} times typing speed`,
  };
}

export function fixes(history) {
  let sum = 0;
  for (const r of history) sum += Number(r.dictionary_fixes) || 0;
  return sum;
}

export function fixesLine(sum, locale) {
  return `${formatCount(sum, locale)} dictionary fix${sum === 1 ? '' : 'es'}`;
}

export function todayWords(history, now) {
  const key = dayKey(now);
  let sum = 0;
  for (const r of history) if (dayKey(r.at) === key) sum += Number(r.words) || 0;
  return sum;
}

export function timeSavedMinutes(t) {
  return Math.max(0, t.words / TYPING_WPM - t.minutes);
}

// The apps with most words: name, words, bar width (share of the top app)
// and share of all words in whole percent.
export function topApps(history) {
  const byApp = new Map();
  let all = 0;
  for (const r of history) {
    const name = r.app ? r.app : 'Unknown app';
    const words = Number(r.words) || 0;
    byApp.set(name, (byApp.get(name) ?? 0) + words);
    all += words;
  }
  const sorted = [...byApp.entries()].sort((a, b) => b[1] - a[1]).slice(0, TOP_APPS);
  const top = sorted.length ? sorted[0][1] : 0;
  return {
    distinct: byApp.size,
    rows: sorted.map(([name, words]) => ({
      name,
      words,
      bar: top > 0 ? words / top : 0,
      percent: all > 0 ? Math.round((words / all) * 100) : 0,
    })),
  };
}

// A word count in the compact form of the figures around it.
export function wordsText(n, locale) {
  return `${compactNumber(n, locale)} ${Number(n) === 1 ? 'word' : 'words'}`;
}

export function daysText(n) {
  return `${n} day${n === 1 ? '' : 's'}`;
}

// The meta line of a kept (failed) dictation: app, length, what failed.
export function keptMetaLine(k) {
  const secs = Number(k.audio_secs);
  const length = Number.isFinite(secs) && secs > 0 ? `${secs < 10 ? secs.toFixed(1) : Math.round(secs)} s of audio` : '';
  return [k.app, length].filter((part) => part).join(' · ');
}
