// The Dictation page (greeting, totals, scratch box, searchable paged
// history) and the Insights page, both computed from the history; the
// history reload with the guide's measurement hook.
import { invoke } from './bridge.js';
import {
  HEAT_ROW_LABELS,
  PAGE_SIZE,
  clampPage,
  compactNumber,
  wordsText,
  daysText,
  deleteMessage,
  durationText,
  fixes,
  fixesLine,
  gauge,
  greetingName,
  groupByDay,
  heatMap,
  keptMetaLine,
  longestStreak,
  matchHistory,
  metaLine,
  pageCount,
  pagerItems,
  rangeText,
  streak,
  timeSavedMinutes,
  timeText,
  todayWords,
  topApps,
  totals,
} from './history-logic.js';
import { countText, esc } from './logic.js';
import {
  $,
  confirmDialog,
  hotkey,
  keyChip,
  register,
  renderAfterHistory,
  state,
  toast,
  toastError,
} from './shell.js';

let pageIndex = 0;
// Failed dictations kept with their audio, oldest first ("list_kept"), and
// the texts retries produced this session, by the kept record's "at".
let kept = [];
const recovered = new Map();
const retrying = new Set();
// History records whose audio is kept ("list_audio"), and re-transcriptions
// waiting beside the old text for the user's choice, by "at".
let withAudio = new Set();
const fresh = new Map();

// The first-run guide listens here for a new dictation during its practice step.
let practiceHook = null;
export function setPracticeHook(fn) {
  practiceHook = fn;
}

// The kept failures and which records have their audio; rejects like invoke.
export async function loadKeptAndAudio() {
  kept = await invoke('list_kept');
  withAudio = new Set((await invoke('list_audio')).map(String));
}

// Fetches the history and the usage status, then renders what depends on them.
export async function reloadHistory() {
  const before = state.history.length;
  try {
    state.history = await invoke('get_history');
    await loadKeptAndAudio();
    state.usage = await invoke('cloud_usage');
  } catch (err) {
    toastError(err);
  }
  if (practiceHook && state.history.length > before) practiceHook(state.history.at(-1));
  renderAfterHistory();
}

export async function clearAllHistory() {
  const yes = await confirmDialog({
    title: 'Delete all dictation history?',
    message: "Your dictations and Insights will start over. This can't be undone.",
    confirm: 'Delete history',
  });
  if (!yes) return;
  try {
    await invoke('clear_history');
    toast('History cleared');
  } catch (err) {
    toastError(err);
  }
  await reloadHistory();
}

async function deleteOne(record) {
  const yes = await confirmDialog({
    title: 'Delete this dictation?',
    message: deleteMessage(record.text),
    confirm: 'Delete',
  });
  if (!yes) return;
  try {
    await invoke('delete_dictation', { at: record.at });
    toast('Deleted');
  } catch (err) {
    toastError(err);
  }
  await reloadHistory();
}

// Recognised again with the engine in effect now; the text goes to the
// history and waits here for Copy or Paste: a retry never types into
// whatever has the focus by itself.
async function retryKept(at) {
  retrying.add(at);
  renderKept();
  try {
    const result = await invoke('retry_kept', { at: Number(at) });
    recovered.set(at, result.text);
    toast('Transcribed');
  } catch (err) {
    toastError(err);
  }
  retrying.delete(at);
  await reloadHistory();
}

async function deleteKept(at) {
  const yes = await confirmDialog({
    title: 'Delete this recording?',
    message: 'What you said in it will be gone for good.',
    confirm: 'Delete',
  });
  if (!yes) return;
  try {
    await invoke('delete_kept', { at: Number(at) });
    toast('Deleted');
  } catch (err) {
    toastError(err);
  }
  await reloadHistory();
}

async function pasteRecovered(at) {
  try {
    await invoke('paste_last');
    recovered.delete(at);
    renderKept();
  } catch (err) {
    toastError(err);
  }
}

function keptHtml(k) {
  const at = String(k.at);
  const busy = retrying.has(at);
  return `
    <li class="entry" data-kept="${esc(at)}">
      <span class="entry-time">${esc(timeText(k.at))}</span>
      <div class="entry-body"><p class="entry-text kept-error">${esc(k.error)}</p><p class="entry-meta">${esc(keptMetaLine(k))}</p></div>
      <div class="entry-actions">
        <button class="btn btn-small" data-kept-retry="${esc(at)}"${busy ? ' disabled' : ''}>${busy ? 'Transcribing…' : 'Retry'}</button>
        <button class="icon-button" data-kept-delete="${esc(at)}" title="Delete" aria-label="Delete this recording"${busy ? ' disabled' : ''}>${BIN_ICON}</button>
      </div>
    </li>`;
}

