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

// Deeper documents are shown as text.
export const MAX_DEPTH = 500;

const WHITESPACE = /[ \t\n\r]*/y;
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;

// All the document's lines, every object and array open.
export function jsonLines(text: string): JsonLine[] {
  const reader = new JsonLineReader(text);
  reader.read(() => false);
  return reader.lines;
}

interface OpenNode {
  line: JsonLine;
  close: "}" | "]";
}

const CHECK_EVERY = 1024;

// The same reading in steps, for a document too large for one task: `read` goes on from where the
// last step stopped until `enough()` says so (asked every thousand values or so) and tells whether
// the document is complete; `lines` grows meanwhile. Objects and arrays still open have no `end`.
export class JsonLineReader {
  readonly lines: JsonLine[] = [];
  private at = 0;
  private nodes = 0;
  private readonly open: OpenNode[] = [];
  // A value is expected next (with this member name), or one just ended.
  private expecting = true;
  private key: string | null = null;
  private done = false;

  constructor(private readonly text: string) {}

  read(enough: () => boolean): boolean {
    let count = 0;
    while (!this.done) {
      if (++count % CHECK_EVERY === 0 && enough()) return false;
      if (this.expecting) this.value();
      else this.after();
    }
    return true;
  }

  private skip() {
    WHITESPACE.lastIndex = this.at;
    WHITESPACE.test(this.text);
    this.at = WHITESPACE.lastIndex;
  }

  private token(pattern: RegExp, what: string): string {
    pattern.lastIndex = this.at;
    const match = pattern.exec(this.text);
    if (!match) throw new JsonSyntaxError(`expected ${what}`, this.at);
    this.at = pattern.lastIndex;
    return match[0];
  }

  private member() {
    this.skip();
    this.key = this.token(STRING, "a member name");
    this.skip();
    if (this.text[this.at] !== ":") throw new JsonSyntaxError("expected ':'", this.at);
    this.at++;
  }

  private value() {
    const { text, lines } = this;
    const depth = this.open.length;
    const key = this.key;
    this.key = null;
    this.expecting = false;
    this.skip();
    const c = text[this.at];
    if (c === "{" || c === "[") {
      if (depth >= MAX_DEPTH) throw new JsonSyntaxError("nested too deeply", this.at);
      const close = c === "{" ? "}" : "]";
      this.at++;
      const line: JsonLine = { depth, key, text: c, node: this.nodes++, end: 0, size: 0, comma: false };
      lines.push(line);
      this.skip();
      if (text[this.at] === close) {
        this.at++;
        // Nothing inside: one line, nothing to fold.
        line.text = c + close;
        line.node = null;
        line.end = lines.length - 1;
        return;
      }
      this.open.push({ line, close });
      if (c === "{") this.member();
      this.expecting = true;
      return;
    }
    let raw: string;
    if (c === '"') raw = this.token(STRING, "a string");
    else if (c === "-" || (c !== undefined && c >= "0" && c <= "9")) raw = this.token(NUMBER, "a number");
    else {
      const literal = ["true", "false", "null"].find((word) => text.startsWith(word, this.at));
      if (literal === undefined) throw new JsonSyntaxError("expected a value", this.at);
      raw = literal;
      this.at += literal.length;
    }
    lines.push({ depth, key, text: raw, node: null, end: lines.length, size: 0, comma: false });
  }

  // After a value: the next member or item, the end of its object or array, or of the document.
  private after() {
    const { text, lines } = this;
    this.skip();
    const node = this.open.at(-1);
    if (node === undefined) {
      if (this.at !== text.length) throw new JsonSyntaxError("unexpected text after the document", this.at);
      this.done = true;
      return;
    }
    node.line.size++;
    if (text[this.at] === ",") {
      this.at++;
      lines[lines.length - 1]!.comma = true;
      if (node.close === "}") this.member();
      this.expecting = true;
      return;
    }
    if (text[this.at] === node.close) {
      this.at++;
      this.open.pop();
      node.line.end = lines.length;
      lines.push({ depth: this.open.length, key: null, text: node.close, node: null, end: lines.length, size: 0, comma: false });
      return;
    }
    throw new JsonSyntaxError(`expected ',' or '${node.close}'`, this.at);
  }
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
