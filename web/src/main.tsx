import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./styles/app.css";
import "./components/components.css";

import { render } from "preact";

import { App } from "./app/App";
import { saveFile } from "./app/files";
import { notifier } from "./app/notifier";
import * as ipc from "./ipc";
import { trafficController } from "./traffic/controller";

// The page's own IPC client, reachable for the end-to-end harness, with a read-only look at
// the rows the traffic list holds, the save and the notifier.
const traffic = Object.freeze({
  held: () => trafficController().window.held().map(([index, row]) => [index, row.id]),
});
Object.defineProperty(window, "tamberlow", {
  value: Object.freeze({ ...ipc, traffic, saveFile, notify: notifier.notify }),
});

render(<App />, document.getElementById("root")!);
