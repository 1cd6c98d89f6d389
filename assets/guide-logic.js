// Pure logic of the first-run guide: steps, the practice measurement, the
// nice-job comparison and the savings estimate.
import { TYPING_WPM } from './logic.js';

export const STEPS = [
  { id: 'welcome', crumb: null, progress: 0 },
  { id: 'permissions', crumb: 'Permissions', progress: 22 },
  { id: 'shortcut', crumb: 'Set up', progress: 48 },
  { id: 'practice', crumb: 'Learn', progress: 70 },
  { id: 'nicejob', crumb: 'Learn', progress: 80 },
  { id: 'savings', crumb: 'Personalize', progress: 94 },
];
export const CRUMBS = ['Permissions', 'Set up', 'Learn', 'Personalize'];
export const TYPICAL_SPEAKING_WPM = 130;

const index = (id) => STEPS.findIndex((s) => s.id === id);

export function stepInfo(id) {
  return STEPS[index(id)];
}

// Crumb states for a step: "done", "current" or "".
export function crumbStates(id) {
  const current = stepInfo(id).crumb;
  const at = current === null ? -1 : CRUMBS.indexOf(current);
  return CRUMBS.map((_, i) => (i < at ? 'done' : i === at ? 'current' : ''));
}

// Without a measured speed the nice-job step is skipped both ways.
export function nextStep(id, measured) {
  if (id === 'practice' && measured == null) return 'savings';
  return STEPS[Math.min(index(id) + 1, STEPS.length - 1)].id;
}

export function previousStep(id, measured) {
  if (id === 'savings' && measured == null) return 'practice';
  return STEPS[Math.max(index(id) - 1, 0)].id;
}

// A new dictation of at least 1.5 s and 3 words gives the speaking speed.
export function measuredSpeed(record) {
  const secs = Number(record?.audio_secs);
  const words = Number(record?.words);
  if (!(secs >= 1.5) || !(words >= 3)) return null;
  return words / (secs / 60);
}

export function niceJob(measured) {
  const v = Math.round(measured);
  const scale = Math.max(v, TYPING_WPM);
  const factor = v / TYPING_WPM;
  return {
    voice: v,
    voiceWidth: Math.max(30, (v / scale) * 92),
    typingWidth: Math.max(22, (TYPING_WPM / scale) * 92),
    factor: factor >= 10 ? String(Math.round(factor)) : factor.toFixed(1).replace(/\.0$/, ''),
  };
}

export function voiceLabel(name) {
  const trimmed = String(name ?? '').trim();
  return trimmed === '' ? 'Your voice' : `${trimmed}'s voice`;
}

export function hoursLabel(n) {
  return `${n} hour${n === 1 ? '' : 's'}`;
}

export function savings(measured, hoursPerDay) {
  const own = measured != null && measured > TYPING_WPM;
  const speed = own ? measured : TYPICAL_SPEAKING_WPM;
  const perWeek = hoursPerDay * 7 * (1 - TYPING_WPM / speed);
  return {
    hours: Math.max(1, Math.round(perWeek)),
    basis: own
      ? `Based on your ${Math.round(measured)} words/min against typing at ${TYPING_WPM}.`
      : `Based on speaking at a typical ${TYPICAL_SPEAKING_WPM} words/min against typing at ${TYPING_WPM}.`,
  };
}

// What the practice step offers when no engine is ready: null when a
// dictation would work now; else the on-device model to fetch (the one the
// dictation would use) and what its download is doing: "download", "wait"
// (another model is downloading) or "downloading" with the fraction done.
export function practiceEngine(derived, models, downloads) {
  if (derived.readyToDictate) return null;
  const model = models.find((m) => m.id === derived.modelInUse) ?? null;
  if (!model) return { model: null, action: 'none', fraction: 0 };
  if (downloads.has(model.id)) return { model, action: 'downloading', fraction: downloads.get(model.id) };
  return { model, action: downloads.size > 0 ? 'wait' : 'download', fraction: 0 };
}
