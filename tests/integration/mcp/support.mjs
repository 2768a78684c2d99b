// What the MCP server tests share: the binary under test, fresh data roots, the sqlite3 tool
// standing in for the desktop application, and the SDK client over the stdio transport.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const binary = process.env.TAMBERLOW_BINARY;
if (!binary) throw new Error('TAMBERLOW_BINARY must name the tamberlow executable');
export const version = process.env.TAMBERLOW_VERSION;

export function dataRoot(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tamberlow-mcp-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

export function databaseOf(root) {
  return path.join(root, 'database', 'tamberlow.db');
}

// Rows as arrays of column texts; NULL prints as the empty text.
export function sqlite(root, sql) {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 10000', databaseOf(root), sql], {
    encoding: 'utf8',
  });
  return out.split('\n').filter((line) => line !== '').map((line) => line.split('|'));
}

// Polls until `check` gives a value that is not null, false or an empty list; a check that
// throws is tried again.
export async function waitFor(check) {
  for (;;) {
    let value = null;
    try {
      value = check();
    } catch {
      // Not there yet (the database of a server that is still starting, say).
    }
    if (value && !(Array.isArray(value) && value.length === 0)) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Keeps the messages that pass, so a test can look at what the client negotiated.
class RecordingTransport {
  constructor(inner) {
    this.inner = inner;
    this.received = [];
  }
  async start() {
    this.inner.onmessage = (message) => {
      this.received.push(message);
      this.onmessage?.(message);
    };
    this.inner.onerror = (error) => this.onerror?.(error);
    this.inner.onclose = () => this.onclose?.();
    return this.inner.start();
  }
  send(message, options) {
    return this.inner.send(message, options);
  }
  close() {
    return this.inner.close();
  }
  setProtocolVersion(v) {
    this.inner.setProtocolVersion?.(v);
  }
}

export const clientName = 'tamberlow-test-agent';

// `spawn` adds to the transport's process options (env, cwd).
export async function connect(t, root, flags = [], spawn = {}) {
  const inner = new StdioClientTransport({
    command: binary,
    args: ['--mcp-stdio', root, ...flags],
    stderr: 'pipe',
    ...spawn,
  });
  const transport = new RecordingTransport(inner);
  const client = new Client({ name: clientName, version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport };
}

export function textOf(result) {
  return result.content[0].text;
}
