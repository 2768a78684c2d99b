import { describe, expect, it } from "vitest";

import { compareRows, compileFilter, type ExchangeFilter, trimWhiteSpace } from "./model";
import { summary } from "./testStore";

const session = "0190a000-0000-7000-8000-00000000000b";
const row = summary({
  sessionId: session,
  method: "POST",
  host: "Api.Example.test",
  path: "/v1/Users",
  queryString: "page=2",
  statusCode: 404,
  contentType: "application/json; charset=utf-8",
  clientApp: "Firefox",
  contentKind: "json",
  scheme: "https",
  state: "completed",
});
const socket = summary({ scheme: "https", protocol: "websocket", isWebsocket: true, statusCode: 101, clientApp: null });
const pending = summary({ scheme: "http", state: "pending", statusCode: 200, host: "Überall.test", path: "/É" });
const noStatus = summary({ scheme: "http", state: "failed", statusCode: null });

describe("live rows follow the store's filter rules", () => {
  const cases: Array<[string, ExchangeFilter, typeof row, boolean]> = [
    ["no filter", {}, row, true],
    ["session", { sessionId: session }, row, true],
    ["other session", { sessionId: session }, socket, false],
    ["search folds ASCII case", { search: "API.EXAMPLE" }, row, true],
    ["search spans joined fields", { search: "post api.example.test /v1" }, row, true],
    ["search finds the status code", { search: "404" }, row, true],
    ["search finds the query string", { search: "PAGE=2" }, row, true],
    ["search finds the client", { search: "firefox" }, row, true],
    ["search finds a content type", { search: "charset=UTF-8" }, row, true],
    ["search is trimmed", { search: "  users\t" }, row, true],
    ["search all is no search", { search: "all" }, socket, true],
    ["search misses", { search: "nothing-like-it" }, row, false],
    ["search leaves other letters' case", { search: "überall" }, pending, false],
    ["search keeps other letters as typed", { search: "Überall.test /É" }, pending, true],
    ["transport with blanks", { transport: " websocket " }, socket, true],
    ["transport https leaves WebSocket out", { transport: "https" }, socket, false],
    ["transport https", { transport: "https" }, row, true],
    ["transport http", { transport: "http" }, row, false],
    ["transport in capitals selects nothing", { transport: "WebSocket" }, socket, false],
    ["transport empty is no condition", { transport: "" }, socket, true],
    ["content", { content: "json" }, row, true],
    ["content other kind", { content: "media" }, row, false],
    ["status class by code", { status: "client-error" }, row, true],
    ["status success", { status: "success" }, row, false],
    ["failed is any state but completed, code or not", { status: "failed" }, pending, true],
    ["failed leaves completed out", { status: "failed" }, row, false],
    ["no code is in no code class", { status: "server-error" }, noStatus, false],
    ["failed without a code", { status: "failed" }, noStatus, true],
    ["client exact", { app: "Firefox" }, row, true],
    ["client is case-sensitive", { app: "firefox" }, row, false],
    ["no client is Other", { app: "Other" }, socket, true],
    ["a client is not Other", { app: "Other" }, row, false],
    ["host exact and trimmed", { domain: " Api.Example.test " }, row, true],
    ["host is case-sensitive", { domain: "api.example.test" }, row, false],
    ["every condition at once", { sessionId: session, search: "users", transport: "https", content: "json", status: "client-error", app: "Firefox", domain: "Api.Example.test" }, row, true],
  ];
  it.each(cases)("%s", (_name, filter, subject, expected) => {
    expect(compileFilter(filter)(subject)).toBe(expected);
  });
});

describe("list order and trimming", () => {
  it("orders by start time, then sequence, newest first", () => {
    const a = summary({ startedAt: "2026-01-01T00:00:02.000Z", sequence: 1 });
    const b = summary({ startedAt: "2026-01-01T00:00:01.000Z", sequence: 9 });
    const c = summary({ startedAt: "2026-01-01T00:00:01.000Z", sequence: 3 });
    expect([c, a, b].sort(compareRows)).toEqual([a, b, c]);
  });

  it("orders a start written without its zero fraction by its time, not its text", () => {
    const whole = summary({ startedAt: "2026-01-01T00:00:05Z" });
    const later = summary({ startedAt: "2026-01-01T00:00:05.001Z" });
    const earlier = summary({ startedAt: "2026-01-01T00:00:04.999Z" });
    expect([whole, earlier, later].sort(compareRows)).toEqual([later, whole, earlier]);
  });

  it.each([
    ["\u0085x\u3000", "x"],
    ["\ufeffx", "\ufeffx"],
    [" \t\n", ""],
  ])("trims Unicode white space only: %j", (text, trimmed) => {
    expect(trimWhiteSpace(text)).toBe(trimmed);
  });
});
