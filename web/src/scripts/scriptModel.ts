// The user script record and the test run's records as the script commands carry them, the
// editor's limits, the sample request and response (typed, as JSON, or from a captured exchange)
// and what a test run changed.

import { exchangeUrl, type ExchangeDetail } from "../traffic/exchange";

export type ScriptPhase = "request" | "response" | "both";

export interface UserScript {
  id: string;
  name: string;
  description: string | null;
  enabled: boolean;
  priority: number;
  phase: ScriptPhase;
  code: string;
  createdAt: string;
  updatedAt: string;
}

export type Headers = Record<string, string>;

export interface ScriptRequest {
  method: string;
  url: string;
  headers: Headers;
  body: string | null;
}

export interface ScriptResponse {
  statusCode: number;
  headers: Headers;
  body: string | null;
}

export interface ScriptLogEntry {
  id: string;
  timestamp: string;
  scriptId: string | null;
  scriptName: string;
  phase: "request" | "response";
  level: "log" | "error";
  message: string;
}

export interface ScriptTestResult {
  request: ScriptRequest;
  response: ScriptResponse;
  shared: unknown;
  logs: string[];
  logEntries: ScriptLogEntry[];
  durationMs: number;
}

export interface Sample {
  request: ScriptRequest;
  response: ScriptResponse;
}

export const NAME_LIMIT = 160;
export const CODE_LIMIT = 204800;
export const CONSOLE_CAPACITY = 500;

export const PHASE_TITLES: Record<ScriptPhase, string> = {
  request: "Requests",
  response: "Responses",
  both: "Both",
};

export const STARTER_CODE = `// onRequest runs before the request goes upstream, onResponse before the answer goes back.
// Change request, response or shared in place; console.log lines go to the console.
function onRequest(request, response) {
  request.headers["x-debug"] = "1";
}
`;

const encoder = new TextEncoder();

export function codeBytes(code: string): number {
  return encoder.encode(code).length;
}

// What the editor says about the two limits: nothing until a value nears its limit.
export function limitNotes(name: string, code: string): { name: string | null; code: string | null } {
  const chars = [...name].length;
  const bytes = codeBytes(code);
  return {
    name: chars > NAME_LIMIT - 20 ? `${chars} of ${NAME_LIMIT} characters.` : null,
    code:
      bytes > CODE_LIMIT * 0.9
        ? `${(bytes / 1024).toFixed(1)} of 200 KiB of code${bytes > CODE_LIMIT ? ": over the limit, so it cannot be saved or run." : "."}`
        : null,
  };
}

export const DEFAULT_SAMPLE: Sample = {
  request: { method: "GET", url: "https://api.example.test/items?page=1", headers: { accept: "application/json" }, body: null },
  response: { statusCode: 200, headers: { "content-type": "application/json" }, body: '{"items":[]}' },
};

// One header a line, "Name: value"; a name given twice keeps the later value, as a script sees it.
export function headersFromText(text: string): { headers: Headers } | { error: string } {
  const headers: Headers = {};
  for (const [i, line] of text.split("\n").entries()) {
    if (line.trim() === "") continue;
    const colon = line.indexOf(":");
    if (colon <= 0) return { error: `line ${i + 1} is not "Name: value"` };
    headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  return { headers };
}

export function headersToText(headers: Headers): string {
  return Object.entries(headers)
    .map(([name, value]) => `${name}: ${value}`)
    .join("\n");
}

function isHeaders(value: unknown): value is Headers {
  return value !== null && typeof value === "object" && !Array.isArray(value) && Object.values(value).every((v) => typeof v === "string");
}

function isBody(value: unknown): value is string | null | undefined {
  return value === undefined || value === null || typeof value === "string";
}

// The sample as JSON text, and back: the shape the test command reads, checked here so a slip
// is named before anything is sent.
export function sampleToJson(sample: Sample): string {
  return JSON.stringify(sample, null, 2);
}

export function sampleFromJson(text: string): { sample: Sample } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return { error: `the sample is not JSON: ${error instanceof Error ? error.message : String(error)}` };
  }
  const v = value as { request?: Record<string, unknown>; response?: Record<string, unknown> } | null;
  const request = v?.request;
  const response = v?.response;
  if (!request || typeof request !== "object") return { error: "the sample needs a request object" };
  if (typeof request.method !== "string" || typeof request.url !== "string") return { error: "the request needs a method and a url as texts" };
  if (!isHeaders(request.headers)) return { error: "the request's headers are an object of texts" };
  if (!isBody(request.body)) return { error: "the request's body is a text or null" };
  if (!response || typeof response !== "object") return { error: "the sample needs a response object" };
  const status = response.statusCode;
  if (typeof status !== "number" || !Number.isInteger(status) || status < 0 || status > 65535) {
    return { error: "the response's statusCode is a whole number from 0 to 65535" };
  }
  if (!isHeaders(response.headers)) return { error: "the response's headers are an object of texts" };
  if (!isBody(response.body)) return { error: "the response's body is a text or null" };
  return {
    sample: {
      request: { method: request.method, url: request.url, headers: request.headers, body: request.body ?? null },
      response: { statusCode: status, headers: response.headers, body: response.body ?? null },
    },
  };
}

function headerMap(headers: readonly { name: string; value: string }[]): Headers {
  const map: Headers = {};
  for (const h of headers) map[h.name.toLowerCase()] = h.value;
  return map;
}

// A sample from a captured exchange; bodies are the texts read for it (null: none, or not text).
export function sampleFromExchange(exchange: ExchangeDetail, requestBody: string | null, responseBody: string | null): Sample {
  const r = exchange.response;
  return {
    request: { method: exchange.request.method, url: exchangeUrl(exchange.request), headers: headerMap(exchange.request.headers), body: requestBody },
    response: r
      ? { statusCode: r.status, headers: headerMap(r.headers), body: responseBody }
      : { ...DEFAULT_SAMPLE.response, headers: { ...DEFAULT_SAMPLE.response.headers } },
  };
}

export interface Change {
  part: string;
  before: string | null;
  after: string | null;
}

function headerChanges(part: string, before: Headers, after: Headers): Change[] {
  const names = [...new Set([...Object.keys(before), ...Object.keys(after)])].sort();
  return names
    .filter((n) => before[n] !== after[n])
    .map((n) => ({ part: `${part} header ${n}`, before: before[n] ?? null, after: after[n] ?? null }));
}

// What a test run changed, part by part; an absent side means the part was added or removed.
export function changes(sample: Sample, result: Sample): Change[] {
  const out: Change[] = [];
  const field = (part: string, before: string | null, after: string | null) => {
    if (before !== after) out.push({ part, before, after });
  };
  field("request method", sample.request.method, result.request.method);
  field("request url", sample.request.url, result.request.url);
  out.push(...headerChanges("request", sample.request.headers, result.request.headers));
  field("request body", sample.request.body, result.request.body);
  field("response status", String(sample.response.statusCode), String(result.response.statusCode));
  out.push(...headerChanges("response", sample.response.headers, result.response.headers));
  field("response body", sample.response.body, result.response.body);
  return out;
}
