// The Dictionary and Snippets pages.
import { addDictionaryWords, esc } from './logic.js';
import { $, register, saveSettings, saveSettingsDebounced, state, toast } from './shell.js';

// ---- Dictionary

$('dict-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const wordField = $('dict-word');
  const hintField = $('dict-hint');
  const result = addDictionaryWords(
    state.settings.dictionary,
    wordField.value,
    hintField.value,
    $('dict-category').value,
  );
  if (result.status === 'empty') return;
  if (result.status === 'duplicate') {
    toast('Already in your dictionary');
    return;
  }
  wordField.value = '';
  hintField.value = '';
  // A category belongs to the words just added, not to whatever comes next.
  $('dict-category').value = '';
  saveSettings({ dictionary: result.dictionary });
});

$('dict-list').addEventListener('click', (event) => {
  const button = event.target.closest('[data-remove-word]');
  if (!button) return;
  const index = Number(button.dataset.removeWord);
  const dictionary = state.settings.dictionary.filter((_, i) => i !== index);
  saveSettings({ dictionary });
});

register('dictionary', () => {
  const entries = state.settings.dictionary;
  const list = $('dict-list');
  if (entries.length === 0) {
    list.innerHTML = `
      <div class="empty">
        <div class="empty-mark">Aa</div>
        <p class="empty-title">No words yet.</p>
        <p class="muted">Add your first word above to improve accuracy.</p>
      </div>`;
    return;
  }
  list.innerHTML = `<ul class="word-list">${entries
    .map(
      (e, i) => `
      <li class="word-row">
        <span class="word">${esc(e.word)}</span>
        ${e.category ? `<span class="badge">${esc(e.category)}</span>` : ''}
        ${e.hint ? `<span class="heard muted">heard as “${esc(e.hint)}”</span>` : ''}
        <button class="link danger-link" data-remove-word="${i}">Remove</button>
      </li>`,
    )
    .join('')}</ul>`;
});

// ---- Snippets

$('add-snippet').addEventListener('click', () => {
  state.settings.replacements.push({ from: '', to: '' });
  renderSnippets();
  const rows = $('snippet-list').querySelectorAll('.snippet-row');
  rows[rows.length - 1]?.querySelector('[data-field="from"]').focus();
});

$('snippet-list').addEventListener('input', (event) => {
  const field = event.target.closest('[data-field]');
  if (!field) return;
  const entry = state.settings.replacements[Number(field.closest('.snippet-row').dataset.index)];
  if (!entry) return;
  entry[field.dataset.field] = field.value;
  if (field.tagName === 'TEXTAREA') fitHeight(field);
  saveSettingsDebounced();
});

$('snippet-list').addEventListener('click', (event) => {
  const button = event.target.closest('[data-remove-snippet]');
  if (!button) return;
  const index = Number(button.dataset.removeSnippet);
  const replacements = state.settings.replacements.filter((_, i) => i !== index);
  saveSettings({ replacements });
});

// The "to" text may hold line breaks (sign-offs), so it is a text area with
// as many rows as lines.
function fitHeight(area) {
  area.rows = Math.max(1, area.value.split('\n').length);
}

function snippetRow(entry, index) {
  return `
    <div class="snippet-row" data-index="${index}">
      <input class="input" data-field="from" placeholder="When I say…" value="${esc(entry.from)}">
      <span class="arrow" aria-hidden="true">→</span>
      <textarea class="input" data-field="to" rows="1" placeholder="…type this">${esc(entry.to)}</textarea>
      <button class="link danger-link" data-remove-snippet="${index}">Remove</button>
    </div>`;
}

// Rebuilds the rows when their number changed; otherwise only refreshes the
// values of fields the user is not typing in, so focus and caret stay put.
function renderSnippets() {
  const entries = state.settings.replacements;
  const list = $('snippet-list');
  if (entries.length === 0) {
    list.innerHTML = `
      <div class="empty">
        <div class="empty-mark">✂︎</div>
        <p class="empty-title">No snippets yet.</p>
        <p class="muted">Add one for anything you type often: addresses, links, sign-offs.</p>
      </div>`;
    return;
  }
  const rows = list.querySelectorAll('.snippet-row');
  if (rows.length !== entries.length) {
    list.innerHTML = entries.map(snippetRow).join('');
    list.querySelectorAll('textarea').forEach(fitHeight);
    return;
  }
  rows.forEach((row, i) => {
    for (const field of row.querySelectorAll('[data-field]')) {
      const value = entries[i][field.dataset.field] ?? '';
      if (field === document.activeElement || field.value === value) continue;
      field.value = value;
      if (field.tagName === 'TEXTAREA') fitHeight(field);
    }
  });
}

register('snippets', renderSnippets);
