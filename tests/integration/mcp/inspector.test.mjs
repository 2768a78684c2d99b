// The inspector's command line lists the tools of the executable in strict mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { binary, dataRoot } from './support.mjs';

const inspector = fileURLToPath(new URL('./node_modules/.bin/mcp-inspector', import.meta.url));

test('the inspector lists the tools with --strict', (t) => {
  const out = execFileSync(inspector, ['--cli', binary, '--mcp-stdio', dataRoot(t),
    '--method', 'tools/list', '--strict'], { encoding: 'utf8' });
  const { tools } = JSON.parse(out);
  assert.equal(tools.length, 17);
  assert.equal(tools[0].name, 'get_proxy_status');
});
