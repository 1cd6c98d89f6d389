// Pure logic of the Models page: fit lines, the test recording's model list,
// card states, download progress, the key mask and the usage meter.
import { esc, modelName, mss, ramText, sizeText } from './logic.js';

export function fitLine(model, ram) {
  if (ram > 0 && ram + 0.5 < model.min_ram_gb) {
    return {
      warn: true,
      text: `Needs ${model.min_ram_gb} GB+ RAM. On this computer it may be slow or fail to load; Base is used if it does.`,
    };
  }
  return { warn: false, text: `Runs well with ${model.min_ram_gb} GB+ RAM.` };
}

// The test recording's model: the previous choice while still downloaded,
// else the model in use when downloaded, else the first downloaded; "" for none.
export function testModelChoice(models, previous, inUse) {
  const downloaded = models.filter((m) => m.downloaded).map((m) => m.id);
  if (previous && downloaded.includes(previous)) return previous;
  if (downloaded.includes(inUse)) return inUse;
  return downloaded[0] ?? '';
}

export function testTimerText(elapsedSecs, maxMins) {
  return `${mss(elapsedSecs)} / ${mss(maxMins * 60)}`;
}

export function testResultLine(result) {
  const secs = (Number(result.transcribe_ms) / 1000).toFixed(1);
  return `${mss(result.audio_secs)} of audio → transcribed in ${secs} s`;
}

export function cardBadges(model, automatic, ram) {
  const badges = [];
  if (model.id === automatic) badges.push('default');
  if (model.recommended) badges.push(`best for ${ramText(ram)} RAM`);
  return badges;
}

export function sizeLine(model) {
  return sizeText(model.size_mb) + (model.downloaded ? ' · downloaded' : '');
}

// What a card offers: "downloading", "in-use", "use" or "download".
// One download runs at a time: the other cards wait for it ('wait').
export function cardAction(model, inUse, downloads) {
  if (downloads.has(model.id)) return 'downloading';
  if (model.downloaded) return model.id === inUse ? 'in-use' : 'use';
  return downloads.size > 0 ? 'wait' : 'download';
}

export function percentText(fraction) {
  return `Downloading… ${Math.floor(Math.max(0, Math.min(1, fraction)) * 100)}%`;
}

// Applies one "model-download" event to the map of downloads started here;
// answers whether the cards need drawing again.
export function applyProgress(downloads, event) {
  if (!event || !downloads.has(event.id)) return false;
  const total = Number(event.total);
  if (!total) return false;
  downloads.set(event.id, Math.min(1, Number(event.downloaded) / total));
  return true;
}

export function maskedKey(key) {
  const trimmed = String(key ?? '').trim();
  return '••••' + Array.from(trimmed).slice(-4).join('');
}

// The Sarvam usage meter: texts and bar fractions (capped at full).
export function usageMeter(usage, locale) {
  const frac = (used, limit) => (limit > 0 ? Math.min(1, Math.max(0, used / limit)) : 0);
  const mins = (secs) => `${Math.round(secs / 60)} min`;
  const hours = (secs) => `${(secs / 3600).toFixed(1)} h`;
  let note = 'When a limit is reached, on-device Whisper takes over automatically.';
  if (usage.available_at !== null && usage.available_at !== undefined) {
    const when = new Date(usage.available_at).toLocaleString(locale, {
      weekday: 'short',
      hour: 'numeric',
      minute: '2-digit',
    });
    note = `Limit reached: on-device Whisper is used until ${when}.`;
  }
  return {
    window: {
      text: `${mins(usage.window_used_secs)} / ${mins(usage.window_limit_secs)}`,
      fraction: frac(usage.window_used_secs, usage.window_limit_secs),
    },
    period: {
      text: `${hours(usage.period_used_secs)} / ${hours(usage.period_limit_secs)}`,
      fraction: frac(usage.period_used_secs, usage.period_limit_secs),
    },
    note,
  };
}

// What the advice box says the automatic choice does, as markup: only what
// is true now (a model not downloaded is not "used"; the cloud may be).
export function automaticAdviceHtml(derived, models) {
  const model = esc(modelName(models, derived.modelInUse));
  if (derived.engine !== 'local') {
    const cloud = `Automatic is on: dictation goes to ${esc(derived.engineName)}`;
    return derived.modelReady
      ? `${cloud}, and ${model} is used when the cloud is not available.`
      : `${cloud}. Download ${model} to dictate without the cloud.`;
  }
  return derived.modelReady
    ? `Automatic is on: ${model} is used.`
    : `Automatic is on: ${model} will be used once it is downloaded.`;
}
