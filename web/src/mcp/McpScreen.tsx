import "./mcp.css";

import { useEffect, useState } from "preact/hooks";

import { showFailure } from "../app/failures";
import { useServices } from "../app/services";
import { CopyButton } from "../components/CopyButton";
import { EmptyState } from "../components/EmptyState";
import { Countdown, RelativeTime } from "../components/RelativeTime";
import { Notice } from "../components/Notice";
import { CommandFailure } from "../ipc";
import { AUDIT_PAGE, clientSnippet, type McpApproval, type McpAuditEntry, type McpConfig, prettyJson } from "./model";

// An approval decided in this window, and how it went.
interface Decided {
  approval: McpApproval;
  state: "running" | "executed" | "failed" | "denied";
  // The action's result as JSON text, or why it failed.
  text: string | null;
}

const DECIDED_KEPT = 20;

function Config({ config }: { config: McpConfig | null | undefined }) {
  if (config === undefined) return <EmptyState next="Reading the MCP configuration…" />;
  if (config === null) return <EmptyState next="The MCP configuration could not be read; the banner above says why." />;
  const snippet = clientSnippet(config);
  return (
    <div class="mcp-config">
      <p class="mcp-explain">
        Add this server to your AI agent's MCP configuration. It reads this data root; add <code>--allow-bodies</code> to
        the arguments to let it read bodies, and <code>--allow-actions</code> to let it ask for actions, each of which waits
        here for your approval.
      </p>
      <div class="mcp-snippet">
        <pre class="mono" data-field="snippet">
          {snippet}
        </pre>
        <CopyButton text={() => snippet} label="Copy configuration" name="copy-config" />
      </div>
      <dl class="mcp-facts">
        <dt>Read tools</dt>
        <dd data-field="tools">
          {config.tools.map((t) => (
            <code key={t}>{t}</code>
          ))}
        </dd>
        <dt>Action tools</dt>
        <dd data-field="action-tools">
          {config.actionTools.map((t) => (
            <code key={t}>{t}</code>
          ))}
        </dd>
        <dt>Approval time-out</dt>
        <dd data-field="timeout">{config.approvalTimeoutSecs} s; an action not approved by then is not run.</dd>
        <dt>Note</dt>
        <dd data-field="note">{config.note}</dd>
      </dl>
    </div>
  );
}

function Arguments({ text }: { text: string }) {
  return <pre class="mono mcp-arguments">{prettyJson(text)}</pre>;
}

function Pending({
  approval,
  onDecide,
}: {
  approval: McpApproval;
  onDecide: (approved: boolean) => void;
}) {
  return (
    <li class="mcp-approval" data-approval={approval.id}>
      <div class="mcp-approval-head">
        <code class="mcp-tool">{approval.toolName}</code>
        <span class="mcp-client">from {approval.clientName ?? "an unnamed client"}</span>
        <span class="mcp-expiry">
          expires in <Countdown until={new Date(approval.expiresAt).getTime()} />
        </span>
      </div>
      <Arguments text={approval.argumentsJson} />
      <div class="mcp-approval-actions">
        <button type="button" name="approve" class="primary" onClick={() => onDecide(true)}>
          Approve
        </button>
        <button type="button" name="deny" class="danger" onClick={() => onDecide(false)}>
          Deny
        </button>
      </div>
    </li>
  );
}

const DECIDED_TEXT: Record<Decided["state"], string> = {
  running: "Approved; the action is running in Tamberlow…",
  executed: "Approved and run. Its result went to the agent:",
  failed: "Approved, but the action failed; the agent was told:",
  denied: "Denied; the agent was told so.",
};

function DecidedItem({ decided }: { decided: Decided }) {
  return (
    <li class="mcp-decided" data-decided={decided.approval.id} data-state={decided.state}>
      <div class="mcp-approval-head">
        <code class="mcp-tool">{decided.approval.toolName}</code>
        <span class="mcp-client">from {decided.approval.clientName ?? "an unnamed client"}</span>
      </div>
      <p class="mcp-explain" aria-live="polite">
        {DECIDED_TEXT[decided.state]}
      </p>
      {decided.text !== null && (
        <pre class={decided.state === "failed" ? "mono mcp-result mcp-error" : "mono mcp-result"}>
          {decided.state === "executed" ? prettyJson(decided.text) : decided.text}
        </pre>
      )}
    </li>
  );
}

function approvalText(approved: boolean | null): string {
  return approved === null ? "—" : approved ? "approved" : "denied";
}

