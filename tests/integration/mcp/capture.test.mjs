// The read tools on traffic recorded by the real engine: curl through engine_runner against a
// local origin, over plain HTTP and over HTTPS that the engine intercepts (the origin's
// certificate comes from a test CA of its own, which the engine trusts upstream), then the SDK's
// client on the same data root, its answers checked against what sqlite3 reads from the database.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';
import { connect, sqlite, textOf } from './support.mjs';

const runner = process.env.ENGINE_RUNNER_PATH;
const blob = Buffer.alloc(300000, 7);
const routes = {
  '/json': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
    res.end('{"items":[1,2,3]}');
  },
  '/gzip': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'gzip' });
    res.end(zlib.gzipSync('compressed text'));
  },
  '/submit': (req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(201, { 'Content-Type': 'application/json' });
      res.end('{"created":true}');
    });
  },
  '/blob': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end(blob);
  },
  '/secure': (req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(`{"secure":${req.socket.encrypted === true}}`);
    });
  },
  '/missing': (req, res) => {
    res.writeHead(404, { 'Content-Type': 'text/html' });
    res.end('<p>gone</p>');
  },
};

// One data root for the whole file, filled once before the tests.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tamberlow-mcp-capture-'));
after(() => fs.rmSync(root, { recursive: true, force: true }));
let origin;
let securePort;
const ids = {};

// A CA of the test's own and a certificate for 127.0.0.1 that it signs, made by openssl.
function originCertificate(folder) {
  const file = (name) => path.join(folder, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=Origin Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...ec, '-keyout', file('origin.key'), '-out', file('origin.csr'), '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(file('origin.ext'),
    'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', file('origin.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('origin.ext'), '-out', file('origin.pem'));
  return { ca: file('ca.pem'), key: fs.readFileSync(file('origin.key')), cert: fs.readFileSync(file('origin.pem')) };
}

before(async () => {
  const handle = (req, res) => routes[new URL(req.url, 'http://x').pathname](req, res);
  origin = http.createServer(handle);
  await new Promise((done) => origin.listen(0, '127.0.0.1', done));
  const base = `http://127.0.0.1:${origin.address().port}`;
  const certificates = fs.mkdtempSync(path.join(os.tmpdir(), 'tamberlow-mcp-origin-'));
  after(() => fs.rmSync(certificates, { recursive: true, force: true }));
  const tls = originCertificate(certificates);
  const secureOrigin = https.createServer({ key: tls.key, cert: tls.cert }, handle);
  await new Promise((done) => secureOrigin.listen(0, '127.0.0.1', done));
  securePort = secureOrigin.address().port;
  const secureBase = `https://127.0.0.1:${securePort}`;
  const settings = path.join(certificates, 'settings.json');
  fs.writeFileSync(settings, '{"tls":{"interceptHttps":true}}');
  const engine = spawn(runner, ['--data-root', root, '--settings', settings, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, SSL_CERT_FILE: tls.ca },
  });
  const first = await new Promise((done) => readline.createInterface({ input: engine.stdout }).once('line', done));
  const proxy = 'http://' + first.replace('listening on ', '');
  // The origin answers on this process's event loop, so curl must not block it.
  const curl = (...args) => new Promise((done, fail) => execFile('curl',
    ['-sS', '-o', '/dev/null', '--max-time', '60', '-x', proxy, ...args],
    (error) => (error ? fail(error) : done())));
  try {
    await curl(`${base}/json?page=1`);
    await curl('--compressed', `${base}/gzip`);
    await curl('-H', 'Content-Type: application/json', '--data', '{"name":"n"}', `${base}/submit`);
    await curl(`${base}/blob`);
    await curl(`${base}/missing`);
    // curl trusts only the engine's CA: the answer must come from the interception.
    await curl('--cacert', path.join(root, 'certificates', 'tamberlow-ca.crt.pem'),
      '-H', 'Content-Type: application/json', '--data', '{"secret":"s"}', `${secureBase}/secure?via=tls`);
  } finally {
    engine.kill('SIGTERM');
  }
  await new Promise((done) => engine.on('close', done));
  origin.close();
  secureOrigin.close();
  for (const [id, path] of sqlite(root, 'SELECT id, path FROM traffic_exchanges')) ids[path] = id;
});

async function call(t, name, args = {}) {
  const { client } = await connect(t, root, ['--allow-bodies']);
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, textOf(result));
  return JSON.parse(textOf(result));
}

