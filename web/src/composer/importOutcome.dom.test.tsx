import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";

import { ImportOutcome } from "./ComposerScreen";

describe("ImportOutcome", () => {
  it("shows the session, the count and every warning as text", () => {
    const host = document.createElement("div");
    const session = { id: "s", name: "HAR import <i>now</i>", startedAt: "t", endedAt: "t", exchangeCount: 1, notes: null };
    const warnings = ["entry 2 metadata: <img src=x onerror=alert(1)>", "entry 3 finalize: disk full"];
    act(() => render(<ImportOutcome kind="har" state={{ state: "done", file: "a.har", har: { session, imported: 1, warnings } }} />, host));
    expect(host.querySelector(".composer-session-name")?.textContent).toBe("HAR import <i>now</i>");
    expect([...host.querySelectorAll(".composer-warnings li")].map((li) => li.textContent)).toEqual(warnings);
    expect(host.querySelector("img, i")).toBeNull();
    expect(host.textContent).toContain("1 exchange imported");
  });
});
