import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./styles/app.css";

import { render } from "preact";

import { App } from "./app/App";
import * as ipc from "./ipc";

// The page's own IPC client, reachable for the end-to-end harness.
Object.defineProperty(window, "tamberlow", { value: Object.freeze({ ...ipc }) });

render(<App />, document.getElementById("root")!);
