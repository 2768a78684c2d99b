"""A real browser through the engine: the pieces the browser test and its benchmark share.

A generated page of about 150 subresources and a WebSocket echo page, served by nginx on loopback
over HTTP/1.1 and over HTTPS with HTTP/2; engine_runner as the proxy; headless Chromium driven
over its DevTools pipe with a private profile and home, whose NSS database trusts the origin's
and the proxy's CAs. Everything must run in a network namespace that has only loopback (see
`in_namespace`): the browser calls out by itself. Every wait is bounded.
"""

import asyncio
import base64
import fcntl
import hashlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness import free_port, kill_tree  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WS_MESSAGES = 200
BIG_BYTES = 5 * 1024 * 1024
LOAD_TIMEOUT = 60.0


def in_namespace(argv):
    """Runs argv again in a new user and network namespace with only loopback, unless already
    there; returns only inside it."""
    if os.environ.get("TAMBERLOW_BROWSER_NAMESPACE"):
        return
    env = dict(os.environ, TAMBERLOW_BROWSER_NAMESPACE="1")
    cmd = ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + argv
    sys.exit(subprocess.run(cmd, env=env).returncode)


def missing_tools():
    return [t for t in (CHROMIUM, FONT, shutil.which("nginx"), shutil.which("certutil"),
                        shutil.which("openssl")) if not t or not os.path.exists(t)]


# The page ------------------------------------------------------------------------------------

SCRIPTS, STYLES, IMAGES, FONTS, FETCHES = 40, 30, 60, 4, 15


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def site_files():
    """Path -> bytes of the generated site; the same on every call."""
    files = {}
    for i in range(SCRIPTS):
        files[f"/js/s{i}.js"] = (f"window.loaded = (window.loaded || 0) + 1; // {i}\n" +
                                 "//" + "x" * (200 * i) + "\n").encode()
    for i in range(STYLES):
        files[f"/css/c{i}.css"] = (f".c{i} {{ color: #{i * 7919 % 0xFFFFFF:06x}; "
                                   f"padding: {i % 5}px; }}\n").encode()
    for i in range(IMAGES):
        files[f"/img/i{i}.png"] = png(8 + i, 8, ((i * 37) % 256, (i * 91) % 256, (i * 13) % 256))
    with open(FONT, "rb") as f:
        font = f.read()
    for i in range(FONTS):
        files[f"/fonts/f{i}.ttf"] = font
    for i in range(FETCHES):
        files[f"/api/d{i}.json"] = json.dumps({"index": i, "items": list(range(i * 10))}).encode()
    files["/download/big.bin"] = random.Random(77).randbytes(BIG_BYTES)

    head = ['<!doctype html><html><head><meta charset="utf-8"><title>page</title>',
            '<link rel="icon" href="data:,">']
    head += [f'<link rel="stylesheet" href="/css/c{i}.css">' for i in range(STYLES)]
    head.append("<style>" + "".join(
        f"@font-face {{ font-family: f{i}; src: url(/fonts/f{i}.ttf); }}" for i in range(FONTS))
        + "</style>")
    # After the load event: the fetches side by side, then the download; `finished` resolves
    # with what the page saw, and the times of the load event and of the last fetch's end.
    fetches = json.dumps([f"/api/d{i}.json" for i in range(FETCHES)])
    head.append(f"""<script>
window.finished = new Promise((done, failed) => addEventListener('load', async () => {{
  try {{
    const loadAt = performance.now();
    const data = await Promise.all({fetches}.map((u) => fetch(u).then((r) => r.json())));
    const big = await (await fetch('/download/big.bin')).arrayBuffer();
    await document.fonts.ready;
    done({{ loadAt, lastFetchAt: performance.now(), scripts: window.loaded,
            items: data.reduce((n, d) => n + d.items.length, 0), big: big.byteLength }});
  }} catch (e) {{ failed(String(e)); }}
}}));
</script>""")
    head += [f'<script src="/js/s{i}.js"></script>' for i in range(SCRIPTS)]
    body = ["</head><body>"]
    body += [f'<img src="/img/i{i}.png" alt="">' for i in range(IMAGES)]
    body += [f'<p class="c{i % STYLES}" style="font-family: f{i}">text {i}</p>'
             for i in range(FONTS)]
    body.append("</body></html>")
    files["/index.html"] = "\n".join(head + body).encode()

    files["/ws.html"] = f"""<!doctype html><html><head><meta charset="utf-8">
<link rel="icon" href="data:,"><title>ws</title><script>
window.finished = new Promise((done, failed) => {{
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/echo');
  const got = [];
  ws.onopen = () => {{ for (let i = 0; i < {WS_MESSAGES}; ++i) ws.send('message ' + i); }};
  ws.onmessage = (m) => {{
    got.push(m.data);
    if (got.length === {WS_MESSAGES}) {{ ws.close(1000); done({{ echoed: got }}); }}
  }};
  ws.onerror = () => failed('websocket error');
}});
</script></head><body>ws</body></html>""".encode()
    return files