function Audit({ refreshKey }: { refreshKey: string }) {
  const { store } = useServices();
  const [offset, setOffset] = useState(0);
  const [rows, setRows] = useState<McpAuditEntry[] | null>(null);
  useEffect(() => {
    let live = true;
    store
      .invoke<McpAuditEntry[]>("list_mcp_audit", { limit: AUDIT_PAGE, offset })
      .then((r) => live && setRows(r))
      .catch(showFailure);
    return () => void (live = false);
  }, [offset, refreshKey]);

  return (
    <div class="mcp-audit">
      {rows === null ? (
        <EmptyState next="Reading the audit log…" />
      ) : rows.length === 0 ? (
        <EmptyState next={offset === 0 ? "No MCP tool calls yet: every call an agent makes is listed here." : "No older entries."} />
      ) : (
        <table class="mcp-audit-table" aria-label="MCP audit log" data-offset={offset}>
          <thead>
            <tr>
              <th scope="col">When</th>
              <th scope="col">Tool</th>
              <th scope="col">Client</th>
              <th scope="col">Outcome</th>
              <th scope="col">Approval</th>
              <th scope="col">Error</th>
              <th scope="col">Arguments</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.id} data-audit={r.id} data-outcome={r.outcome}>
                <td>
                  <RelativeTime at={r.timestamp} />
                </td>
                <td class="mono">{r.toolName}</td>
                <td>{r.clientName ?? "—"}</td>
                <td data-field="outcome">{r.outcome}</td>
                <td data-field="approval">{approvalText(r.approved)}</td>
                <td class="mcp-audit-error">{r.error ?? ""}</td>
                <td>
                  {r.argumentsJson === null ? (
                    "none"
                  ) : (
                    <details>
                      <summary>show</summary>
                      <Arguments text={r.argumentsJson} />
                    </details>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="mcp-pager">
        <button type="button" name="audit-newer" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - AUDIT_PAGE))}>
          Newer
        </button>
        <span class="mcp-explain">
          {rows && rows.length > 0 ? `Entries ${offset + 1}–${offset + rows.length}, newest first` : ""}
        </span>
        <button
          type="button"
          name="audit-older"
          disabled={rows === null || rows.length < AUDIT_PAGE}
          onClick={() => setOffset(offset + AUDIT_PAGE)}
        >
          Older
        </button>
      </div>
    </div>
  );
}

export function McpScreen() {
  const { store, waiting } = useServices();
  const invoke = store.invoke;
  const approvals = waiting.approvals.value;
  const [config, setConfig] = useState<McpConfig | null | undefined>(undefined);
  const [decided, setDecided] = useState<Decided[]>([]);
  const [notice, setNotice] = useState<string | null>(null);
  // Every decision and every new request writes an audit row.
  const [audits, setAudits] = useState(0);

  useEffect(() => {
    invoke<McpConfig>("get_mcp_config").then(setConfig, (error) => {
      setConfig(null);
      showFailure(error);
    });
  }, []);

  const update = (id: string, change: Partial<Decided>) =>
    setDecided((list) => list.map((d) => (d.approval.id === id ? { ...d, ...change } : d)));

  const decide = async (approval: McpApproval, approved: boolean) => {
    setNotice(null);
    waiting.drop("mcp", approval.id);
    setDecided((list) => [{ approval, state: approved ? "running" : "denied", text: null } as Decided, ...list].slice(0, DECIDED_KEPT));
    try {
      const result = await invoke<unknown>("resolve_mcp_approval", { approvalId: approval.id, approved });
      if (approved) update(approval.id, { state: "executed", text: JSON.stringify(result) });
    } catch (error) {
      if (error instanceof CommandFailure && error.code === "mcp_action") {
        update(approval.id, { state: "failed", text: error.message });
      } else {
        // Expired, or decided elsewhere first: nothing was done here.
        setDecided((list) => list.filter((d) => d.approval.id !== approval.id));
        if (error instanceof CommandFailure && (error.code === "mcp_approval" || error.code === "not_found")) setNotice(error.message);
        else {
          waiting.restore("mcp", approval.id);
          showFailure(error);
        }
      }
    }
    setAudits((n) => n + 1);
  };

  return (
    <section class="screen mcp" data-screen="mcp" aria-labelledby="screen-mcp">
      <h1 id="screen-mcp">MCP</h1>
      <h2>Connect an agent</h2>
      <Config config={config} />

      <h2>
        Waiting for approval <span class="mcp-count">{approvals.length}</span>
      </h2>
      {notice && (
        <Notice text={notice} onDismiss={() => setNotice(null)} />
      )}
      {approvals.length === 0 ? (
        <EmptyState next="No action is waiting: when an agent started with --allow-actions asks for one, it appears here." />
      ) : (
        <ul class="mcp-approvals" aria-label="Waiting for approval">
          {approvals.map((a) => (
            <Pending key={a.id} approval={a} onDecide={(approved) => void decide(a, approved)} />
          ))}
        </ul>
      )}
      {decided.length > 0 && (
        <>
          <h3>Decided here</h3>
          <ul class="mcp-approvals" aria-label="Decided here">
            {decided.map((d) => (
              <DecidedItem key={d.approval.id} decided={d} />
            ))}
          </ul>
        </>
      )}

      <h2>Audit log</h2>
      <Audit refreshKey={`${audits}:${approvals.map((a) => a.id).join(",")}`} />
    </section>
  );
}
