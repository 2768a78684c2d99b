import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import type { Poller } from "../app/poller";
import { ScriptedIpc, settle } from "../app/testIpc";
import { showWaitingScreen } from "../app/testScreens";
import { CommandFailure } from "../ipc";
import { McpScreen } from "./McpScreen";

const config = {
  command: "/opt/tamberlow",
  args: ["--mcp-stdio", "/data"],
  dataRoot: "/data",
  allowBodies: false,
  tools: ["list_requests"],
  actionTools: ["create_mock_rule"],
  approvalTimeoutSecs: 120,
  note: "Local stdio server.",
};

const approval = (id: string, argumentsJson: string) => ({
  id,
  createdAt: "2026-12-27T12:00:00.000Z",
  expiresAt: "2099-01-01T00:00:00.000Z",
  clientName: "agent",
  toolName: "create_mock_rule",
  argumentsJson,
  status: "pending",
  approved: null,
  resultJson: null,
  error: null,
  resolvedAt: null,
});

const audit = (id: number) => ({ id, timestamp: "2026-12-27T12:00:00.000Z", toolName: "list_requests", clientName: null, argumentsJson: "{}", outcome: "success", approved: null, error: null });

async function show(ipc: ScriptedIpc) {
  return (await showWaitingScreen(ipc.answer("get_mcp_config", config), McpScreen)).poller;
}

const q = (css: string) => document.querySelector<HTMLElement>(css);

describe("the MCP screen", () => {
  let poller: Poller | null = null;
  afterEach(() => {
    poller?.stop();
    act(() => render(null, document.body));
  });

  it("shows an action as running until its result, which it lays out as text", async () => {
    const ipc = new ScriptedIpc().answer("list_mcp_approvals", [approval("a1", '{"name":"<b>x</b>","status":201}'), approval("a2", "{not json")]).answer("list_mcp_audit", []);
    poller = await show(ipc);
    expect(q("[data-approval=a1] .mcp-arguments")?.textContent).toBe('{\n  "name": "<b>x</b>",\n  "status": 201\n}');
    expect(q("[data-approval=a1] b")).toBeNull();
    // Arguments that do not parse are shown as they came.
    expect(q("[data-approval=a2] .mcp-arguments")?.textContent).toBe("{not json");

    ipc.hold("resolve_mcp_approval");
    await act(async () => q("[data-approval=a1] [name=approve]")!.click());
    expect(q("[data-approval=a1]")).toBeNull();
    expect(q("[data-decided=a1]")?.dataset.state).toBe("running");
    const call = ipc.take("resolve_mcp_approval");
    expect(call.args).toEqual({ approvalId: "a1", approved: true });
    await act(async () => {
      call.resolve({ id: "rule-1", name: "x" });
      await settle();
    });
    expect(q("[data-decided=a1]")?.dataset.state).toBe("executed");
    expect(q("[data-decided=a1] .mcp-result")?.textContent).toBe('{\n  "id": "rule-1",\n  "name": "x"\n}');
  });

  it.each([
    ["a failed action shows its error as the outcome", new CommandFailure("mcp_action", "status must be between 100 and 599"), "failed", null],
    ["an approval no longer pending says so and leaves", new CommandFailure("mcp_approval", "approval is already expired"), null, "approval is already expired"],
  ])("%s", async (_name, failure, state, notice) => {
    const ipc = new ScriptedIpc().answer("list_mcp_approvals", [approval("a1", "{}")]).answer("list_mcp_audit", []);
    ipc.answer("resolve_mcp_approval", () => {
      throw failure;
    });
    poller = await show(ipc);
    await act(async () => {
      q("[data-approval=a1] [name=approve]")!.click();
      await settle();
    });
    expect(q("[data-decided=a1]")?.dataset.state).toBe(state ?? undefined);
    if (state === "failed") expect(q("[data-decided=a1] .mcp-result")?.textContent).toBe(failure.message);
    expect(q("[data-notice] span")?.textContent).toBe(notice ?? undefined);
  });

  it("pages through the audit log fifty at a time", async () => {
    const ipc = new ScriptedIpc().answer("list_mcp_approvals", []);
    ipc.answer("list_mcp_audit", (args: { offset: number }) =>
      args.offset === 0 ? Array.from({ length: 50 }, (_, i) => audit(100 - i)) : [audit(50)],
    );
    poller = await show(ipc);
    expect(document.querySelectorAll("[data-audit]")).toHaveLength(50);
    expect((q("[name=audit-newer]") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      q("[name=audit-older]")!.click();
    });
    await act(settle);
    expect(ipc.calls.filter((c) => c.name === "list_mcp_audit").at(-1)?.args).toEqual({ limit: 50, offset: 50 });
    expect(document.querySelectorAll("[data-audit]")).toHaveLength(1);
    expect((q("[name=audit-older]") as HTMLButtonElement).disabled).toBe(true);
  });
});
