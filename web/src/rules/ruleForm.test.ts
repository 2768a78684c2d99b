import { describe, expect, it } from "vitest";

import {
  actionDraft,
  conditionDraft,
  draftFromExchange,
  draftFromRule,
  emptyDraft,
  listOrder,
  type ProxyRule,
  type RuleAction,
  type RuleDraft,
  ruleFromDraft,
  summarize,
  swappedPriorities,
} from "./ruleForm";

const NOW = "2026-12-27T12:00:00.000Z";
const ID = "0190a4c2-0000-7000-8000-000000000001";

function rule(fields: Partial<ProxyRule> = {}): ProxyRule {
  return {
    id: ID,
    name: "r",
    description: null,
    enabled: true,
    priority: 0,
    matchers: [{ type: "hostEquals", value: "a.test" }],
    actions: [{ type: "block" }],
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-02T00:00:00Z",
    ...fields,
  };
}

function build(draft: RuleDraft) {
  return ruleFromDraft(draft, NOW, () => "new-id");
}

describe("a stored rule edited without change saves as it was", () => {
  const actions: Array<[string, RuleAction]> = [
    ["map local, no content type", { type: "mapLocal", path: "~/m.json", status: 200, headers: [], contentType: null }],
    ["map local, empty content type", { type: "mapLocal", path: "/m", status: 201, headers: [], contentType: "" }],
    [
      "mock with repeated header names in order",
      {
        type: "mockResponse",
        status: 404,
        headers: [
          { name: "X-A", value: "1" },
          { name: "Set-Cookie", value: "a=1" },
          { name: "X-A", value: "2" },
        ],
        body: "{}",
        contentType: "application/json",
      },
    ],
    ["map remote", { type: "mapRemote", scheme: "http", host: "127.0.0.1", port: 8080 }],
    ["rewrite url", { type: "rewriteUrl", value: "http://b.test/x" }],
    ["request header set to empty", { type: "rewriteRequestHeader", name: "X-E", value: "" }],
    ["response header removed", { type: "rewriteResponseHeader", name: "Server", value: null }],
    ["body rewrite to nothing", { type: "rewriteBody", find: "a", replace: "" }],
    ["delay", { type: "delay", milliseconds: 60000 }],
    ["breakpoint", { type: "breakpoint" }],
  ];
  it.each(actions)("%s", (_, action) => {
    const stored = rule({ actions: [action], matchers: [{ type: "statusEquals", value: 404 }, { type: "headerEquals", name: "X-K", value: " v " }] });
    const built = build(draftFromRule(stored));
    expect(built).toEqual({ rule: { ...stored, updatedAt: NOW } });
  });

  it("keeps a description and the switch", () => {
    const stored = rule({ description: "why", enabled: false, priority: 4294967295 });
    expect(build(draftFromRule(stored))).toEqual({ rule: { ...stored, updatedAt: NOW } });
  });
});

describe("what the form sends", () => {
  it("gives a new rule an id and the current time for both times", () => {
    const built = build({ ...emptyDraft(), name: "n" });
    expect(built).toMatchObject({ rule: { id: "new-id", createdAt: NOW, updatedAt: NOW, description: null } });
  });

  it("sends a header rewrite whose removal switch is on as null, whatever value was typed", () => {
    const draft = { ...emptyDraft(), actions: [actionDraft("rewriteRequestHeader", { name: "X-Gone", value: "left over", remove: true })] };
    expect(build(draft)).toMatchObject({ rule: { actions: [{ type: "rewriteRequestHeader", name: "X-Gone", value: null }] } });
  });

  it("sends texts untrimmed, for the core to judge", () => {
    const draft = { ...emptyDraft(), name: "  spaced ", conditions: [conditionDraft("pathStartsWith", " /api ")] };
    expect(build(draft)).toMatchObject({ rule: { name: "  spaced ", matchers: [{ value: " /api " }] } });
  });

  const numbers: Array<[string, RuleDraft, { field: string } | { at: (r: ProxyRule) => unknown; value: unknown }]> = [
    ["priority at the top of its range", { ...emptyDraft(), priority: "4294967295" }, { at: (r) => r.priority, value: 4294967295 }],
    ["priority past its range", { ...emptyDraft(), priority: "4294967296" }, { field: "priority" }],
    ["negative priority", { ...emptyDraft(), priority: "-1" }, { field: "priority" }],
    ["fractional priority", { ...emptyDraft(), priority: "1.5" }, { field: "priority" }],
    ["mock status past 16 bits", { ...emptyDraft(), actions: [actionDraft("mockResponse", { status: "70000" })] }, { field: "action-0-status" }],
    // Out of the HTTP range but a 16-bit number: the core's validation answers it.
    ["mock status 0", { ...emptyDraft(), actions: [actionDraft("mockResponse", { status: "0" })] }, { at: (r) => (r.actions[0] as { status: number }).status, value: 0 }],
    ["status condition as text", { ...emptyDraft(), conditions: [conditionDraft("statusEquals", "ok")] }, { field: "condition-0-value" }],
    ["port 65536", { ...emptyDraft(), actions: [actionDraft("block"), actionDraft("mapRemote", { port: "65536" })] }, { field: "action-1-port" }],
    ["empty port", { ...emptyDraft(), actions: [actionDraft("mapRemote", { port: "" })] }, { field: "action-0-port" }],
    ["delay with spaces around", { ...emptyDraft(), actions: [actionDraft("delay", { milliseconds: " 500 " })] }, { at: (r) => r.actions[0], value: { type: "delay", milliseconds: 500 } }],
    ["delay in seconds", { ...emptyDraft(), actions: [actionDraft("delay", { milliseconds: "0.5" })] }, { field: "action-0-milliseconds" }],
  ];
  it.each(numbers)("%s", (_, draft, expected) => {
    const built = build(draft);
    if ("field" in expected) {
      expect(built).toMatchObject({ field: expected.field, error: expect.any(String) });
    } else {
      expect("rule" in built && expected.at(built.rule)).toEqual(expected.value);
    }
  });
});