function recoveredHtml(at, text) {
  return `
    <li class="entry" data-recovered="${esc(at)}">
      <span class="entry-time">Done</span>
      <div class="entry-body"><p class="entry-text">${esc(text)}</p><p class="entry-meta">Added to your history</p></div>
      <div class="entry-actions">
        <button class="btn btn-small" data-recovered-copy="${esc(at)}">Copy</button>
        <button class="btn btn-small" data-recovered-paste="${esc(at)}" title="Pastes into the app that has the focus once this window steps aside">Paste into the app focused now</button>
        <button class="icon-button" data-recovered-close="${esc(at)}" title="Dismiss" aria-label="Dismiss">✕</button>
      </div>
    </li>`;
}

function renderKept() {
  const section = $('kept');
  const items = [...recovered].map(([at, text]) => recoveredHtml(at, text)).concat(kept.map(keptHtml));
  section.hidden = items.length === 0;
  $('kept-list').innerHTML = items.join('');
}

$('kept-list').addEventListener('click', (event) => {
  const target = (name) => event.target.closest(`[data-${name}]`);
  let button;
  if ((button = target('kept-retry'))) return void retryKept(button.dataset.keptRetry);
  if ((button = target('kept-delete'))) return void deleteKept(button.dataset.keptDelete);
  if ((button = target('recovered-copy'))) {
    // Written inside the click itself: the clipboard needs the user's gesture.
    navigator.clipboard.writeText(recovered.get(button.dataset.recoveredCopy) ?? '').then(
      () => toast('Copied'),
      (err) => toastError(err),
    );
    return;
  }
  if ((button = target('recovered-paste'))) return void pasteRecovered(button.dataset.recoveredPaste);
  if ((button = target('recovered-close'))) {
    recovered.delete(button.dataset.recoveredClose);
    renderKept();
  }
});

export function showScratch() {
  const box = $('scratch');
  box.hidden = false;
  box.querySelector('textarea').focus();
}

// ---- Dictation page

$('try-here').addEventListener('click', showScratch);
$('clear-all').addEventListener('click', () => clearAllHistory());
$('history-search').addEventListener('input', () => {
  pageIndex = 0;
  renderHistoryList();
});

const findRecord = (at) => state.history.find((r) => String(r.at) === at);

$('history-list').addEventListener('click', (event) => {
  const copy = event.target.closest('[data-copy]');
  if (copy) {
    const record = findRecord(copy.dataset.copy);
    // Written inside the click itself: the clipboard needs the user's gesture.
    navigator.clipboard.writeText(record?.text ?? '').then(
      () => toast('Copied'),
      (err) => toastError(err),
    );
    return;
  }
  const play = event.target.closest('[data-play]');
  if (play) {
    playAudio(play.dataset.play);
    return;
  }
  const again = event.target.closest('[data-retranscribe]');
  if (again) {
    retranscribe(again.dataset.retranscribe);
    return;
  }
  const use = event.target.closest('[data-use-new]');
  if (use) {
    useNewText(use.dataset.useNew);
    return;
  }
  const keepOld = event.target.closest('[data-keep-old]');
  if (keepOld) {
    fresh.delete(keepOld.dataset.keepOld);
    renderHistoryList();
    return;
  }
  const del = event.target.closest('[data-delete]');
  if (del) {
    const record = findRecord(del.dataset.delete);
    if (record) deleteOne(record);
  }
});

$('pager').addEventListener('click', (event) => {
  const button = event.target.closest('[data-page-index]');
  if (!button || button.disabled) return;
  pageIndex = Number(button.dataset.pageIndex);
  renderHistoryList();
  $('history-search').scrollIntoView({ behavior: 'smooth', block: 'start' });
});

const BIN_ICON =
  '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M4 6h12M8 6V4.5h4V6M6 6l.7 10h6.6L14 6M8.5 9v4.5M11.5 9v4.5"/></svg>';

let player = null;
async function playAudio(at) {
  try {
    const url = await invoke('get_audio', { at: Number(at) });
    if (player) player.pause();
    player = new Audio(url);
    player.dataset.at = at;
    await player.play();
  } catch (err) {
    toastError(err);
  }
}

// The new text shows beside the old until the user picks one.
async function retranscribe(at) {
  fresh.set(at, null);
  renderHistoryList();
  try {
    const result = await invoke('retranscribe', { at: Number(at) });
    fresh.set(at, result.text);
  } catch (err) {
    fresh.delete(at);
    toastError(err);
  }
  renderHistoryList();
}

async function useNewText(at) {
  const text = fresh.get(at);
  if (typeof text !== 'string') return;
  try {
    await invoke('replace_text', { at: Number(at), text });
    fresh.delete(at);
    toast('Text replaced');
  } catch (err) {
    toastError(err);
  }
  await reloadHistory();
}

