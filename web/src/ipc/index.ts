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
} from "./client";
export type { EventHandler, GapHandler, Invoke, Ipc, Listen } from "./client";
