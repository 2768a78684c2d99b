// The app-wide services, made once at start and handed to the screens through a context: the app
// store, the poller with the waiting lists, and the traffic screen's controllers (they keep
// running behind other screens). `start` and `stop` begin and end every listener and timer.

import { createContext } from "preact";
import { useContext } from "preact/hooks";

import { ComposerController } from "../composer/controller";
import type { Ipc } from "../ipc";
import { CaptureController } from "../traffic/capture";
import { TrafficController } from "../traffic/controller";
import { showFailure } from "./failures";
import { saveFile } from "./files";
import { createAppNotifier } from "./notifier";
import type { Notifier } from "./notify";
import { Poller, type Visibility, WaitingLists } from "./poller";
import { AppStore } from "./store";
import { Shortcuts } from "./shortcuts";
import { bindTheme } from "./theme";
import { bindWaitingNotices, windowFocused } from "./waitingNotices";

export interface Services {
  // The calls screens make: through the app store, which watches their answers.
  ipc: Ipc;
  store: AppStore;
  poller: Poller;
  waiting: WaitingLists;
  traffic: TrafficController;
  capture: CaptureController;
  // Kept here so that the traffic screen can open a replay in it.
  composer: ComposerController;
  shortcuts: Shortcuts;
  notifier: Notifier;
  start(): Promise<void>;
  stop(): Promise<void>;
}

export function createServices(shell: Ipc, visibility?: Visibility): Services {
  const store = new AppStore(shell, showFailure);
  const ipc: Ipc = { invoke: store.invoke, listen: shell.listen };
  const poller = new Poller(store.invoke, visibility, shell.together, shell.watcher);
  const waiting = new WaitingLists(poller);
  const traffic = new TrafficController(ipc, store, showFailure);
  const capture = new CaptureController(ipc, store, showFailure);
  const composer = new ComposerController(ipc, showFailure, (name, text) => saveFile(name, new Blob([text], { type: "application/json" })));
  const shortcuts = new Shortcuts();
  shortcuts.add([
    { keys: ["Ctrl+E"], title: "Start or stop capture", run: () => void capture.toggle() },
  ]);
  let unbindTheme: (() => void) | null = null;
  let unbindKeys: (() => void) | null = null;
  let unbindNotices: (() => void) | null = null;
  let unbindRefusals: (() => void) | null = null;
  const notifier = createAppNotifier(store);
  return {
    ipc,
    store,
    poller,
    waiting,
    traffic,
    capture,
    composer,
    shortcuts,
    notifier,
    async start() {
      unbindTheme ??= bindTheme(store);
      unbindKeys ??= shortcuts.listen();
      unbindNotices ??= bindWaitingNotices(waiting, notifier, () => windowFocused(shell.invoke));
      // Listening first: a capture started by the settings must not run ahead of the live rows.
      // The first page, asked as the controller was made, is asked again if the core was starting.
      unbindRefusals ??= store.onRefusedWhileStarting(() => traffic.reload());
      await Promise.all([store.load(), traffic.start()]);
      // A core that could not start serves none of what the poller and the capture ask for.
      if (store.startup.value) return;
      poller.start();
      await capture.boot();
    },
    async stop() {
      poller.stop();
      unbindTheme?.();
      unbindTheme = null;
      unbindKeys?.();
      unbindKeys = null;
      unbindNotices?.();
      unbindNotices = null;
      unbindRefusals?.();
      unbindRefusals = null;
      await traffic.stop();
    },
  };
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (!services) throw new Error("the app services are not provided");
  return services;
}
