// The proxy rule record as the rule commands read and write it, the editor's draft of it (every
// field as typed, so a failed save keeps the form as it was), the mapping between the two, the
// execution order the list shows and the one-line summaries of a rule.

export interface RuleHeader {
  name: string;
  value: string;
}

export type MatchCondition =
  | { type: "hostEquals" | "hostContains" | "pathStartsWith" | "methodEquals" | "urlContains"; value: string }
  | { type: "headerEquals"; name: string; value: string }
  | { type: "statusEquals"; value: number };

export type RuleAction =
  | { type: "mapLocal"; path: string; status: number; headers: RuleHeader[]; contentType: string | null }
  | { type: "mockResponse"; status: number; headers: RuleHeader[]; body: string; contentType: string | null }
  | { type: "mapRemote"; scheme: string; host: string; port: number }
  | { type: "rewriteUrl"; value: string }
  | { type: "rewriteRequestHeader" | "rewriteResponseHeader"; name: string; value: string | null }
  | { type: "rewriteBody"; find: string; replace: string }
  | { type: "block" }
  | { type: "delay"; milliseconds: number }
  | { type: "breakpoint" };

export interface ProxyRule {
  id: string;
  name: string;
  description: string | null;
  enabled: boolean;
  priority: number;
  matchers: MatchCondition[];
  actions: RuleAction[];
  createdAt: string;
  updatedAt: string;
}

export type ConditionType = MatchCondition["type"];
export type ActionType = RuleAction["type"];

export const CONDITION_TITLES: Record<ConditionType, string> = {
  hostEquals: "Host is",
  hostContains: "Host contains",
  pathStartsWith: "Path starts with",
  methodEquals: "Method is",
  headerEquals: "Request header is",
  statusEquals: "Response status is",
  urlContains: "URL contains",
};

export const ACTION_TITLES: Record<ActionType, string> = {
  mapLocal: "Map Local (answer with a file)",
  mockResponse: "Mock response",
  mapRemote: "Map Remote (send elsewhere)",
  rewriteUrl: "Rewrite URL",
  rewriteRequestHeader: "Set or remove a request header",
  rewriteResponseHeader: "Set or remove a response header",
  rewriteBody: "Rewrite body text",
  block: "Block (answer 403)",
  delay: "Delay",
  breakpoint: "Pause at a breakpoint",
};

// Every field of every kind, as typed. Switching the kind keeps what was typed for the others.
export interface ConditionDraft {
  type: ConditionType;
  name: string;
  value: string;
}

export interface ActionDraft {
  type: ActionType;
  path: string;
  status: string;
  headers: RuleHeader[];
  // The content type is optional and an empty one differs from none: it is used as stored.
  hasContentType: boolean;
  contentType: string;
  body: string;
  scheme: string;
  host: string;
  port: string;
  value: string;
  name: string;
  // A header rewrite without a value removes the header.
  remove: boolean;
  find: string;
  replace: string;
  milliseconds: string;
}

export interface RuleDraft {
  // Null until the rule is first saved: it gets its id then.
  id: string | null;
  createdAt: string | null;
  name: string;
  description: string;
  enabled: boolean;
  priority: string;
  conditions: ConditionDraft[];
  actions: ActionDraft[];
}

export function conditionDraft(type: ConditionType = "hostEquals", value = "", name = ""): ConditionDraft {
  return { type, name, value };
}

export function actionDraft(type: ActionType = "mockResponse", fields: Partial<ActionDraft> = {}): ActionDraft {
  return {
    type,
    path: "",
    status: "200",
    headers: [],
    hasContentType: false,
    contentType: "",
    body: "",
    scheme: "https",
    host: "",
    port: "443",
    value: "",
    name: "",
    remove: false,
    find: "",
    replace: "",
    milliseconds: "500",
    ...fields,
  };
}

export function emptyDraft(): RuleDraft {
  return {
    id: null,
    createdAt: null,
    name: "",
    description: "",
    enabled: true,
    priority: "0",
    conditions: [conditionDraft()],
    actions: [actionDraft()],
  };
}

