import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./styles/tokens.css";
import "./app/app.css";
import "./components/components.css";

import { render } from "preact";

import { App } from "./app/App";
import { saveFile } from "./app/files";
import { createServices } from "./app/services";
import * as ipc from "./ipc";

const services = createServices(ipc.shellIpc);

// The page's own IPC client, reachable for the end-to-end harness (its calls go through the app
// store like the screens' do), with a read-only look at the rows the traffic list holds, the save
// and the notifier.
const traffic = Object.freeze({
  held: () => services.traffic.window.held().map(([index, row]) => [index, row.id]),
});
Object.defineProperty(window, "tamberlow", {
  value: Object.freeze({ ...ipc, invoke: services.ipc.invoke, traffic, saveFile, notify: services.notifier.notify }),
});

render(<App services={services} />, document.getElementById("root")!);
