import { describe, expect, it } from "vitest";

import { decisionOf, type Edits, editsOf, type PausedBreakpoint, statusProblem } from "./model";

const request: PausedBreakpoint = {
  id: "p1",
  phase: "request",
  method: "POST",
  url: "http://127.0.0.1:9/orders",
  statusCode: null,
  headers: { "x-b": "2", accept: "*/*", "content-type": "application/json" },
  body: '{"a":1}',
  createdAt: "2026-12-27T12:00:00Z",
};

const response: PausedBreakpoint = { ...request, id: "p2", phase: "response", statusCode: 200, body: null };

function edited(paused: PausedBreakpoint, change: (e: Edits) => void): Edits {
  const edits = editsOf(paused);
  change(edits);
  return edits;
}

describe("the breakpoint editor's decision", () => {
  it("opens with the headers in name order", () => {
    expect(editsOf(request).headers.map((h) => h.name)).toEqual(["accept", "content-type", "x-b"]);
  });

  const allHeaders = (extra: Record<string, string>) => ({ accept: "*/*", "content-type": "application/json", "x-b": "2", ...extra });

  it.each<[string, PausedBreakpoint, (e: Edits) => void, object]>([
    ["nothing changed sends no part", request, () => {}, { abort: false }],
    ["a changed method and URL", request, (e) => ((e.method = "PUT"), (e.url = "http://127.0.0.1:9/x")), { abort: false, method: "PUT", url: "http://127.0.0.1:9/x" }],
    ["one changed header sends the whole set", request, (e) => (e.headers[2]!.value = "3"), { abort: false, headers: allHeaders({ "x-b": "3" }) }],
    ["a removed header", request, (e) => e.headers.splice(0, 1), { abort: false, headers: { "content-type": "application/json", "x-b": "2" } }],
    ["an added header with its name trimmed", request, (e) => e.headers.push({ name: " x-new ", value: "v" }), { abort: false, headers: allHeaders({ "x-new": "v" }) }],
    ["an added row left empty is no change", request, (e) => e.headers.push({ name: " ", value: "" }), { abort: false }],
    ["rows reordered are no change", request, (e) => e.headers.reverse(), { abort: false }],
    ["a changed body", request, (e) => (e.body = ""), { abort: false, body: "" }],
    ["a response's changed status, trimmed", response, (e) => (e.status = " 404 "), { abort: false, statusCode: 404 }],
    ["a response's method and URL are not its to change", response, (e) => ((e.method = "PUT"), (e.url = "x")), { abort: false }],
    ["a body that is not text is never sent", response, (e) => (e.body = "typed anyway"), { abort: false }],
  ])("%s", (_name, paused, change, decision) => {
    expect(decisionOf(paused, edited(paused, change))).toEqual(decision);
  });

  it.each([
    ["100", null],
    ["999", null],
    [" 201 ", null],
    ["99", "The status must be a number from 100 to 999."],
    ["1000", "The status must be a number from 100 to 999."],
    ["20x", "The status must be a number from 100 to 999."],
    ["", "The status must be a number from 100 to 999."],
    ["2e2", "The status must be a number from 100 to 999."],
  ])("status %j", (text, problem) => {
    expect(statusProblem(text)).toBe(problem);
  });
});
