// The browser loads a local page through the proxy; the session is exported as HAR; with the
// origin gone, the browser replays the page from that file alone and shows the same JSON value
// and image. The origin, the proxy and the browser run in a network namespace that has only
// loopback: the browser's own background requests go through the proxy too and must not leave
// the machine. Exits 77 (skipped) when the browser or its driver is not installed.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const modules = process.env.TAMBERLOW_BROWSER_MODULES;
const chromiumPath = '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath) || !fs.existsSync(path.join(modules, 'playwright-core'))) {
  console.log('chromium or playwright-core not installed: skipped');
  process.exit(77);
}

if (!process.env.TAMBERLOW_HAR_NAMESPACE) {
  const self = new URL(import.meta.url).pathname;
  const result = spawnSync('unshare',
    ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, self],
    { stdio: 'inherit', env: { ...process.env, TAMBERLOW_HAR_NAMESPACE: '1' } });
  process.exit(result.status ?? 1);
}

const { chromium } = await import(pathToFileURL(path.join(modules, 'playwright-core', 'index.mjs')));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'har-browser-'));
const fail = (message) => { console.error(message); process.exitCode = 1; };

// A 2x1 PNG, red then blue.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==',
  'base64');
const origin = http.createServer((req, res) => {
  if (req.url === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><link rel="icon" href="data:,"><title>loading</title>' +
      '<script src="/app.js"></script></head><body><img id="pixel" src="/pixel.png">' +
      '<p id="value"></p></body></html>');
  } else if (req.url === '/app.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(`(async () => {
      const data = await (await fetch('/data.json')).json();
      const img = document.getElementById('pixel');
      await new Promise((done) => { if (img.complete) done(); else img.onload = img.onerror = done; });
      document.getElementById('value').textContent = data.value;
      document.title = 'done';
    })();`);
  } else if (req.url === '/pixel.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(png);
  } else if (req.url === '/data.json') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ value: 'served once' }));
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((done) => origin.listen(0, '127.0.0.1', done));
const page = `http://127.0.0.1:${origin.address().port}/`;

const dataRoot = path.join(work, 'data');
const engine = spawn(process.env.ENGINE_RUNNER_PATH, ['--data-root', dataRoot, '--port', '0'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const first = await new Promise((done) => readline.createInterface({ input: engine.stdout }).once('line', done));
const proxy = 'http://' + first.replace('listening on ', '');

const shown = async (tab) => {
  await tab.waitForFunction(() => document.title === 'done', null, { timeout: 30000 });
  return tab.evaluate(() => ({
    value: document.getElementById('value').textContent,
    width: document.getElementById('pixel').naturalWidth,
  }));
};

const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
try {
  const live = await browser.newContext({ proxy: { server: proxy } });
  const seen = await shown(await live.newPage().then(async (tab) => { await tab.goto(page); return tab; }));
  await live.close();
  if (seen.value !== 'served once' || seen.width !== 2) fail(`live page showed ${JSON.stringify(seen)}`);

  engine.kill('SIGTERM');
  await new Promise((done) => engine.once('exit', done));
  const file = path.join(work, 'session.har');
  const exported = spawnSync(process.env.HAR_EXPORT_TOOL, [dataRoot, file], { encoding: 'utf8' });
  if (exported.status !== 0) throw new Error(`export failed: ${exported.stderr}`);
  await new Promise((done) => origin.close(done));

  const replay = await browser.newContext();
  await replay.routeFromHAR(file, { notFound: 'abort' });
  const tab = await replay.newPage();
  await tab.goto(page);
  const replayed = await shown(tab);
  await replay.close();
  if (replayed.value !== 'served once' || replayed.width !== 2) {
    fail(`replayed page showed ${JSON.stringify(replayed)}`);
  }
} finally {
  await browser.close();
  if (engine.exitCode === null) engine.kill('SIGKILL');
  origin.close();
  fs.rmSync(work, { recursive: true, force: true });
}
