import { afterEach, describe, expect, it } from "vitest";

import { CallFailure, CommandFailure } from "../ipc";
import { failure, formFailure } from "./failures";

describe("where a command's failure is shown", () => {
  afterEach(() => {
    failure.value = null;
  });

  it.each([
    ["an invalid argument, at the form", new CommandFailure("invalid_argument", "invalid URL: no host"), "invalid URL: no host", null],
    [
      "arguments that could not be read, at the form",
      new CallFailure("invalid args `settings` for command `save_settings`: missing field"),
      "invalid args `settings` for command `save_settings`: missing field",
      null,
    ],
    ["a store error, in the banner", new CommandFailure("storage", "storage error: disk full"), null, "storage error: disk full (storage)"],
    [
      "a refusal by the app's state, in the banner",
      new CommandFailure("configuration", "Stop capture before clearing traffic."),
      null,
      "Stop capture before clearing traffic. (configuration)",
    ],
    ["anything else thrown, in the banner", new Error("the window shell is not available"), null, "the window shell is not available"],
  ])("%s", (_name, error, atForm, inBanner) => {
    expect(formFailure(error)).toBe(atForm);
    expect(failure.value).toBe(inBanner);
  });
});
