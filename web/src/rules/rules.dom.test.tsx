import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { type Services, ServicesContext } from "../app/services";
import { ScriptedIpc, settle } from "../app/testIpc";
import type { ExchangeDetail } from "../traffic/exchange";
import type { ProxyRule } from "./ruleForm";
import { RulesScreen } from "./RulesScreen";
import { ruleSeed } from "./seed";

function rule(id: string, name: string, priority: number): ProxyRule {
  return {
    id,
    name,
    description: null,
    enabled: true,
    priority,
    matchers: [{ type: "hostEquals", value: "a.test" }],
    actions: [{ type: "block" }],
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
  };
}

const exchange = {
  id: "ex",
  request: { method: "GET", scheme: "http", host: "img.test", port: 80, path: "/logo.png", queryString: "", headers: [] },
  response: {
    status: 200,
    contentType: "image/png",
    headers: [{ name: "Content-Type", value: "image/png" }],
    body: { id: "body-1", kind: "response", contentType: "image/png", sizeBytes: 4, capturedBytes: 4, truncated: false, sha256: "" },
  },
} as unknown as ExchangeDetail;

describe("the rules screen", () => {
  let ipc: ScriptedIpc;
  const show = () =>
    act(() =>
      render(
        <ServicesContext.Provider value={{ ipc } as unknown as Services}>
          <RulesScreen />
        </ServicesContext.Provider>,
        document.body,
      ),
    );
  const value = (name: string) => document.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[name="${name}"]`)?.value;

  beforeEach(() => {
    ipc = new ScriptedIpc();
  });
  afterEach(() => {
    act(() => render(null, document.body));
    ruleSeed.value = null;
  });

  it("starts a rule from an exchange whose body is not text with an empty mock body and says why", async () => {
    ipc.answer("list_rules", []);
    // PNG bytes: not UTF-8.
    ipc.answer("read_exchange_body", { dataBase64: "iVBORw==", byteLength: 4 });
    ruleSeed.value = exchange;
    show();
    await act(settle);
    await act(settle);
    expect(ipc.calls.find((c) => c.name === "read_exchange_body")?.args).toEqual({ bodyId: "body-1" });
    expect([value("condition-0-value"), value("condition-1-value"), value("condition-2-value")]).toEqual(["img.test", "/logo.png", "GET"]);
    expect(value("action-0-body")).toBe("");
    expect(value("action-0-content-type")).toBe("image/png");
    expect(document.querySelector(".rules-editor-note")?.textContent).toContain("The captured body is not text, so the mock starts with an empty body.");
    expect(ruleSeed.value).toBeNull();
  });

  it("moves a rule up with two saves that swap the priorities, then reads the list again", async () => {
    let rules = [rule("b", "second", 5), rule("a", "first", 1)];
    ipc.answer("list_rules", () => rules);
    const saved: ProxyRule[] = [];
    ipc.answer("save_rule", (args: object | undefined) => {
      const r = (args as { rule: ProxyRule }).rule;
      saved.push(r);
      rules = rules.map((old) => (old.id === r.id ? r : old));
      return r;
    });
    show();
    await act(settle);
    const names = () => [...document.querySelectorAll<HTMLElement>(".rules-row")].map((r) => r.dataset.name);
    expect(names()).toEqual(["first", "second"]);
    act(() => document.querySelector<HTMLButtonElement>('.rules-row[data-name="second"] button[name=move-up]')!.click());
    await act(settle);
    await act(settle);
    expect(saved.map((r) => [r.id, r.priority])).toEqual([
      ["b", 1],
      ["a", 5],
    ]);
    expect(names()).toEqual(["second", "first"]);
    expect(ipc.count("list_rules")).toBe(2);
  });
});
