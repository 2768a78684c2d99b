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
  together,
} from "./client";
export type { EventHandler, GapHandler, Invoke, Ipc, Listen } from "./client";