def ws_messages():
    return [f"message {i}" for i in range(WS_MESSAGES)]


# The origin ----------------------------------------------------------------------------------

def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=60, **kwargs)


def make_origin_certificates(folder):
    """A CA and a leaf for 127.0.0.1 signed by it; returns (ca, cert, key) paths."""
    ca, ca_key = os.path.join(folder, "origin-ca.pem"), os.path.join(folder, "origin-ca.key")
    cert, key = os.path.join(folder, "origin.pem"), os.path.join(folder, "origin.key")
    csr, ext = os.path.join(folder, "origin.csr"), os.path.join(folder, "origin.ext")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=browser test origin CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext])
    return ca, cert, key


class EchoServer:
    """A WebSocket echo server (python3-websockets) on a loopback port, in a thread."""

    def __init__(self):
        import websockets

        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def echo(ws, _path=None):
            async for message in ws:
                await ws.send(message)

        async def serve():
            self.server = await websockets.serve(echo, "127.0.0.1", self.port, max_queue=None,
                                                compression=None)
            started.set()

        def main():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(serve())
            self.loop.run_forever()

        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        if not started.wait(10):
            raise RuntimeError("the echo server did not start")

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class Origin:
    """nginx serving the site over HTTP/1.1 and over HTTPS with HTTP/2, /echo relayed to the
    echo server."""

    def __init__(self, work):
        self.work = os.path.join(work, "origin")
        root = os.path.join(self.work, "html")
        self.files = site_files()
        for path, data in self.files.items():
            target = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
        self.ca, cert, key = make_origin_certificates(self.work)
        self.echo = EchoServer()
        self.http_port, self.https_port = free_port(), free_port()
        echo = f"""location /echo {{ proxy_pass http://127.0.0.1:{self.echo.port};
      proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade"; proxy_read_timeout 60s; }}"""
        tmp = os.path.join(self.work, "tmp")
        os.makedirs(tmp)
        conf = os.path.join(self.work, "nginx.conf")
        # The namespace maps only root: workers keep its identity.
        with open(conf, "w") as f:
            f.write(f"""user root root;
worker_processes 2;
daemon off;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log {self.work}/access.log;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  types {{ text/html html; text/javascript js; text/css css; image/png png; font/ttf ttf;
          application/json json; application/octet-stream bin; }}
  keepalive_requests 100000;
  server {{ listen 127.0.0.1:{self.http_port}; root {root}; {echo} }}
  server {{ listen 127.0.0.1:{self.https_port} ssl http2; root {root};
           ssl_certificate {cert}; ssl_certificate_key {key}; {echo} }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.work, "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        if not wait_listening(self.http_port) or not wait_listening(self.https_port):
            self.stop()
            raise RuntimeError("nginx did not start: " + read(os.path.join(self.work, "error.log")))

    def url(self, scheme, path):
        port = self.http_port if scheme == "http" else self.https_port
        return f"{scheme}://127.0.0.1:{port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                kill_tree(self.proc.pid)
        self.echo.stop()


def wait_listening(port, seconds=10):
    import socket

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# The proxy -----------------------------------------------------------------------------------

class Engine:
    """engine_runner with interception on, trusting the origin's CA upstream."""

    def __init__(self, runner, work, origin_ca):
        self.root = os.path.join(work, "data")
        settings = os.path.join(work, "settings.json")
        with open(settings, "w") as f:
            json.dump({"proxy": {"listenHost": "127.0.0.1"}, "tls": {"interceptHttps": True}}, f)
        self.log_path = os.path.join(work, "engine.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [runner, "--data-root", self.root, "--settings", settings, "--port", "0"],
            stdout=subprocess.PIPE, stderr=self.log, text=True, start_new_session=True,
            env=dict(os.environ, SSL_CERT_FILE=origin_ca, TAMBERLOW_LOG="warn"))
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"engine_runner did not start: {line!r}")
        self.address = line.removeprefix("listening on ")
        self.ca = os.path.join(self.root, "certificates", "tamberlow-ca.crt.pem")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def database(self):
        return os.path.join(self.root, "database", "tamberlow.db")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                kill_tree(self.proc.pid)
        self.log.close()


