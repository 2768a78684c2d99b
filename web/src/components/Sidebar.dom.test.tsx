import { signal } from "@preact/signals";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import type { WaitingLists } from "../app/poller";
import { type Services, ServicesContext } from "../app/services";
import { Sidebar } from "./Sidebar";

describe("Sidebar", () => {
  afterEach(() => render(null, document.body));

  it("shows the waiting counts as live badges that say what waits", () => {
    const counts = { breakpoints: signal(0), interceptor: signal(0), mcp: signal(0) };
    const waiting = counts as unknown as WaitingLists;
    act(() =>
      render(
        <ServicesContext.Provider value={{ waiting } as Services}>
          <Sidebar />
        </ServicesContext.Provider>,
        document.body,
      ),
    );
    const badge = (section: string) => document.querySelector(`[data-section=${section}] [role=status]`);
    // Present while empty, so that the first count is announced.
    for (const section of ["breakpoints", "interceptor", "mcp"]) expect(badge(section)?.textContent).toBe("");
    expect(badge("traffic")).toBeNull();
    act(() => {
      counts.breakpoints.value = 2;
      counts.mcp.value = 1;
    });
    expect(badge("breakpoints")?.textContent).toBe("22 paused");
    expect(badge("breakpoints")?.querySelector(".visually-hidden")?.textContent).toBe("2 paused");
    expect(badge("mcp")?.querySelector(".visually-hidden")?.textContent).toBe("1 waiting for approval");
    expect(badge("interceptor")?.textContent).toBe("");
    expect(document.querySelector("[data-section=breakpoints]")?.textContent).toBe("Breakpoints22 paused");
  });
});