test('listing, search and query agree with the database', async (t) => {
  const sessions = await call(t, 'list_sessions');
  assert.deepEqual(sessions.map((s) => s.id), sqlite(root, 'SELECT id FROM sessions ORDER BY started_at DESC').map((r) => r[0]));
  const listed = await call(t, 'list_requests', { limit: 3 });
  assert.deepEqual(listed.map((s) => s.id), sqlite(root,
    'SELECT id FROM traffic_exchanges ORDER BY started_at DESC, sequence DESC LIMIT 3').map((r) => r[0]));
  const found = await call(t, 'search_requests', { query: ' SUBMIT ' });
  assert.deepEqual(found.map((s) => s.id), [ids['/submit']]);
  const page = await call(t, 'query_requests', { status: 'client-error' });
  assert.deepEqual(page.rows.map((s) => s.id), [ids['/missing']]);
  assert.equal(page.total, 1);
  assert.equal(page.facets.total, Number(sqlite(root, 'SELECT count(*) FROM traffic_exchanges')[0][0]));
  const hosts = await call(t, 'get_domain_summary');
  assert.deepEqual(hosts, Object.fromEntries(sqlite(root,
    'SELECT host, count(*) FROM traffic_exchanges GROUP BY host').map(([h, c]) => [h, Number(c)])));
  const summary = await call(t, 'get_traffic_summary', { sessionId: sessions[0].id });
  assert.equal(summary.totalExchanges, 6);
  assert.equal(summary.clientErrors, 1);
  assert.equal(summary.totalDownloadBytes, Number(sqlite(root,
    'SELECT sum(download_bytes) FROM traffic_exchanges')[0][0]));
  assert.deepEqual(summary.failedRequests.map((b) => b.id), [ids['/missing']]);
});

test('single exchanges and their bodies', async (t) => {
  const details = await call(t, 'get_request_details', { exchangeId: ids['/json'] });
  assert.equal(details.request.queryString, 'page=1');
  assert.equal(details.response.status, 200);
  const timing = await call(t, 'get_timing', { exchangeId: ids['/json'] });
  assert.equal(timing.state, 'completed');
  const compared = await call(t, 'compare_requests', { leftExchangeId: ids['/json'], rightExchangeId: ids['/missing'] });
  assert.deepEqual([compared.left.status, compared.right.status], [200, 404]);
  assert.match(compared.left.url, /^http:\/\/127\.0\.0\.1:\d+\/json\?page=1$/);

  const json = await call(t, 'get_response_body', { exchangeId: ids['/json'] });
  assert.deepEqual([json.encoding, json.data], ['utf8', '{"items":[1,2,3]}']);
  const gzip = await call(t, 'get_response_body', { exchangeId: ids['/gzip'] });
  assert.deepEqual([gzip.encoding, gzip.data], ['utf8', 'compressed text']);
  const posted = await call(t, 'get_request_body', { exchangeId: ids['/submit'] });
  assert.deepEqual([posted.encoding, posted.data], ['utf8', '{"name":"n"}']);
  const binary = await call(t, 'get_response_body', { exchangeId: ids['/blob'] });
  assert.equal(binary.encoding, 'base64');
  assert.deepEqual(Buffer.from(binary.data, 'base64'), blob);
  assert.equal(binary.sha256, sqlite(root, `SELECT sha256 FROM traffic_bodies WHERE exchange_id = '${ids['/blob']}'`)[0][0]);
  const none = await call(t, 'get_request_body', { exchangeId: ids['/json'] });
  assert.deepEqual(none, { message: 'No captured body for this exchange.' });
});

test('an intercepted HTTPS exchange', async (t) => {
  const id = ids['/secure'];
  const details = await call(t, 'get_request_details', { exchangeId: id });
  const [scheme, port, query] = sqlite(root,
    `SELECT scheme, port, query_string FROM traffic_exchanges WHERE id = '${id}'`)[0];
  assert.deepEqual([details.request.scheme, details.request.port, details.request.queryString],
    ['https', securePort, 'via=tls']);
  assert.deepEqual([scheme, Number(port), query], ['https', securePort, 'via=tls']);
  assert.equal(details.response.status, 200);
  assert.equal(details.tls.intercepted, true);
  assert.equal(details.tls.upstreamVerified, true);
  const sent = await call(t, 'get_request_body', { exchangeId: id });
  assert.deepEqual([sent.encoding, sent.data], ['utf8', '{"secret":"s"}']);
  const answered = await call(t, 'get_response_body', { exchangeId: id });
  assert.deepEqual([answered.encoding, answered.data], ['utf8', '{"secure":true}']);
  const found = await call(t, 'search_requests', { query: 'via=tls' });
  assert.deepEqual(found.map((s) => s.id), [id]);
  assert.equal(found[0].scheme, 'https');
});

test('WebSocket tools on a workspace without WebSocket traffic', async (t) => {
  assert.deepEqual(await call(t, 'list_websocket_sessions'), []);
  const { client } = await connect(t, root, ['--allow-bodies']);
  const frames = await client.callTool({ name: 'get_websocket_frames',
    arguments: { websocketSessionId: '018f2b5c-0000-7000-8000-00000000cccc' } });
  assert.equal(frames.isError, true);
  assert.equal(textOf(frames), 'not found: websocket session 018f2b5c-0000-7000-8000-00000000cccc was not found');
});