# The browser ---------------------------------------------------------------------------------

def high_fd(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


class DevToolsError(Exception):
    pass


class Browser:
    """Headless Chromium with a private profile and home, driven over --remote-debugging-pipe
    (NUL-separated JSON on descriptors 3 and 4)."""

    def __init__(self, work, name, trusted_cas, proxy=None):
        self.home = os.path.join(work, name, "home")
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(nssdb)
        run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"])
        for i, ca in enumerate(trusted_cas):
            run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", f"test ca {i}", "-t", "C,,",
                 "-i", ca])
        args = [CHROMIUM, "--headless=new", "--no-sandbox", "--remote-debugging-pipe",
                "--user-data-dir=" + os.path.join(work, name, "profile"), "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--disable-default-apps", "--password-store=basic", "--use-mock-keychain",
                "--disable-gpu", "about:blank"]
        if proxy:
            args[1:1] = ["--proxy-server=http://" + proxy, "--proxy-bypass-list=<-loopback>"]
        # The browser's ends are moved above 3 and 4 first, so that the shell's redirections
        # never close the descriptor they have just made.
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        to_browser_r, from_browser_w = high_fd(to_browser_r), high_fd(from_browser_w)
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        self.stderr = open(os.path.join(work, name, "chromium.log"), "w")
        self.proc = subprocess.Popen(
            ["bash", "-c", f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w} '
             f'{to_browser_r}<&- {from_browser_w}>&-', "bash"] + args,
            pass_fds=(to_browser_r, from_browser_w), stdin=subprocess.DEVNULL,
            stdout=self.stderr, stderr=self.stderr, env=env, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._cond = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self._cond:
                    self._closed = True
                    self._cond.notify_all()
                return
            buffer += chunk
            *messages, buffer = buffer.split(b"\0")
            with self._cond:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._replies[message["id"]] = message
                    else:
                        self._events.append(message)
                self._cond.notify_all()

    def call(self, method, params=None, session=None, timeout=30.0):
        with self._cond:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        with self._cond:
            if not self._cond.wait_for(lambda: ident in self._replies or self._closed, timeout):
                raise DevToolsError(f"{method}: no answer within {timeout} s")
            if ident not in self._replies:
                raise DevToolsError(f"{method}: the browser went away")
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise DevToolsError(f"{method}: {reply['error']}")
        return reply["result"]

    def events(self, session):
        with self._cond:
            return [e for e in self._events if e.get("sessionId") == session]

    def wait_events(self, session, predicate, timeout):
        with self._cond:
            return self._cond.wait_for(
                lambda: predicate([e for e in self._events if e.get("sessionId") == session]),
                timeout)

    def load(self, url, timeout=LOAD_TIMEOUT):
        """Loads url in a new tab with the cache off and waits for the page's `finished`.
        Returns the page's value, its requests and its errors."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        try:
            self.call("Network.enable", {"maxTotalBufferSize": 256 << 20,
                                         "maxResourceBufferSize": 16 << 20}, session)
            self.call("Network.setCacheDisabled", {"cacheDisabled": True}, session)
            for domain in ("Runtime", "Log", "Page"):
                self.call(f"{domain}.enable", {}, session)
            started = time.monotonic()
            self.call("Page.navigate", {"url": url}, session)
            if not self.wait_events(session, lambda es: any(
                    e["method"] == "Page.loadEventFired" for e in es), timeout):
                raise DevToolsError(f"{url}: no load event within {timeout} s")
            left = max(1.0, timeout - (time.monotonic() - started))
            result = self.call("Runtime.evaluate", {"expression": "window.finished",
                                                    "awaitPromise": True, "returnByValue": True},
                               session, timeout=left)
            if "exceptionDetails" in result:
                raise DevToolsError(f"{url}: the page failed: {result['exceptionDetails']}")
            value = result["result"].get("value")
            requests = self._requests(session, timeout)
            return {"value": value, "requests": requests, "errors": self._errors(session)}
        finally:
            self.call("Target.closeTarget", {"targetId": target})

    def _requests(self, session, timeout):
        """Every http(s) request of the tab's Network events, once each has ended, with the
        status and the sha256 of the body the browser received."""

        def ended(es):
            sent = {e["params"]["requestId"] for e in es
                    if e["method"] == "Network.requestWillBeSent" and
                    e["params"]["request"]["url"].startswith("http")}
            done = {e["params"]["requestId"] for e in es
                    if e["method"] in ("Network.loadingFinished", "Network.loadingFailed")}
            return sent <= done

        if not self.wait_events(session, ended, timeout):
            raise DevToolsError("requests did not end")
        requests = {}
        for e in self.events(session):
            p = e["params"]
            if e["method"] == "Network.requestWillBeSent" and p["request"]["url"].startswith("http"):
                requests[p["requestId"]] = {"url": p["request"]["url"], "method": p["request"]["method"]}
            elif e["method"] == "Network.responseReceived" and p["requestId"] in requests:
                requests[p["requestId"]]["status"] = p["response"]["status"]
                requests[p["requestId"]]["protocol"] = p["response"].get("protocol")
            elif e["method"] == "Network.loadingFailed" and p["requestId"] in requests:
                requests[p["requestId"]]["failed"] = p["errorText"]
        for ident, request in requests.items():
            if "failed" in request:
                continue
            body = self.call("Network.getResponseBody", {"requestId": ident}, session)
            data = (base64.b64decode(body["body"]) if body["base64Encoded"]
                    else body["body"].encode())
            request["sha256"] = hashlib.sha256(data).hexdigest()
        return list(requests.values())

    def _errors(self, session):
        errors = []
        for e in self.events(session):
            p = e["params"]
            if e["method"] == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
                errors.append("console: " + " ".join(str(a.get("value", a.get("description")))
                                                     for a in p["args"]))
            elif e["method"] == "Runtime.exceptionThrown":
                errors.append("exception: " + p["exceptionDetails"].get("text", ""))
            elif e["method"] == "Log.entryAdded" and p["entry"]["level"] == "error":
                errors.append("log: " + p["entry"]["text"])
            elif e["method"] == "Network.loadingFailed":
                errors.append("network: " + p["errorText"])
        return errors

    def stop(self):
        try:
            self.call("Browser.close", timeout=10)
        except (DevToolsError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            kill_tree(self.proc.pid)
        os.close(self._to_browser)
        self._reader.join(10)
        os.close(self._from_browser)
        self.stderr.close()


def sha256(data):
    return hashlib.sha256(data).hexdigest()
