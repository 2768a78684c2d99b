// An agent for end-to-end tests: starts the MCP server on a data root with --allow-bodies and
// --allow-actions through the SDK's stdio transport, calls one tool and prints its result as
// one JSON line.
//   node agent.mjs BINARY DATA_ROOT TOOL ARGUMENTS_JSON
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, tool, args] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ['--mcp-stdio', root, '--allow-bodies', '--allow-actions'],
  stderr: 'inherit',
});
const client = new Client({ name: 'tamberlow-e2e-agent', version: '1.0.0' });
await client.connect(transport);
// An action waits for the user's approval, which the server bounds at 120 seconds.
const result = await client.callTool({ name: tool, arguments: JSON.parse(args) }, undefined, {
  timeout: 180000,
});
process.stdout.write(JSON.stringify(result) + '\n');
await client.close();
