import { describe, expect, it } from "vitest";

import {
  buildTree,
  type Collection,
  type ComposerRequest,
  emptyRequest,
  environmentInput,
  importRefusal,
  placeholderSegments,
  reorder,
  type SavedRequest,
  tabsForStorage,
  tabsFromStorage,
  unknownNames,
} from "./model";

describe("placeholderSegments", () => {
  const keys = new Set(["host", "a"]);
  it.each([
    ["no placeholder", "https://x/y", [["text", "https://x/y"]]],
    ["known and unknown", "https://{{host}}/{{ id }}", [["text", "https://"], ["known", "{{host}}"], ["text", "/"], ["unknown", "{{ id }}"]]],
    // A placeholder ends at the first "}}", even past another "{{".
    ["nested open", "{{a{{b}}", [["unknown", "{{a{{b}}"]]],
    ["extra close is text", "{{a}}}", [["known", "{{a}}"], ["text", "}"]]],
    ["empty", "x{{  }}y", [["text", "x"], ["broken", "{{  }}"], ["text", "y"]]],
    ["unclosed", "x{{host", [["text", "x"], ["broken", "{{host"]]],
    ["close without open", "a}}b", [["text", "a}}b"]]],
    // Names are case-sensitive.
    ["case", "{{Host}}", [["unknown", "{{Host}}"]]],
  ])("%s", (_, text, expected) => {
    expect(placeholderSegments(text, keys).map((s) => [s.kind, s.text])).toEqual(expected);
  });

  it("lists unknown names once, across every substituted field", () => {
    const request: ComposerRequest = {
      ...emptyRequest(),
      url: "https://{{host}}/{{path}}",
      query: [{ name: "{{q}}", value: "{{path}}" }],
      headers: [{ name: "X", value: "{{token}}" }],
      body: "{{q}}",
      auth: { type: "bearer", token: "{{secret}}" },
    };
    expect(unknownNames(request, new Set(["host"]))).toEqual(["path", "q", "token", "secret"]);
  });
});

describe("tabs in local storage", () => {
  const request = (auth: ComposerRequest["auth"]): ComposerRequest => ({ ...emptyRequest(), url: "https://x/", auth });

  it.each([
    ["absent", null, null],
    ["none", { type: "none" }, { type: "none" }],
    ["basic", { type: "basic", username: "u", password: "pw-secret" }, { type: "basic", username: "u", password: "" }],
    ["bearer", { type: "bearer", token: "tok-secret" }, { type: "bearer", token: "" }],
    ["apiKey", { type: "apiKey", header: "X-Key", value: "k-secret" }, { type: "apiKey", header: "X-Key", value: "" }],
  ] as const)("keeps %s auth without its secret, and reads it back", (_, auth, kept) => {
    const stored = JSON.parse(JSON.stringify(tabsForStorage({ tabs: [{ id: "t", title: "T", savedId: null, request: request(auth) }], active: "t" })));
    expect(JSON.stringify(stored)).not.toContain("-secret");
    expect(tabsFromStorage(stored)?.tabs[0]?.request.auth).toEqual(kept);
  });

  it("never reads a secret back, drops tabs that do not read, and mends the active id", () => {
    const written = {
      tabs: [
        { id: "a", title: "A", savedId: null, request: { ...request({ type: "bearer", token: "planted" }) } },
        { id: "b", title: "B", request: { method: "GET" } },
        "junk",
      ],
      active: "b",
    };
    const read = tabsFromStorage(written);
    expect(read?.tabs.map((t) => t.id)).toEqual(["a"]);
    expect(read?.tabs[0]?.request.auth).toEqual({ type: "bearer", token: "" });
    expect(read?.active).toBe("a");
    expect(tabsFromStorage({ tabs: null })).toBeNull();
  });
});

const saved = (id: string, collectionId: string | null, sortOrder: number, name = id): SavedRequest => ({
  id,
  collectionId,
  name,
  request: emptyRequest(),
  sortOrder,
  createdAt: "t",
  updatedAt: "t",
});

describe("the collection tree", () => {
  it("puts requests of no collection (or of one gone) first, everything by sort order, then name", () => {
    const collections: Collection[] = [
      { id: "c2", name: "Two", description: null, sortOrder: 1, createdAt: "t", updatedAt: "t" },
      { id: "c1", name: "One", description: null, sortOrder: 0, createdAt: "t", updatedAt: "t" },
    ];
    const tree = buildTree(collections, [saved("r3", "c1", 2), saved("r1", "c1", 0), saved("lb", null, 0, "b"), saved("la", null, 0, "a"), saved("orphan", "gone", 0)]);
    expect(tree.loose.map((r) => r.id)).toEqual(["la", "lb", "orphan"]);
    expect(tree.collections.map((c) => [c.collection.id, c.requests.map((r) => r.id)])).toEqual([
      ["c1", ["r1", "r3"]],
      ["c2", []],
    ]);
  });

  it.each([
    ["down within the list", ["a", "b", "c"], "a", 2, [["b", 0], ["c", 1], ["a", 2]]],
    ["to the top", ["a", "b", "c"], "c", 0, [["c", 0], ["a", 1], ["b", 2]]],
    ["into a list it was not in", ["a", "b"], "x", 1, [["x", 1], ["b", 2]]],
    ["past the end", ["a", "b"], "a", 9, [["b", 0], ["a", 1]]],
  ])("reorder %s renumbers and gives only what changed", (_, ids, moved, index, expected) => {
    const items = ids.map((id, n) => saved(id, null, n));
    const movedItem = items.find((i) => i.id === moved) ?? saved(moved, "other", 7);
    expect(reorder(items, movedItem, index).map((i) => [i.id, i.sortOrder])).toEqual(expected);
  });

  it("renumbers gapped sort orders", () => {
    const items = [saved("a", null, 5), saved("b", null, 9)];
    expect(reorder(items, items[1]!, 0).map((i) => [i.id, i.sortOrder])).toEqual([["b", 0], ["a", 1]]);
  });
});

describe("environmentInput", () => {
  it("sends a secret only when typed, and a plain value always", () => {
    expect(
      environmentInput({
        id: "e",
        name: "dev",
        variables: [
          { id: "1", key: "kept", value: "", isSecret: true, hasValue: true },
          { id: "2", key: "typed", value: "s3", isSecret: true, hasValue: false },
          { id: null, key: "plain", value: "", isSecret: false, hasValue: null },
        ],
      }),
    ).toEqual({
      id: "e",
      name: "dev",
      variables: [
        { id: "1", key: "kept", value: null, isSecret: true },
        { id: "2", key: "typed", value: "s3", isSecret: true },
        { id: null, key: "plain", value: "", isSecret: false },
      ],
    });
  });
});

describe("importRefusal", () => {
  it.each([
    [256 * 1024 * 1024, false],
    [256 * 1024 * 1024 + 1, true],
  ])("a file of %d bytes is refused: %s", (size, refused) => {
    const text = importRefusal({ name: "big.har", size });
    expect(text !== null).toBe(refused);
    if (text) expect(text).toContain("256 MiB");
  });
});
