// Exercises the bridge from the main window and reports what it saw.
import { invoke, listen } from "./bridge.js";

const report = (data) => invoke("report", data);
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

const results = {
  echo: await settle(invoke("echo", { x: 1, text: "naïve \"quoted\" \u2028 line" })),
  fail: await settle(invoke("fail")),
  unknown: await settle(invoke("no_such_command")),
  slow: await settle(invoke("slow_echo", { n: 2 })),
  app_info: await settle(invoke("app_info")),
  misspelled: await settle(invoke("delete_dictation", { ID: 1 })),
};
await report({ kind: "commands", results });

for (const name of ["ping", "model-download", "hud"]) {
  listen(name, (event) => report({ kind: "event", window: "main", event: event.event, payload: event.payload }));
}
const stop = listen("ignored-after-stop", () => report({ kind: "event", window: "main", event: "ignored-after-stop" }));
stop();

// Leaving the program's pages is refused.
window.location.href = "file:///etc/hostname";
setTimeout(() => report({ kind: "ready", href: window.location.href }), 300);
document.getElementById("status").textContent = "Bridge test page: ready";
