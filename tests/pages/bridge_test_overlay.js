// The overlay test page: shows a red pill while "hud" is not hidden and
// reports events and its command access through its title.
import { invoke, listen } from "./bridge.js";

const pill = document.getElementById("pill");
const seen = [];
const show = () => { document.title = "overlay:" + seen.join(","); };

for (const name of ["ping", "model-download", "hud"]) {
  listen(name, (event) => {
    seen.push(event.event + "=" + JSON.stringify(event.payload));
    if (event.event === "hud") pill.classList.toggle("shown", event.payload.state !== "hidden");
    show();
  });
}
invoke("echo", {}).then(
  () => { seen.push("commands-allowed"); show(); },
  (error) => { seen.push("denied:" + error); show(); },
);
