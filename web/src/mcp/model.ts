// MCP records as the core sends them, and the one way their JSON texts are shown.

export interface McpConfig {
  command: string;
  args: string[];
  dataRoot: string;
  allowBodies: boolean;
  tools: string[];
  actionTools: string[];
  approvalTimeoutSecs: number;
  note: string;
}

export interface McpApproval {
  id: string;
  createdAt: string;
  expiresAt: string;
  clientName: string | null;
  toolName: string;
  argumentsJson: string;
  status: string;
  approved: boolean | null;
  resultJson: string | null;
  error: string | null;
  resolvedAt: string | null;
}

export interface McpAuditEntry {
  id: number;
  timestamp: string;
  toolName: string;
  clientName: string | null;
  argumentsJson: string | null;
  outcome: string;
  approved: boolean | null;
  error: string | null;
}

export const AUDIT_PAGE = 50;

// A JSON text laid out two spaces per level; a text that does not parse is shown as it came.
export function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

// What an agent's client configuration holds to start this server.
export function clientSnippet(config: McpConfig): string {
  return JSON.stringify({ command: config.command, args: config.args }, null, 2);
}