describe("the list's order", () => {
  it("runs by priority, then name bytes, then id, with switched-off rules last", () => {
    const rules = [
      rule({ id: "3", name: "ten", priority: 10 }),
      rule({ id: "1", name: "off", priority: 0, enabled: false }),
      rule({ id: "2", name: "alpha", priority: 5 }),
      rule({ id: "5", name: "Beta", priority: 5 }),
      rule({ id: "7", name: "apis", priority: 7 }),
      rule({ id: "6", name: "api", priority: 7 }),
      rule({ id: "b", name: "same", priority: 8 }),
      rule({ id: "a", name: "same", priority: 8 }),
    ];
    expect(listOrder(rules).map((r) => r.id)).toEqual(["5", "2", "6", "7", "a", "b", "3", "1"]);
  });

  const swaps: Array<[string, number, number, { moving: number; other: number }]> = [
    ["different priorities swap", 5, 1, { moving: 1, other: 5 }],
    ["equal priorities push the other one later", 3, 3, { moving: 3, other: 4 }],
    ["equal at the top of the range pull the moving one earlier", 4294967295, 4294967295, { moving: 4294967294, other: 4294967295 }],
  ];
  it.each(swaps)("%s", (_, moving, other, expected) => {
    const result = swappedPriorities(rule({ id: "m", priority: moving }), rule({ id: "o", priority: other }));
    expect(result).toEqual(expected);
    const moved = [rule({ id: "o", name: "b", priority: result.other }), rule({ id: "m", name: "z", priority: result.moving })];
    expect(listOrder(moved)[0]!.id).toBe("m");
  });
});

describe("summaries say what ends the walk", () => {
  it.each([
    ["a mock ends it and drops what follows", [{ type: "rewriteResponseHeader", name: "X", value: "1" }, { type: "mockResponse", status: 200, headers: [], body: "", contentType: null }, { type: "delay", milliseconds: 5 }], [{ type: "hostEquals", value: "a" }], /later rules are not considered, and the 1 action after it never run/],
    ["block ends it", [{ type: "block" }], [{ type: "hostEquals", value: "a" }], /later rules are not considered\.$/],
    ["a status condition keeps it to responses", [{ type: "rewriteBody", find: "a", replace: "b" }], [{ type: "statusEquals", value: 500 }], /upstream responses only/],
    ["header rewrites and delays let it go on", [{ type: "delay", milliseconds: 5 }, { type: "rewriteRequestHeader", name: "X", value: null }], [{ type: "hostEquals", value: "a" }], null],
  ] as Array<[string, RuleAction[], ProxyRule["matchers"], RegExp | null]>)("%s", (_, actions, matchers, note) => {
    const summary = summarize(rule({ actions, matchers }));
    if (note === null) expect(summary.note).toBeNull();
    else expect(summary.note).toMatch(note);
  });
});

describe("a rule from a captured exchange", () => {
  const response = {
    status: 201,
    contentType: "application/json",
    headers: [
      { name: "Content-Type", value: "application/json" },
      { name: "Set-Cookie", value: "a=1" },
      { name: "Content-Length", value: "2" },
      { name: "Transfer-Encoding", value: "chunked" },
      { name: "Content-Encoding", value: "gzip" },
      { name: "set-cookie", value: "b=2" },
      { name: "Connection", value: "keep-alive" },
    ],
  };

  it("matches host, path and method, and mocks the response with its own headers in order", () => {
    const draft = draftFromExchange({ method: "POST", host: "api.test", path: "/v1/items", response, body: "{}" });
    const built = build(draft);
    expect(built).toMatchObject({
      rule: {
        name: "POST api.test/v1/items",
        matchers: [
          { type: "hostEquals", value: "api.test" },
          { type: "pathStartsWith", value: "/v1/items" },
          { type: "methodEquals", value: "POST" },
        ],
        actions: [
          {
            type: "mockResponse",
            status: 201,
            body: "{}",
            contentType: "application/json",
            headers: [
              { name: "Set-Cookie", value: "a=1" },
              { name: "set-cookie", value: "b=2" },
            ],
          },
        ],
      },
    });
  });

  it("answers 200 with an empty body when nothing was received, and keeps a long name to 160 characters", () => {
    const draft = draftFromExchange({ method: "GET", host: "h", path: `/${"é".repeat(300)}`, response: null, body: null });
    expect([...draft.name]).toHaveLength(160);
    expect(build(draft)).toMatchObject({ rule: { actions: [{ type: "mockResponse", status: 200, body: "", headers: [], contentType: null }] } });
  });
});
