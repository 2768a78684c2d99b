export { CallFailure, Channel, CommandFailure, emit, invoke, invokeBytes, listen } from "./client";
export type { EventHandler, GapHandler } from "./client";