export function draftFromRule(rule: ProxyRule): RuleDraft {
  return {
    id: rule.id,
    createdAt: rule.createdAt,
    name: rule.name,
    description: rule.description ?? "",
    enabled: rule.enabled,
    priority: String(rule.priority),
    conditions: rule.matchers.map((m) =>
      m.type === "headerEquals" ? conditionDraft(m.type, m.value, m.name) : conditionDraft(m.type, String(m.value)),
    ),
    actions: rule.actions.map(actionFromRecord),
  };
}

function actionFromRecord(action: RuleAction): ActionDraft {
  switch (action.type) {
    case "mapLocal":
    case "mockResponse":
      return actionDraft(action.type, {
        ...(action.type === "mapLocal" ? { path: action.path } : { body: action.body }),
        status: String(action.status),
        headers: action.headers.map((h) => ({ ...h })),
        hasContentType: action.contentType !== null,
        contentType: action.contentType ?? "",
      });
    case "mapRemote":
      return actionDraft(action.type, { scheme: action.scheme, host: action.host, port: String(action.port) });
    case "rewriteUrl":
      return actionDraft(action.type, { value: action.value });
    case "rewriteRequestHeader":
    case "rewriteResponseHeader":
      return actionDraft(action.type, { name: action.name, value: action.value ?? "", remove: action.value === null });
    case "rewriteBody":
      return actionDraft(action.type, { find: action.find, replace: action.replace });
    case "delay":
      return actionDraft(action.type, { milliseconds: String(action.milliseconds) });
    case "block":
    case "breakpoint":
      return actionDraft(action.type);
  }
}

// The whole-number checks the record's widths make. The contents (status ranges, blank values,
// the delay's limit) are the core's to check, so that the form shows its messages.
const WHOLE = /^\d+$/;

function whole(text: string, max: number): number | null {
  const trimmed = text.trim();
  if (!WHOLE.test(trimmed)) return null;
  const value = Number(trimmed);
  return value <= max ? value : null;
}

export const U16_MAX = 65535;
export const U32_MAX = 4294967295;

export function checkStatus(text: string): string | null {
  return whole(text, U16_MAX) === null ? "a status code is a whole number from 0 to 65535" : null;
}

export function checkPort(text: string): string | null {
  return whole(text, U16_MAX) === null ? "a port is a whole number from 0 to 65535" : null;
}

export function checkPriority(text: string): string | null {
  return whole(text, U32_MAX) === null ? "the priority is a whole number from 0 to 4294967295" : null;
}

export function checkMilliseconds(text: string): string | null {
  return whole(text, Number.MAX_SAFE_INTEGER) === null ? "the delay is a whole number of milliseconds" : null;
}

// The draft's field names, as the editor names its inputs, so a refusal points at one.
export function conditionField(index: number, part: string): string {
  return `condition-${index}-${part}`;
}

export function actionField(index: number, part: string): string {
  return `action-${index}-${part}`;
}

export type BuildResult = { rule: ProxyRule } | { error: string; field: string };

// The record a save sends. `now` is RFC 3339 text; a new rule takes `newId`.
export function ruleFromDraft(draft: RuleDraft, now: string, newId: () => string): BuildResult {
  const priority = whole(draft.priority, U32_MAX);
  if (priority === null) return { error: checkPriority(draft.priority)!, field: "priority" };
  const matchers: MatchCondition[] = [];
  for (const [i, c] of draft.conditions.entries()) {
    if (c.type === "statusEquals") {
      const status = whole(c.value, U16_MAX);
      if (status === null) return { error: checkStatus(c.value)!, field: conditionField(i, "value") };
      matchers.push({ type: c.type, value: status });
    } else if (c.type === "headerEquals") {
      matchers.push({ type: c.type, name: c.name, value: c.value });
    } else {
      matchers.push({ type: c.type, value: c.value });
    }
  }
  const actions: RuleAction[] = [];
  for (const [i, a] of draft.actions.entries()) {
    const built = actionFromDraft(a, i);
    if ("error" in built) return built;
    actions.push(built.action);
  }
  return {
    rule: {
      id: draft.id ?? newId(),
      name: draft.name,
      description: draft.description === "" ? null : draft.description,
      enabled: draft.enabled,
      priority,
      matchers,
      actions,
      createdAt: draft.createdAt ?? now,
      updatedAt: now,
    },
  };
}

