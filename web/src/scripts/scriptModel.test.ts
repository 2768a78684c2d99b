import { describe, expect, it } from "vitest";

import type { ExchangeDetail } from "../traffic/exchange";
import { changes, CODE_LIMIT, DEFAULT_SAMPLE, headersFromText, limitNotes, type Sample, sampleFromExchange, sampleFromJson, sampleToJson } from "./scriptModel";

describe("the sample as typed", () => {
  it.each([
    ["later value of a repeated name wins", "A: 1\nB: x:y\na: 2\nA: 3\n\n", { headers: { A: "3", B: "x:y", a: "2" } }],
    ["a line without a name is named", "A: 1\n: 2", { error: 'line 2 is not "Name: value"' }],
    ["a line without a colon is named", "nocolon", { error: 'line 1 is not "Name: value"' }],
  ])("%s", (_, text, expected) => {
    expect(headersFromText(text)).toEqual(expected);
  });

  it("reads its own JSON back, bodies absent or null", () => {
    expect(sampleFromJson(sampleToJson(DEFAULT_SAMPLE))).toEqual({ sample: DEFAULT_SAMPLE });
    const bare = '{"request":{"method":"GET","url":"u","headers":{}},"response":{"statusCode":204,"headers":{}}}';
    expect(sampleFromJson(bare)).toEqual({ sample: { request: { method: "GET", url: "u", headers: {}, body: null }, response: { statusCode: 204, headers: {}, body: null } } });
  });

  it.each([
    ["not JSON", "{", /not JSON/],
    ["no response", '{"request":{"method":"GET","url":"u","headers":{}}}', /needs a response/],
    ["a header that is a number", '{"request":{"method":"GET","url":"u","headers":{"a":1}},"response":{"statusCode":200,"headers":{}}}', /request's headers/],
    ["a status past 16 bits", '{"request":{"method":"GET","url":"u","headers":{}},"response":{"statusCode":70000,"headers":{}}}', /statusCode/],
    ["a body that is an object", '{"request":{"method":"GET","url":"u","headers":{},"body":{}},"response":{"statusCode":200,"headers":{}}}', /request's body/],
  ])("refuses %s", (_, text, message) => {
    expect(sampleFromJson(text)).toEqual({ error: expect.stringMatching(message) });
  });
});

describe("limits", () => {
  it.each([
    ["short", "a", null, null],
    ["near the name limit", "é".repeat(150), "150 of 160 characters.", null],
    ["past the code limit", "a", null, /over the limit/],
  ] as Array<[string, string, string | null, RegExp | null]>)("%s", (label, name, nameNote, codeNote) => {
    const notes = limitNotes(name, label === "past the code limit" ? "x".repeat(CODE_LIMIT + 1) : "x");
    expect(notes.name).toBe(nameNote);
    if (codeNote) expect(notes.code).toMatch(codeNote);
    else expect(notes.code).toBeNull();
  });

  it("counts code in UTF-8 bytes: 200 KiB of two-byte letters is over", () => {
    expect(limitNotes("n", "é".repeat(CODE_LIMIT / 2)).code).toMatch(/200\.0 of 200 KiB of code\.$/);
    expect(limitNotes("n", "é".repeat(CODE_LIMIT / 2 + 1)).code).toMatch(/over the limit/);
  });
});

describe("what a test run changed", () => {
  it("lists each changed part, added and removed headers included, and nothing else", () => {
    const result: Sample = {
      request: { ...DEFAULT_SAMPLE.request, headers: { "x-debug": "1" } },
      response: { ...DEFAULT_SAMPLE.response, statusCode: 503, body: null },
    };
    expect(changes(DEFAULT_SAMPLE, result)).toEqual([
      { part: "request header accept", before: "application/json", after: null },
      { part: "request header x-debug", before: null, after: "1" },
      { part: "response status", before: "200", after: "503" },
      { part: "response body", before: '{"items":[]}', after: null },
    ]);
    expect(changes(DEFAULT_SAMPLE, DEFAULT_SAMPLE)).toEqual([]);
  });
});

describe("a sample from a captured exchange", () => {
  const exchange = {
    request: {
      method: "POST",
      scheme: "https",
      host: "api.test",
      port: 443,
      path: "/v1",
      queryString: "a=1",
      headers: [
        { name: "Accept", value: "a" },
        { name: "X-R", value: "1" },
        { name: "x-r", value: "2" },
      ],
    },
    response: { status: 404, headers: [{ name: "Content-Type", value: "text/plain" }] },
  } as unknown as ExchangeDetail;

  it("takes the URL in its record form and header names in lower case, the later value winning", () => {
    expect(sampleFromExchange(exchange, "q", null)).toEqual({
      request: { method: "POST", url: "https://api.test/v1?a=1", headers: { accept: "a", "x-r": "2" }, body: "q" },
      response: { statusCode: 404, headers: { "content-type": "text/plain" }, body: null },
    });
  });

  it("keeps the default response when nothing was received", () => {
    expect(sampleFromExchange({ ...exchange, response: null }, null, null).response).toEqual(DEFAULT_SAMPLE.response);
  });
});