function audioHtml(r) {
  const at = String(r.at);
  if (!withAudio.has(at)) return '';
  const busy = fresh.has(at) && fresh.get(at) === null;
  return `<button class="icon-button" data-play="${esc(at)}" title="Play" aria-label="Play this dictation">▶</button><button class="btn btn-small" data-retranscribe="${esc(at)}"${busy ? ' disabled' : ''}>${busy ? 'Transcribing…' : 'Re-transcribe'}</button>`;
}

function freshHtml(r) {
  const text = fresh.get(String(r.at));
  if (typeof text !== 'string') return '';
  return `<div class="fresh"><p class="entry-meta">New transcript</p><p class="entry-text fresh-text">${esc(text)}</p><div class="fresh-actions"><button class="btn btn-small btn-primary" data-use-new="${esc(r.at)}">Use new text</button><button class="btn btn-small" data-keep-old="${esc(r.at)}">Keep old</button></div></div>`;
}

function entryHtml(r) {
  const text = r.text
    ? `<p class="entry-text">${esc(r.text)}</p>`
    : '<p class="entry-text muted unsaved">Transcript not saved</p>';
  const copy = r.text
    ? `<button class="icon-button" data-copy="${esc(r.at)}" title="Copy" aria-label="Copy">⧉</button>`
    : '';
  return `
    <li class="entry">
      <span class="entry-time">${esc(timeText(r.at))}</span>
      <div class="entry-body">${text}<p class="entry-meta">${esc(metaLine(r))}</p>${freshHtml(r)}</div>
      <div class="entry-actions">${audioHtml(r)}${copy}<button class="icon-button" data-delete="${esc(r.at)}" title="Delete" aria-label="Delete this dictation">${BIN_ICON}</button></div>
    </li>`;
}

function renderHistoryList() {
  renderKept();
  const list = $('history-list');
  const pager = $('pager');
  const key = hotkey();
  const empty = state.history.length === 0;
  $('history-bar').hidden = empty;
  if (empty) {
    list.innerHTML = `
      <div class="empty">
        <p class="empty-title">No dictations yet</p>
        <p class="muted">Hold ${keyChip(key.short)} in any app and start talking. Everything you dictate shows up here.</p>
      </div>`;
    pager.hidden = true;
    return;
  }
  const query = $('history-search').value.trim().toLowerCase();
  const matches = matchHistory(state.history, query);
  if (matches.length === 0) {
    list.innerHTML = `<p class="no-match muted">Nothing matches “${esc(query)}”.</p>`;
    pager.hidden = true;
    return;
  }
  pageIndex = clampPage(pageIndex, matches.length);
  const shown = matches.slice(pageIndex * PAGE_SIZE, (pageIndex + 1) * PAGE_SIZE);
  list.innerHTML = groupByDay(shown, Date.now())
    .map(
      (group) => `
      <div class="day">
        <h3 class="day-heading">${esc(group.heading)}</h3>
        <ul class="entries">${group.records.map(entryHtml).join('')}</ul>
      </div>`,
    )
    .join('');

  const pages = pageCount(matches.length);
  pager.hidden = pages <= 1;
  if (pages <= 1) return;
  const numbers = pagerItems(pageIndex, pages)
    .map((item) =>
      item === '…'
        ? '<span class="pager-gap">…</span>'
        : `<button class="pager-num${item - 1 === pageIndex ? ' current' : ''}" data-page-index="${item - 1}"${
            item - 1 === pageIndex ? ' aria-current="page"' : ''
          }>${item}</button>`,
    )
    .join('');
  pager.innerHTML = `
    <span class="pager-range muted">${esc(rangeText(pageIndex, matches.length))}</span>
    <div class="pager-buttons">
      <button class="pager-step" data-page-index="${pageIndex - 1}" aria-label="Previous page"${pageIndex === 0 ? ' disabled' : ''}>‹ Prev</button>
      ${numbers}
      <button class="pager-step" data-page-index="${pageIndex + 1}" aria-label="Next page"${pageIndex === pages - 1 ? ' disabled' : ''}>Next ›</button>
    </div>`;
}

register('dictation', () => {
  const key = hotkey();
  const t = totals(state.history);
  $('greeting').innerHTML = `Hey ${esc(greetingName(state.settings.user_name))}, hold ${keyChip(key.short)} and start talking`;
  $('totals').innerHTML = `
    <div class="stats">
      <div class="stat"><span class="stat-figure">${esc(compactNumber(t.words))}</span><span class="stat-label">total ${t.words === 1 ? 'word' : 'words'}</span></div>
      <div class="stat"><span class="stat-figure">${esc(t.wpm)}</span><span class="stat-label">wpm</span></div>
      <div class="stat"><span class="stat-figure">${esc(streak(state.history, Date.now()))}</span><span class="stat-label">day streak</span></div>
    </div>
    <div class="totals-foot">
      <b>Hands-free</b>
      <p class="muted">Double-tap ${keyChip(key.short)} to dictate without holding the key.</p>
    </div>`;
  renderHistoryList();
});

