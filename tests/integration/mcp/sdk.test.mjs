// The SDK's own client drives the real executable over its stdio transport.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import {
  clientName, connect, dataRoot, sqlite, textOf, version, waitFor,
} from './support.mjs';

const fixture = JSON.parse(fs.readFileSync(new URL('./tool_definitions.json', import.meta.url)));
const actionNames = ['replay_request', 'create_mock_rule', 'create_breakpoint', 'export_har',
  'configure_capture_devices', 'restore_capture_devices'];
const readOnlyText = 'Read-only access to Tamberlow captured traffic. Body tools require ' +
  '--allow-bodies. Network actions require --allow-actions and desktop approval.';
const actionsText = 'Tamberlow traffic access with approval-gated network actions. Action calls ' +
  'wait for explicit desktop approval. Body tools require --allow-bodies.';

const flagCases = [
  { flags: [], count: 17, instructions: readOnlyText },
  { flags: ['--allow-bodies'], count: 17, instructions: readOnlyText },
  { flags: ['--allow-actions'], count: 22, instructions: actionsText },
  { flags: ['--allow-bodies', '--allow-actions'], count: 23, instructions: actionsText },
];

for (const c of flagCases) {
  test(`initialize and tools/list with [${c.flags.join(' ')}]`, async (t) => {
    const { client, transport } = await connect(t, dataRoot(t), c.flags);
    const init = transport.received[0].result;
    assert.equal(init.protocolVersion, '2025-11-25');
    assert.deepEqual(init.capabilities, { tools: { listChanged: false } });
    assert.deepEqual(client.getServerVersion(), { name: 'tamberlow-mcp', version });
    assert.equal(client.getInstructions(), c.instructions);

    const { tools } = await client.listTools();
    assert.equal(tools.length, c.count);
    const withBodies = c.flags.includes('--allow-bodies');
    const expected = fixture.filter((tool) => !actionNames.includes(tool.name) ||
      (c.flags.includes('--allow-actions') && (tool.name !== 'export_har' || withBodies)));
    assert.deepEqual(tools, expected);
  });
}

test('a body tool without --allow-bodies is denied and audited', async (t) => {
  const root = dataRoot(t);
  const { client } = await connect(t, root);
  const result = await client.callTool({
    name: 'get_request_body', arguments: { exchangeId: '018f2b5c-0000-7000-8000-00000000000a' },
  });
  assert.equal(result.isError, true);
  assert.equal(textOf(result), 'sensitive body access requires an explicit MCP permission');
  assert.deepEqual(sqlite(root, 'SELECT tool_name, client_name, arguments_json, outcome, ' +
    'approved, error FROM mcp_audit_log'), [[
    'get_request_body', clientName, '{"exchangeId":"018f2b5c-0000-7000-8000-00000000000a"}',
    'denied', '', 'sensitive body access requires an explicit MCP permission',
  ]]);
});

test('an analysis tool with --allow-actions reaches the read-only executor', async (t) => {
  const root = dataRoot(t);
  const { client } = await connect(t, root, ['--allow-actions']);
  const result = await client.callTool({ name: 'analyze_request', arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(textOf(result), 'only read tools are enabled in this MCP build');
  assert.deepEqual(sqlite(root, 'SELECT outcome, error FROM mcp_audit_log'),
    [['error', 'only read tools are enabled in this MCP build']]);
});

// The desktop application's part is played with sqlite3 on the same database.
const resolutions = [
  {
    label: 'executed with a result',
    set: `status = 'executed', approved = 1, result_json = '{"ruleId":"r1","enabled":true}'`,
    isError: false,
    text: '{\n  "enabled": true,\n  "ruleId": "r1"\n}',
  },
  { label: 'denied without an error', set: "status = 'denied', approved = 0", isError: true,
    text: 'MCP action was denied' },
  { label: 'failed with an error', set: "status = 'failed', approved = 1, error = 'port in use'",
    isError: true, text: 'port in use' },
];

for (const r of resolutions) {
  test(`an action call waits for the desktop decision: ${r.label}`, async (t) => {
    const root = dataRoot(t);
    const { client } = await connect(t, root, ['--allow-actions']);
    const call = client.callTool(
      { name: 'create_mock_rule', arguments: { name: 'm', matchUrlContains: '/api' } },
      undefined, { timeout: 600000 });
    const [row] = await waitFor(() => sqlite(root,
      'SELECT id, status, client_name, tool_name, arguments_json FROM mcp_approval_requests'));
    assert.deepEqual(row.slice(1), ['pending', clientName, 'create_mock_rule',
      '{"matchUrlContains":"/api","name":"m"}']);
    assert.deepEqual(sqlite(root, 'SELECT outcome FROM mcp_audit_log'), [['pending']]);
    sqlite(root, `UPDATE mcp_approval_requests SET ${r.set}, resolved_at = ` +
      `strftime('%Y-%m-%dT%H:%M:%fZ') WHERE id = '${row[0]}'`);
    const result = await call;
    assert.equal(result.isError, r.isError);
    assert.equal(textOf(result), r.text);
    // Outcomes read back from the row add no audit row of the server's own.
    assert.deepEqual(sqlite(root, 'SELECT outcome FROM mcp_audit_log'), [['pending']]);
  });
}
