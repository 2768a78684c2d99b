// Usage: `const lines = jsonLines(text)` once (throws `JsonSyntaxError`), then
// `visibleLines(lines, collapsed)` for the shown lines and `lineText` for each one's text.

// The document is read by its own parser rather than JSON.parse so that what is shown is what was
// sent: members in their order, repeated names kept, numbers and strings as their source text.

export interface JsonLine {
  depth: number;
  // The member name as its source text (quotes included), null for array items and the root.
  key: string | null;
  text: string;
  // A line that opens an object or array: its id (what `collapsed` holds) and its closing line.
  node: number | null;
  end: number;
  // How many members or items it holds, for an opening line.
  size: number;
  comma: boolean;
}

export class JsonSyntaxError extends Error {
  constructor(
    message: string,
    readonly position: number,
  ) {
    super(`${message} at position ${position}`);
  }
}

// Deeper documents are shown as text: the parser recurses once a level.
export const MAX_DEPTH = 500;

const WHITESPACE = /[ \t\n\r]*/y;
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;

// All the document's lines, every object and array open.
export function jsonLines(text: string): JsonLine[] {
  const lines: JsonLine[] = [];
  let at = 0;
  let nodes = 0;

  const skip = () => {
    WHITESPACE.lastIndex = at;
    WHITESPACE.test(text);
    at = WHITESPACE.lastIndex;
  };
  const token = (pattern: RegExp, what: string): string => {
    pattern.lastIndex = at;
    const match = pattern.exec(text);
    if (!match) throw new JsonSyntaxError(`expected ${what}`, at);
    at = pattern.lastIndex;
    return match[0];
  };

  const value = (depth: number, key: string | null): void => {
    skip();
    const c = text[at];
    if (c === "{" || c === "[") {
      if (depth >= MAX_DEPTH) throw new JsonSyntaxError("nested too deeply", at);
      const close = c === "{" ? "}" : "]";
      at++;
      const open: JsonLine = { depth, key, text: c, node: nodes++, end: 0, size: 0, comma: false };
      lines.push(open);
      skip();
      if (text[at] === close) {
        at++;
        // Nothing inside: one line, nothing to fold.
        open.text = c + close;
        open.node = null;
        open.end = lines.length - 1;
        return;
      }
      for (;;) {
        let member: string | null = null;
        if (c === "{") {
          skip();
          member = token(STRING, "a member name");
          skip();
          if (text[at] !== ":") throw new JsonSyntaxError("expected ':'", at);
          at++;
        }
        value(depth + 1, member);
        open.size++;
        skip();
        if (text[at] === ",") {
          at++;
          lines[lines.length - 1]!.comma = true;
          continue;
        }
        if (text[at] === close) {
          at++;
          break;
        }
        throw new JsonSyntaxError(`expected ',' or '${close}'`, at);
      }
      open.end = lines.length;
      lines.push({ depth, key: null, text: close, node: null, end: lines.length, size: 0, comma: false });
      return;
    }
    let raw: string;
    if (c === '"') raw = token(STRING, "a string");
    else if (c === "-" || (c !== undefined && c >= "0" && c <= "9")) raw = token(NUMBER, "a number");
    else {
      const literal = ["true", "false", "null"].find((word) => text.startsWith(word, at));
      if (literal === undefined) throw new JsonSyntaxError("expected a value", at);
      raw = literal;
      at += literal.length;
    }
    lines.push({ depth, key, text: raw, node: null, end: lines.length, size: 0, comma: false });
  };

  value(0, null);
  skip();
  if (at !== text.length) throw new JsonSyntaxError("unexpected text after the document", at);
  return lines;
}

// The lines shown with the objects and arrays of `collapsed` folded: each fold is its opening
// line alone. Gives indexes into `lines`.
export function visibleLines(lines: readonly JsonLine[], collapsed: ReadonlySet<number>): number[] {
  const shown: number[] = [];
  for (let i = 0; i < lines.length; i++) {
    shown.push(i);
    const line = lines[i]!;
    if (line.node !== null && collapsed.has(line.node)) i = line.end;
  }
  return shown;
}

// The text of a line as shown: a folded one ends with its closing bracket and its size.
export function lineText(line: JsonLine, folded: boolean, closing: JsonLine | undefined): string {
  const prefix = line.key === null ? "" : `${line.key}: `;
  if (!folded) return `${prefix}${line.text}${line.comma ? "," : ""}`;
  const count = line.text === "{" ? `${line.size} ${line.size === 1 ? "member" : "members"}` : `${line.size} ${line.size === 1 ? "item" : "items"}`;
  return `${prefix}${line.text}…${closing?.text ?? ""}${closing?.comma ? "," : ""}  ${count}`;
}