// ---- Insights page

function gaugeSvg(wpm) {
  const g = gauge(wpm);
  const fill =
    g.fill > 0
      ? `<path class="gauge-fill" d="M20 86 A70 70 0 0 1 ${g.end.x.toFixed(2)} ${g.end.y.toFixed(2)}"><title>${esc(g.tip)}</title></path>`
      : '';
  // The words sit over the drawing as page text, so a narrow card shrinks the
  // arc but never the letters.
  return `
  <div class="gauge-box">
    <svg class="gauge" viewBox="0 0 180 100" width="200" role="img" aria-label="${esc(g.name)}">
      <path class="gauge-base" d="M20 86 A70 70 0 0 1 160 86"/>
      ${fill}
    </svg>
    <span class="gauge-note">vs typing</span>
    <span class="gauge-figure">${esc(g.label)}</span>
  </div>`;
}

function heatMapHtml(history, now) {
  const map = heatMap(history, now);
  const months = map.months
    .map((m) => `<span style="left:${(m.left * 100).toFixed(2)}%">${esc(m.label)}</span>`)
    .join('');
  const rows = HEAT_ROW_LABELS.map((label) => `<span>${esc(label)}</span>`).join('');
  const columns = map.columns
    .map(
      (cells) =>
        `<div class="heat-col">${cells
          .map((c) =>
            c.future
              ? '<i class="heat-cell future"></i>'
              : `<i class="heat-cell l${c.level}" data-tip="${esc(c.tip)}"></i>`,
          )
          .join('')}</div>`,
    )
    .join('');
  return `
    <div class="heat">
      <div class="heat-months">${months}</div>
      <div class="heat-grid"><div class="heat-labels">${rows}</div>${columns}</div>
    </div>
    <div class="heat-legend"><span>Less</span>${[0, 1, 2, 3, 4]
      .map((l) => `<i class="heat-cell l${l}"></i>`)
      .join('')}<span>More</span></div>`;
}

register('insights', () => {
  const body = $('insights-body');
  const history = state.history;
  if (history.length === 0) {
    body.innerHTML = `
      <div class="empty">
        <p class="empty-title">No insights yet</p>
        <p class="muted">Start dictating with the hotkey and your insights will appear here.</p>
      </div>`;
    return;
  }
  const now = Date.now();
  const t = totals(history);
  const fixed = fixes(history);
  const apps = topApps(history);
  const current = streak(history, now);
  const longest = longestStreak(history);
  body.innerHTML = `
    <div class="insights-grid">
      <div class="card insight speed">
        <h2 class="card-title">Words per minute</h2>
        <div class="speed-row"><span class="big-figure">${esc(t.wpm)}</span>${gaugeSvg(t.wpm)}</div>
      </div>
      <div class="card insight">
        <h2 class="card-title">Fixes made for you</h2>
        <span class="big-figure">${esc(compactNumber(fixed))}</span>
        <p class="muted">${esc(fixesLine(fixed))}</p>
      </div>
      <div class="card insight">
        <h2 class="card-title">Total words dictated</h2>
        <span class="big-figure">${esc(compactNumber(t.words))}</span>
        <div class="mini-rows">
          <div><span class="muted">Today</span><b>${esc(wordsText(todayWords(history, now)))}</b></div>
          <div><span class="muted">Time saved</span><b>${esc(durationText(timeSavedMinutes(t)))}</b></div>
        </div>
      </div>
      <div class="card insight apps">
        <div class="card-head"><h2 class="card-title">Where you dictate</h2><span class="muted note-head">Apps used | ${esc(apps.distinct)}</span></div>
        <ul class="app-rows">${apps.rows
          .map(
            (a) => `
          <li class="app-row" title="${esc(`${a.name}: ${countText(a.words, 'word')}`)}">
            <span class="app-name" title="${esc(`${a.name}: ${countText(a.words, 'word')}`)}">${esc(a.name)}</span>
            <span class="app-bar"><i style="width:${(a.bar * 100).toFixed(1)}%"></i></span>
            <span class="app-share">${esc(a.percent)}%</span>
          </li>`,
          )
          .join('')}</ul>
      </div>
      <div class="card insight streak">
        <div class="card-head"><h2 class="card-title">${esc(current)} day streak</h2><span class="muted note-head">Longest streak | ${esc(daysText(longest))}</span></div>
        ${heatMapHtml(history, now)}
      </div>
    </div>`;
});
