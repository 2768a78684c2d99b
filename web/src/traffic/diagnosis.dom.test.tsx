import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { type Services, ServicesContext } from "../app/services";
import { ScriptedIpc, settle } from "../app/testIpc";
import { CommandFailure } from "../ipc";
import { type AiAnalysis, DiagnosisPanel } from "./diagnosisPanel";

const preview = {
  input: {
    exchangeId: "ex",
    method: "GET",
    url: "http://h/p",
    statusCode: 500,
    state: "completed",
    error: null,
    durationMs: 3,
    requestHeaders: [{ name: "Authorization", value: "[REDACTED]" }],
    responseHeaders: [],
    requestBody: null,
    responseBody: null,
  },
  hits: [{}],
  bodiesIncluded: false,
};

const analysis: AiAnalysis = {
  id: "an-1",
  exchangeId: "ex",
  provider: "Fake",
  model: "m",
  diagnostic: { summary: "the upstream failed", severity: "high", possibleCauses: [], recommendedActions: [], confidence: 0.5 },
  createdAt: "2026-12-27T10:00:00Z",
};

describe("the Diagnosis tab", () => {
  let ipc: ScriptedIpc;
  const show = (id = "ex") =>
    act(() =>
      render(
        <ServicesContext.Provider value={{ ipc } as unknown as Services}>
          <DiagnosisPanel exchangeId={id} />
        </ServicesContext.Provider>,
        document.body,
      ),
    );
  const button = (name: string) => document.querySelector<HTMLButtonElement | HTMLInputElement>(`[name=${name}]`);

  beforeEach(() => {
    ipc = new ScriptedIpc().answer("preview_ai_redaction", preview).answer("list_ai_analyses", []);
  });
  afterEach(() => render(null, document.body));

  it.each([
    ["a provider off this machine needs the box ticked first", false, true],
    ["a local provider needs no box", true, false],
  ])("%s", async (_name, localOnly, box) => {
    ipc.answer("get_ai_settings", { provider: { localOnly, displayName: "Fake" }, externalConsent: true });
    ipc.answer("analyze_ai_exchange", { analysis, preview });
    show();
    await act(() => settle());
    expect(document.body.textContent).toContain("[REDACTED]");
    expect(button("ai-consent") !== null).toBe(box);
    expect((button("analyze") as HTMLButtonElement).disabled).toBe(box);
    if (box) act(() => (button("ai-consent") as HTMLInputElement).click());
    await act(async () => {
      (button("analyze") as HTMLButtonElement).click();
      await settle();
    });
    expect(ipc.calls.find((c) => c.name === "analyze_ai_exchange")?.args).toEqual({ exchangeId: "ex", consentExternal: !localOnly });
    expect(document.querySelector("[data-analysis=an-1]")?.textContent).toContain("the upstream failed");
  });

  it("explains the consent error and shows other errors as the command's message", async () => {
    ipc.answer("get_ai_settings", { provider: { localOnly: false }, externalConsent: false });
    ipc.answer("analyze_ai_exchange", () => {
      throw new CommandFailure("ai_consent", "external analysis requires explicit user consent");
    });
    show();
    await act(() => settle());
    act(() => (button("ai-consent") as HTMLInputElement).click());
    await act(async () => {
      (button("analyze") as HTMLButtonElement).click();
      await settle();
    });
    const error = document.querySelector<HTMLElement>(".traffic-diagnosis-error");
    expect(error?.dataset.code).toBe("ai_consent");
    expect(error?.textContent).toContain("external analysis requires explicit user consent");
    expect(button("open-ai-settings")).not.toBeNull();

    ipc.answer("analyze_ai_exchange", () => {
      throw new CommandFailure("ai_provider", "provider answered 500");
    });
    await act(async () => {
      (button("analyze") as HTMLButtonElement).click();
      await settle();
    });
    expect(document.querySelector(".traffic-diagnosis-error")?.textContent).toContain("provider answered 500");
    expect(button("open-ai-settings")).toBeNull();
  });

  it("keeps waiting when the tab is left and lists the answer when it comes back", async () => {
    ipc.answer("get_ai_settings", { provider: { localOnly: true } });
    ipc.hold("analyze_ai_exchange");
    show();
    await act(() => settle());
    act(() => (button("analyze") as HTMLButtonElement).click());
    act(() => render(null, document.body));
    show();
    await act(() => settle());
    expect(document.querySelector<HTMLElement>(".traffic-diagnosis")?.dataset.waiting).toBe("true");
    ipc.answer("list_ai_analyses", [analysis]);
    await act(async () => {
      ipc.take("analyze_ai_exchange").resolve({ analysis, preview });
      await settle(20);
    });
    expect(document.querySelector<HTMLElement>(".traffic-diagnosis")?.dataset.waiting).toBe("false");
    expect(document.querySelector("[data-analysis=an-1]")).not.toBeNull();
  });
});