function actionFromDraft(a: ActionDraft, i: number): { action: RuleAction } | { error: string; field: string } {
  const contentType = a.hasContentType ? a.contentType : null;
  const headers = a.headers.map((h) => ({ name: h.name, value: h.value }));
  switch (a.type) {
    case "mapLocal":
    case "mockResponse": {
      const status = whole(a.status, U16_MAX);
      if (status === null) return { error: checkStatus(a.status)!, field: actionField(i, "status") };
      return a.type === "mapLocal"
        ? { action: { type: a.type, path: a.path, status, headers, contentType } }
        : { action: { type: a.type, status, headers, body: a.body, contentType } };
    }
    case "mapRemote": {
      const port = whole(a.port, U16_MAX);
      if (port === null) return { error: checkPort(a.port)!, field: actionField(i, "port") };
      return { action: { type: a.type, scheme: a.scheme, host: a.host, port } };
    }
    case "rewriteUrl":
      return { action: { type: a.type, value: a.value } };
    case "rewriteRequestHeader":
    case "rewriteResponseHeader":
      return { action: { type: a.type, name: a.name, value: a.remove ? null : a.value } };
    case "rewriteBody":
      return { action: { type: a.type, find: a.find, replace: a.replace } };
    case "delay": {
      const milliseconds = whole(a.milliseconds, Number.MAX_SAFE_INTEGER);
      if (milliseconds === null) return { error: checkMilliseconds(a.milliseconds)!, field: actionField(i, "milliseconds") };
      return { action: { type: a.type, milliseconds } };
    }
    case "block":
    case "breakpoint":
      return { action: { type: a.type } };
  }
}

// The order the rules are considered in: priority, then the name's UTF-8 bytes, then the id.
// Switched-off rules take no part; the list shows them after the others, in the same order.
const encoder = new TextEncoder();

function compareBytes(a: string, b: string): number {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length;
}

export function compareRules(a: ProxyRule, b: ProxyRule): number {
  return a.priority - b.priority || compareBytes(a.name, b.name) || compareBytes(a.id.toLowerCase(), b.id.toLowerCase());
}

export function listOrder(rules: readonly ProxyRule[]): ProxyRule[] {
  return [...rules].sort((a, b) => Number(b.enabled) - Number(a.enabled) || compareRules(a, b));
}

// The priorities that put `moving` just before `other` (its neighbour in the order): swapped, or,
// when they are equal, `other` pushed one later (or `moving` one earlier at the top of the range).
export function swappedPriorities(moving: ProxyRule, other: ProxyRule): { moving: number; other: number } {
  if (moving.priority !== other.priority) return { moving: other.priority, other: moving.priority };
  return other.priority < U32_MAX
    ? { moving: other.priority, other: other.priority + 1 }
    : { moving: other.priority - 1, other: other.priority };
}

// What ends the walk over the rules for a request: the proxy answers it itself.
const ENDS_WALK = new Set<ActionType>(["mapLocal", "mockResponse", "block"]);

function quote(text: string): string {
  return JSON.stringify(text);
}

export function conditionSummary(m: MatchCondition): string {
  switch (m.type) {
    case "hostEquals":
      return `host = ${quote(m.value)}`;
    case "hostContains":
      return `host ∋ ${quote(m.value)}`;
    case "pathStartsWith":
      return `path ^= ${quote(m.value)}`;
    case "methodEquals":
      return `method = ${m.value.trim().toUpperCase()}`;
    case "headerEquals":
      return `${m.name}: ${quote(m.value)}`;
    case "statusEquals":
      return `status = ${m.value}`;
    case "urlContains":
      return `url ∋ ${quote(m.value)}`;
  }
}

