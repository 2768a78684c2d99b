import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type Services, ServicesContext } from "../app/services";
import { ScriptedIpc, settle } from "../app/testIpc";
import { BodySection } from "./detailPanels";
import type { BodyReference } from "./exchange";

const body = (id: string, contentType: string | null, extra: Partial<BodyReference> = {}): BodyReference => ({
  id,
  kind: "response",
  contentType,
  sizeBytes: 4,
  capturedBytes: 4,
  truncated: false,
  sha256: "",
  ...extra,
});

const payload = (text: string) => ({ dataBase64: btoa(text), byteLength: text.length });

describe("the body section", () => {
  let ipc: ScriptedIpc;
  const show = (reference: BodyReference | null) =>
    act(() =>
      render(
        <ServicesContext.Provider value={{ ipc } as unknown as Services}>
          <BodySection body={reference} label="Response body" />
        </ServicesContext.Provider>,
        document.body,
      ),
    );
  const view = () => document.querySelector<HTMLElement>(".traffic-body-view");

  beforeEach(() => {
    ipc = new ScriptedIpc();
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => {
    act(() => render(null, document.body));
    vi.useRealTimers();
  });

  it("drops the answer for a body no longer shown", async () => {
    ipc.hold("read_exchange_body");
    show(body("a", "text/plain"));
    show(body("b", "text/plain"));
    const [first, second] = [ipc.take("read_exchange_body"), ipc.take("read_exchange_body")];
    expect([first.args, second.args]).toEqual([{ bodyId: "a" }, { bodyId: "b" }]);
    await act(async () => {
      second.resolve(payload("second"));
      await settle();
      first.resolve(payload("first"));
      await settle();
    });
    expect(view()?.dataset.state).toBe("shown");
    expect(document.querySelector(".text-view-body")?.textContent).toBe("second");
  });

  it.each([
    ["JSON opens formatted", "application/json", '{"a":1}', "json"],
    ["an octet stream opens in hex", "application/octet-stream", "\u0000\u0001", "hex"],
    ["a form opens as fields", "application/x-www-form-urlencoded", "a=1&b=2", "form"],
  ])("%s", async (_name, contentType, text, viewer) => {
    ipc.answer("read_exchange_body", payload(text));
    show(body("c", contentType));
    await act(() => settle());
    expect(view()?.dataset.viewer).toBe(viewer);
  });

  it("says when the body was cut, when none was stored and when reading failed", async () => {
    ipc.answer("read_exchange_body", () => {
      throw new Error("storage error: body c failed its integrity check");
    });
    show(body("c", "text/plain", { truncated: true, sizeBytes: 9000, capturedBytes: 2048 }));
    await act(() => settle());
    expect(document.querySelector(".traffic-body-cut")?.textContent).toContain("Cut at the capture limit");
    expect(document.querySelector(".traffic-body-error")?.textContent).toContain("failed its integrity check");
    show(null);
    expect(document.querySelector(".traffic-body-none")?.textContent).toBe("No body stored.");
  });

  it("switches the viewer and keeps the pick for the next body of that kind", async () => {
    ipc.answer("read_exchange_body", payload('{"a":1}'));
    show(body("d", "application/json"));
    await act(() => settle());
    act(() => document.querySelector<HTMLButtonElement>("button[name=viewer-hex]")!.click());
    expect(view()?.dataset.viewer).toBe("hex");
    show(body("e", "application/problem+json"));
    await act(() => settle());
    expect(view()?.dataset.viewer).toBe("hex");
    act(() => document.querySelector<HTMLButtonElement>("button[name=viewer-json]")!.click());
    expect(view()?.dataset.viewer).toBe("json");
  });
});
