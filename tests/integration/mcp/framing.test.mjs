// The line framing and the JSON-RPC methods, on the executable over plain pipes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { binary, dataRoot, sqlite, version, waitFor } from './support.mjs';

// Runs the server on `input` (bytes written at once, then end of input) and collects its output.
function run(root, input, flags = []) {
  return new Promise((resolve) => {
    const child = spawn(binary, ['--mcp-stdio', root, ...flags]);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    // A server that has already ended closes its input before everything is written.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

const lines = (stdout) => stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));

const cases = [
  { label: 'blank, space-only and lone CR lines get no reply',
    input: '\n   \n\t\n\r\n{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
    replies: [{ id: 1, jsonrpc: '2.0', result: {} }] },
  { label: 'CRLF is read like LF and a last line without a line end is answered',
    input: '{"id":1,"method":"ping"}\r\n{"id":"two","method":"ping"}',
    replies: [{ id: 1, jsonrpc: '2.0', result: {} }, { id: 'two', jsonrpc: '2.0', result: {} }] },
  { label: 'any id comes back unchanged, none as null',
    input: '{"id":{"k":[1]},"method":"ping"}\n{"method":"ping"}\n',
    replies: [{ id: { k: [1] }, jsonrpc: '2.0', result: {} }, { id: null, jsonrpc: '2.0', result: {} }] },
  { label: 'a batch has no method',
    input: '[{"id":1,"method":"ping"}]\n',
    replies: [{ error: { code: -32600, message: 'invalid request: missing method' }, id: null, jsonrpc: '2.0' }] },
  { label: 'a numeric method is invalid, with the request id',
    input: '{"id":9,"method":5}\n',
    replies: [{ error: { code: -32600, message: 'invalid request: missing method' }, id: 9, jsonrpc: '2.0' }] },
  { label: 'an unknown method names itself',
    input: '{"id":3,"method":"resources/list"}\n{"method":"notifications/progress"}\n',
    replies: [
      { error: { code: -32601, message: 'method not found: resources/list' }, id: 3, jsonrpc: '2.0' },
      { error: { code: -32601, message: 'method not found: notifications/progress' }, id: null, jsonrpc: '2.0' }] },
  { label: 'the two notifications get no reply, even with an id',
    input: '{"id":1,"method":"notifications/initialized"}\n{"method":"notifications/cancelled","params":{}}\n{"id":2,"method":"ping"}\n',
    replies: [{ id: 2, jsonrpc: '2.0', result: {} }] },
];

for (const c of cases) {
  test(c.label, async (t) => {
    const { code, stdout } = await run(dataRoot(t), c.input);
    assert.equal(code, 0);
    assert.deepEqual(lines(stdout), c.replies);
  });
}

test('text that is not JSON, or not UTF-8, gets -32700 and the next line is still answered',
  async (t) => {
    const input = Buffer.concat([
      Buffer.from('{"id":1,"method":"ping"\n'),
      Buffer.from([0x7b, 0x22, 0x69, 0x64, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0x22, 0x7d, 0x0a]),
      Buffer.from('{"id":2,"method":"ping"}\n'),
    ]);
    const { code, stdout } = await run(dataRoot(t), input);
    assert.equal(code, 0);
    const [unterminated, undecodable, ping] = lines(stdout);
    for (const reply of [unterminated, undecodable]) {
      assert.equal(reply.id, null);
      assert.equal(reply.error.code, -32700);
      assert.match(reply.error.message, /^parse error: .* at line 1 column \d+$/);
    }
    assert.deepEqual(ping, { id: 2, jsonrpc: '2.0', result: {} });
  });

test('replies are compact with members in key order', async (t) => {
  const { stdout } = await run(dataRoot(t),
    '{"method":"initialize","id":1,"params":{"protocolVersion":"1999-01-01"}}\n');
  assert.equal(stdout, '{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":' +
    '{"listChanged":false}},"instructions":"Read-only access to Tamberlow captured traffic. ' +
    'Body tools require --allow-bodies. Network actions require --allow-actions and desktop ' +
    `approval.","protocolVersion":"1999-01-01","serverInfo":{"name":"tamberlow-mcp","version":"${version}"}}}\n`);
});

test('initialize answers the default version unless a string is given', async (t) => {
  const { stdout } = await run(dataRoot(t), [
    '{"id":1,"method":"initialize"}',
    '{"id":2,"method":"initialize","params":{"protocolVersion":20250618}}',
  ].join('\n'));
  assert.deepEqual(lines(stdout).map((r) => r.result.protocolVersion), ['2025-06-18', '2025-06-18']);
});

test('a second initialize replaces the client name', async (t) => {
  const root = dataRoot(t);
  const call = (id) => `{"id":${id},"method":"tools/call","params":{"name":"get_request_body"}}`;
  await run(root, [
    call(1),
    '{"id":2,"method":"initialize","params":{"clientInfo":{"name":"first"}}}', call(3),
    '{"id":4,"method":"initialize","params":{"clientInfo":{"version":"1"}}}', call(5),
    '{"id":6,"method":"initialize","params":{"clientInfo":{"name":"second"}}}', call(7),
  ].join('\n'));
  assert.deepEqual(sqlite(root, "SELECT ifnull(client_name, '-') FROM mcp_audit_log ORDER BY id"),
    [['-'], ['first'], ['first'], ['second']]);
});

test('a closed standard output ends the session with 0', async (t) => {
  const child = spawn(binary, ['--mcp-stdio', dataRoot(t)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => child.on('close', resolve));
  child.stdin.on('error', () => {});
  child.stdout.destroy();
  child.stdin.write('{"id":1,"method":"ping"}\n');
  const code = await closed;
  assert.equal(code, 0);
  assert.equal(stderr, 'Tamberlow MCP stdout closed\n');
});

test('a data root whose database cannot be opened ends with 1 before reading', async (t) => {
  const root = path.join(dataRoot(t), 'file');
  fs.writeFileSync(root, 'not a folder');
  const { code, stdout, stderr } = await run(root, '{"id":1,"method":"ping"}\n');
  assert.equal(code, 1);
  assert.equal(stdout, '');
  assert.match(stderr, /^Tamberlow MCP could not open the workspace: .+\n$/);
  assert.equal(fs.readFileSync(root, 'utf8'), 'not a folder');
});

test('a ping behind a waiting action call is answered after that call', async (t) => {
  const root = dataRoot(t);
  const child = spawn(binary, ['--mcp-stdio', root, '--allow-actions']);
  t.after(() => child.kill());
  const replies = [];
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      replies.push(JSON.parse(buffered.slice(0, end)));
      buffered = buffered.slice(end + 1);
    }
  });
  const closed = new Promise((resolve) => child.on('close', resolve));
  child.stdin.write('{"id":1,"method":"tools/call","params":{"name":"restore_capture_devices"}}\n' +
    '{"id":2,"method":"ping"}\n');
  const [[id]] = await waitFor(() => sqlite(root, 'SELECT id FROM mcp_approval_requests'));
  assert.deepEqual(replies, []);
  sqlite(root, `UPDATE mcp_approval_requests SET status = 'executed', approved = 1, ` +
    `result_json = '{"restored":[]}' WHERE id = '${id}'`);
  await waitFor(() => replies.length === 2);
  assert.deepEqual(replies.map((r) => r.id), [1, 2]);
  assert.equal(replies[0].result.content[0].text, '{\n  "restored": []\n}');
  child.stdin.end();
  assert.equal(await closed, 0);
});