export function actionSummary(a: RuleAction): string {
  switch (a.type) {
    case "mapLocal":
      return `Map Local ${a.path} (${a.status})`;
    case "mockResponse":
      return `mock ${a.status}${a.body ? `, ${encoder.encode(a.body).length} B body` : ""}`;
    case "mapRemote":
      return `Map Remote → ${a.scheme}://${a.host}:${a.port}`;
    case "rewriteUrl":
      return `URL → ${a.value}`;
    case "rewriteRequestHeader":
      return a.value === null ? `remove request ${a.name}` : `request ${a.name}: ${quote(a.value)}`;
    case "rewriteResponseHeader":
      return a.value === null ? `remove response ${a.name}` : `response ${a.name}: ${quote(a.value)}`;
    case "rewriteBody":
      return `body ${quote(a.find)} → ${quote(a.replace)}`;
    case "block":
      return "block (403)";
    case "delay":
      return `delay ${a.milliseconds} ms`;
    case "breakpoint":
      return "breakpoint";
  }
}

export interface RuleSummary {
  conditions: string;
  actions: string;
  // One sentence on how the rule takes part in the walk, when it is not plain.
  note: string | null;
}

export function summarize(rule: ProxyRule): RuleSummary {
  const conditions = rule.matchers.map(conditionSummary).join(" and ");
  const ends = rule.actions.findIndex((a) => ENDS_WALK.has(a.type));
  const responseOnly = rule.matchers.some((m) => m.type === "statusEquals");
  const actions = rule.actions.map(actionSummary).join(", ");
  let note: string | null = null;
  if (responseOnly) {
    note = "Has a status condition, so it applies to upstream responses only.";
  } else if (ends >= 0) {
    const skipped = rule.actions.length - ends - 1;
    note =
      `The proxy answers itself (${actionSummary(rule.actions[ends]!)}): later rules are not considered` +
      (skipped > 0 ? `, and the ${skipped} action${skipped === 1 ? "" : "s"} after it never run.` : ".");
  }
  return { conditions, actions, note };
}

// Headers a mock answer never carries as they are: the proxy sets these itself, the content type
// travels in its own field, and the body the form holds is already decoded.
const NOT_MOCKED = new Set([
  "te",
  "upgrade",
  "trailer",
  "connection",
  "keep-alive",
  "content-type",
  "content-length",
  "proxy-connection",
  "transfer-encoding",
  "content-encoding",
]);

export interface ExchangeSeed {
  method: string;
  host: string;
  path: string;
  response: { status: number; headers: RuleHeader[]; contentType: string | null } | null;
  // The captured response body as text, or null when there is none or it is not text.
  body: string | null;
}

// A rule for the user to trim: the exchange's host, path and method, answered by a mock of its
// response (status 200 and an empty body when it has none).
export function draftFromExchange(seed: ExchangeSeed): RuleDraft {
  const title = `${seed.method} ${seed.host}${seed.path}`;
  const response = seed.response;
  const status = response && response.status >= 100 && response.status <= 599 ? response.status : 200;
  const contentType = response?.contentType ?? response?.headers.find((h) => h.name.toLowerCase() === "content-type")?.value;
  return {
    ...emptyDraft(),
    name: [...title].slice(0, 160).join(""),
    conditions: [
      conditionDraft("hostEquals", seed.host),
      conditionDraft("pathStartsWith", seed.path),
      conditionDraft("methodEquals", seed.method),
    ],
    actions: [
      actionDraft("mockResponse", {
        status: String(status),
        headers: (response?.headers ?? []).filter((h) => !NOT_MOCKED.has(h.name.toLowerCase())).map((h) => ({ ...h })),
        hasContentType: contentType !== undefined && contentType !== null,
        contentType: contentType ?? "",
        body: seed.body ?? "",
      }),
    ],
  };
}
