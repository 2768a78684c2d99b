export {
  CallFailure,
  Channel,
  CommandFailure,
  emit,
  invoke,
  invokeBytes,
  isUnknownCommand,
  listen,
  shellIpc,
  shellWatcher,
  together,
} from "./client";
export type { EventHandler, GapHandler, Invoke, Ipc, Listen, Watcher } from "./client";
