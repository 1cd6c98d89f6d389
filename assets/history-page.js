// The Dictation and Insights pages and the history reload.
import { invoke } from './bridge.js';
import { $, confirmDialog, renderAfterHistory, state, toast, toastError } from './shell.js';

// Fetches the history and the usage status, then renders what depends on them.
export async function reloadHistory() {
  try {
    state.history = await invoke('get_history');
    state.usage = await invoke('cloud_usage');
  } catch (err) {
    toastError(err);
  }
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

export function showScratch() {
  const box = $('scratch');
  if (!box) return;
  box.hidden = false;
  box.querySelector('textarea')?.focus();
}
