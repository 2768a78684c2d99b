import { describe, expect, it } from "vitest";

import { JsonLineReader, JsonSyntaxError, jsonLines, lineText, MAX_DEPTH, visibleLines } from "./jsonLines";

// The document as shown: indentation by depth, then the line's text.
function shown(text: string, collapsed: number[] = []): string[] {
  const lines = jsonLines(text);
  const folded = new Set(collapsed);
  return visibleLines(lines, folded).map((i) => {
    const line = lines[i]!;
    const isFolded = line.node !== null && folded.has(line.node);
    return "  ".repeat(line.depth) + lineText(line, isFolded, isFolded ? lines[line.end] : undefined);
  });
}

describe("JSON lines", () => {
  it.each([
    ["a scalar", " 42 ", ["42"]],
    ["empty containers", '{"a":{},"b":[]}', ["{", '  "a": {},', '  "b": []', "}"]],
    [
      "order, repeated names and source texts kept",
      '{"b":1,"a":2,"b":1.50,"10":true,"1":null,"s":"\\u00e9\\n"}',
      ["{", '  "b": 1,', '  "a": 2,', '  "b": 1.50,', '  "10": true,', '  "1": null,', '  "s": "\\u00e9\\n"', "}"],
    ],
    ["big numbers keep their digits", "[12345678901234567890, -0.0e+5]", ["[", "  12345678901234567890,", "  -0.0e+5", "]"]],
    ["nesting", '[{"x":[1]},2]', ["[", "  {", '    "x": [', "      1", "    ]", "  },", "  2", "]"]],
  ])("%s", (_name, text, expected) => {
    expect(shown(text)).toEqual(expected);
  });

  it("folds an object or array to one line with its size, and the rest moves up", () => {
    const text = '{"a":[1,2,3],"b":{"c":1},"d":[4]}';
    const lines = jsonLines(text);
    const ids = lines.filter((l) => l.node !== null).map((l) => l.node!);
    expect(ids).toEqual([0, 1, 2, 3]);
    expect(shown(text, [1])).toEqual(["{", '  "a": […],  3 items', '  "b": {', '    "c": 1', "  },", '  "d": [', "    4", "  ]", "}"]);
    expect(shown(text, [2, 3])).toEqual(["{", '  "a": [', "    1,", "    2,", "    3", "  ],", '  "b": {…},  1 member', '  "d": […]  1 item', "}"]);
    // Folding the root hides everything inside, folds within included.
    expect(shown(text, [0, 1])).toEqual(["{…}  3 members"]);
  });

  it.each([
    ["trailing comma", "[1,]", 3],
    ["single quotes", "{'a':1}", 1],
    ["a raw control character in a string", '["a\u0001"]', 1],
    ["a bad escape", '["\\x"]', 1],
    ["a leading zero", "[01]", 2],
    ["text after the document", "{} {}", 3],
    ["nothing", "", 0],
    ["an unclosed array", "[1", 2],
  ])("refuses %s", (_name, text, position) => {
    expect(() => jsonLines(text)).toThrow(JsonSyntaxError);
    try {
      jsonLines(text);
    } catch (e) {
      expect((e as JsonSyntaxError).position).toBe(position);
    }
  });

  it("refuses nesting past its depth instead of overflowing the stack", () => {
    expect(() => jsonLines("[".repeat(MAX_DEPTH) + "]".repeat(MAX_DEPTH))).not.toThrow();
    expect(() => jsonLines("[".repeat(MAX_DEPTH + 1) + "]".repeat(MAX_DEPTH + 1))).toThrow(/nested too deeply/);
  });
});

describe("reading in steps", () => {
  const text = JSON.stringify({ items: Array.from({ length: 3000 }, (_, i) => ({ i, tags: ["a", "b"] })), last: true });

  it("gives the lines of one reading, growing step by step", () => {
    const reader = new JsonLineReader(text);
    const seen: number[] = [];
    while (!reader.read(() => true)) seen.push(reader.lines.length);
    expect(seen.length).toBeGreaterThan(3);
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(reader.lines).toEqual(jsonLines(text));
  });

  it("fails in the step that meets the fault, at its position", () => {
    const broken = text.replace('"last":true', '"last":?');
    const reader = new JsonLineReader(broken);
    let steps = 0;
    expect(() => {
      while (!reader.read(() => true)) steps++;
    }).toThrow(`expected a value at position ${broken.indexOf("?")}`);
    expect(steps).toBeGreaterThan(3);
  });
});

