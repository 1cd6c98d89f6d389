// The pages' one way to the back end.
//
//   import { invoke, listen } from "./bridge.js";
//
//   const settings = await invoke("get_settings");
//   await invoke("delete_dictation", { at: 1765432100000 });
//     -> a promise of the command's JSON result (null for commands without
//        one); rejected with the error text (a plain string) shown to the user.
//
//   const stop = listen("hud", (event) => show(event.payload));
//     -> the callback gets { event, payload } for every event of that name
//        sent to this window; payload is the event's JSON value. listen
//        returns a function that stops listening (awaiting it works too).
//
// Commands travel as script messages with a reply; the back end delivers
// events by calling window.__parlooEvent(name, payloadJsonText).

const handler = window.webkit?.messageHandlers?.parloo;
const listeners = new Map();

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export function invoke(name, args = {}) {
  if (!handler) return Promise.reject("The back end is not reachable from this page");
  let message;
  try {
    message = JSON.stringify({ name: String(name), args: args ?? {} });
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return handler.postMessage(message).then(
    (reply) => JSON.parse(reply),
    (error) => {
      throw errorText(error);
    },
  );
}

export function listen(event, callback) {
  const name = String(event);
  if (!listeners.has(name)) listeners.set(name, new Set());
  const entry = { callback };
  listeners.get(name).add(entry);
  return () => {
    listeners.get(name)?.delete(entry);
  };
}

function deliver(event, payloadText) {
  const set = listeners.get(event);
  if (!set || set.size === 0) return;
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    return;
  }
  for (const entry of [...set]) {
    try {
      entry.callback({ event, payload });
    } catch (error) {
      console.error(`listener for "${event}" failed:`, error);
    }
  }
}

Object.defineProperty(window, "__parlooEvent", { value: deliver, configurable: false });
