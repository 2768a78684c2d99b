"""What the traffic screen's end-to-end tests share: a local origin, traffic through the proxy,
the desktop window on a private home (optionally with a seeded store) and a reading of what the
screen shows."""

import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import IDENTIFIER, Display, HarnessError, Session, app_environment, free_port, listen_port  # noqa: F401

DESKTOP = os.environ.get("TAMBERLOW_E2E_DESKTOP", "")
SEED = os.environ.get("TAMBERLOW_E2E_SEED", "")
BODY = {"json": (b'{"ok":true}', "application/json"), "html": (b"<p>hello</p>" * 10, "text/html"),
        "css": (b"p{}" * 30, "text/css"), "png": (b"\x89PNG" + b"\0" * 300, "image/png")}
AGENTS = ["curl/8.5.0", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
          "unknown-tool/1.0"]


class Origin(http.server.ThreadingHTTPServer):
    """A local origin: /{kind}/... answers that content kind, /status/{code} that status. With
    `RecordingHandler` it also keeps every request it received, in `received`."""

    daemon_threads = True

    def __init__(self, host="127.0.0.1", handler=None):
        super().__init__((host, 0), handler or OriginHandler)
        self.received = []
        self.received_lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def requests(self, prefix=""):
        """The recorded requests whose path starts with `prefix`, in arrival order."""
        with self.received_lock:
            return [r for r in self.received if r.path.startswith(prefix)]

    def stop(self):
        self.shutdown()
        self.server_close()


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("?")[0].strip("/").split("/")
        status, (body, kind) = 200, BODY["json"]
        if parts[0] == "status":
            status = int(parts[1])
        elif parts[0] in BODY:
            body, kind = BODY[parts[0]]
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Received:
    """One request as the origin saw it: headers keep their order and repeated names."""

    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def header(self, name):
        """The values of every header called `name`, compared without case."""
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return f"Received({self.method} {self.path} {self.headers} {self.body!r})"


class RecordingHandler(OriginHandler):
    """Records each request (any method, its body read by Content-Length) into the origin's
    `received`, then answers as `OriginHandler` answers a GET."""

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with self.server.received_lock:
            self.server.received.append(
                Received(self.command, self.path, list(self.headers.items()), body))

    def do_GET(self):
        self.record()
        super().do_GET()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_GET


def burst(proxy, targets, count, connections=8):
    """`count` GETs through the proxy, spread over `connections` kept-alive connections: target
    i is targets[i % len(targets)], a (url, user agent) pair."""
    host, port = proxy.rsplit(":", 1)
    errors = []

    def worker(first):
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        try:
            for i in range(first, count, connections):
                url, agent = targets[i % len(targets)]
                headers = {"User-Agent": agent} if agent else {"User-Agent": ""}
                conn.request("GET", url, headers=headers)
                response = conn.getresponse()
                response.read()
                if response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = http.client.HTTPConnection(host, int(port), timeout=30)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))
        finally:
            conn.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    if errors:
        raise AssertionError(errors[:3])


def needs_desktop():
    if not DESKTOP or not os.path.exists(DESKTOP) or shutil.which("Xvfb") is None \
            or shutil.which("WebKitWebDriver") is None:
        raise unittest.SkipTest("needs the desktop test build, Xvfb and WebKitWebDriver")


# What the screen shows: the total, the rows held with their list index, the rows drawn (index,
# id and texts) and the facet counts in the selectors' options.
SCREEN = """const list = document.querySelector('.traffic-list');
const drawn = [...document.querySelectorAll('.traffic-row')]
  .filter((r) => r.style.display !== 'none' && r.dataset.id)
  .map((r) => [Number(r.dataset.index), r.dataset.id, [...r.children].map((c) => c.textContent)])
  .sort((a, b) => a[0] - b[0]);
const options = {};
for (const name of ['transport', 'content', 'status', 'client', 'host']) {
  options[name] = [...document.querySelector(`select[name=${name}]`).options]
    .map((o) => o.textContent).slice(1);
}
return { total: Number(list.dataset.total), top: Number(list.dataset.top),
         busy: list.dataset.busy !== 'false',
         heldRows: Number(list.dataset.heldRows), held: window.tamberlow.traffic.held(),
         drawn, options, failure: document.querySelector('.failure-text')?.textContent ?? null };"""


def facet_options(facets):
    """The option texts the selectors show for a page's facets."""
    def counted(mapping, keys):
        return [f"{k} ({mapping[k]})" for k in keys]
    return {
        "transport": counted(facets["transports"], ["http", "https", "websocket"]),
        "content": counted(facets["contents"], ["json", "form", "xml", "js", "css", "graphql",
                                                "document", "media", "other"]),
        "status": counted(facets["statuses"], ["success", "redirect", "client-error",
                                               "server-error", "failed"]),
        "client": [f"{f['value']} ({f['count']})" for f in facets["apps"]],
        "host": [f"{f['value']} ({f['count']})" for f in facets["domains"]],
    }


class TrafficCase(unittest.TestCase):
    """One desktop window per class, on a private home."""

    seed_rows = 0
    # Focus cases need a window manager.
    window_manager = False

    @classmethod
    def session_env(cls):
        """More environment for the window, made once `cls.root` exists."""
        return None

    @classmethod
    def setUpClass(cls):
        needs_desktop()
        cls.root = tempfile.mkdtemp(prefix="tamberlow-traffic-")
        cls.display = Display(window_manager=cls.window_manager)
        try:
            env = app_environment(cls.display, cls.root)
            cls.data_root = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
            # The window's own capture start listens there.
            cls.proxy_port = listen_port(env)
            if cls.seed_rows:
                out = subprocess.run([SEED, cls.data_root, str(cls.seed_rows)], check=True,
                                     capture_output=True, text=True, timeout=600)
                cls.seeded_sessions = out.stdout.split()
            cls.env_extra = cls.session_env()
            cls.session = Session(cls.display, cls.root, binary=DESKTOP, env_extra=cls.env_extra)
            cls.session.wait_for("window.tamberlow && document.querySelector('.traffic-list')")
        except Exception:
            cls.display.stop()
            raise
        cls.origin = Origin()

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.session.stop()
        cls.display.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def restart(self):
        """The application ended and started again on the same data root and environment."""
        self.session.stop()
        type(self).session = Session(self.display, self.root, binary=DESKTOP, env_extra=self.env_extra)
        self.session.wait_for("window.tamberlow && document.querySelector('.traffic-list')")

    def stored(self, key):
        """What the page's local storage holds on disk under `key` (WebKit writes it there a
        moment after the page sets it), or None."""
        database = os.path.join(self.root, "cache", IDENTIFIER, "webview", "localstorage",
                                "tamberlow_app_0.localstorage")
        if not os.path.exists(database):
            return None
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", "-readonly", database,
                              f"SELECT hex(value) FROM ItemTable WHERE key = '{key}'"],
                             capture_output=True, text=True, timeout=30)
        text = out.stdout.strip()
        return bytes.fromhex(text).decode("utf-16-le") if out.returncode == 0 and text else None

    def wait_stored(self, key, expected, timeout=20):
        deadline = time.monotonic() + timeout
        while self.stored(key) != expected:
            if time.monotonic() > deadline:
                self.fail(f"local storage did not reach the disk: {self.stored(key)!r}")
            time.sleep(0.1)

    # Driving the screen.

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def screen(self):
        return self.js(SCREEN)

    def invoke_ok(self, command, args=None):
        got = self.session.invoke(command, args)
        self.assertIn("ok", got, got)
        return got["ok"]

    def use_port(self, port):
        # The window starts capture by itself after its bootstrap (the auto-start setting is on
        # by default), and the listener cannot change while it runs: stop it first, also when
        # that start lands just after this stop.
        deadline = time.monotonic() + 20
        while True:
            self.invoke_ok("stop_capture")
            got = self.session.invoke("save_settings",
                                      {"settings": {"proxy": {"listenPort": port}}})
            if "ok" in got or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertIn("ok", got, got)
        self.session.wait_for(
            "document.querySelector('.traffic-proxy-state').dataset.state === 'stopped'", timeout=30)

    def choose(self, name, value):
        """Picks a value in one of the screen's selectors, as a click in its list would."""
        self.js("""const s = document.querySelector(`select[name=${arguments[0]}]`);
            s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }));""",
                name, value)

    def fill(self, css, text):
        """Replaces a field's text as typing would, with one input event (WebDriver's clear then
        type appends to a field the page keeps in its state)."""
        self.js("""const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1];
            e.dispatchEvent(new Event('input', { bubbles: true }));""", css, text)

    def open_settings_pane(self, pane):
        self.session.click("[data-section=settings]")
        self.session.click(f"[data-pane-id={pane}]")
        self.session.wait_for(f"document.querySelector('[data-pane={pane}]')")

    def type_into(self, css, text, enter=False):
        element = self.session.find(css)
        self.session.command("POST", f"/element/{element}/clear", {})
        self.session.command("POST", f"/element/{element}/value",
                             {"text": text + ("\uE007" if enter else "")})

    def click_drawn(self, css, timeout=20):
        """Clicks `css`; when the list draws it again between the find and the click (taking in
        the last saves, or a filter just chosen), clicks the one drawn now."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.session.click(css)
                return
            except HarnessError as e:
                if "no such element" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def clear_filters(self):
        if self.js("return !document.querySelector('button[name=clear-filters]').disabled"):
            self.session.click("button[name=clear-filters]")
        self.choose("session", "")

    def wait_value(self, css, value, timeout=10):
        self.session.wait_for(f"document.querySelector({css!r})?.value === {value!r}", timeout)

    def failure(self):
        return self.js("return document.querySelector('.failure-text')?.textContent ?? null")

    def dismiss_failure(self):
        self.js("document.querySelector('.failure-close')?.click()")

    def start_capture(self):
        if self.proxy_port is None:
            type(self).proxy_port = free_port()
            self.use_port(self.proxy_port)
        # The page's own start at load may still land after use_port stopped capture; it listens
        # on the port use_port saved, so a capture it started is the one asked for here.
        if not self.capture_running():
            try:
                self.session.click("button[name=start-capture]")
            except HarnessError:
                if not self.capture_running():
                    raise
        self.session.wait_for("document.querySelector('.traffic-proxy-state').dataset.state === 'running'",
                              timeout=30)
        return self.js("return document.querySelector('.traffic-proxy-address').textContent")

    def section(self, name):
        """Opens a section from the sidebar and waits for its screen."""
        self.session.click(f".nav-item[data-section={name}]")
        self.session.wait_for("document.querySelector('.traffic-list')" if name == "traffic"
                              else f"document.querySelector('[data-screen={name}]')")

    def capture_running(self):
        return self.js("return document.querySelector('.traffic-proxy-state').dataset.state") == "running"

    def ensure_capture(self):
        """The proxy's address, capture started from the traffic screen when it is not running."""
        if getattr(type(self), "address", None) is None or not self.capture_running():
            self.section("traffic")
            type(self).address = self.start_capture()
        return self.address

    def through_proxy(self, url, *extra):
        """Status, body and total time of curl's request to `url` through the proxy."""
        out = subprocess.run(
            ["curl", "-sS", "--noproxy", "", "-x", f"http://{self.ensure_capture()}", *extra,
             "-w", "\n%{http_code} %{time_total}", url],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        body, _, tail = out.stdout.rpartition("\n")
        status, total = tail.split()
        return int(status), body, float(total)

    def stop_capture(self):
        self.session.click("button[name=stop-capture]")
        self.session.wait_for("document.querySelector('.traffic-proxy-state').dataset.state === 'stopped'",
                              timeout=30)

    def query(self, query, offset=0, limit=1000):
        return self.invoke_ok("list_exchanges", {"query": {**query, "offset": offset, "limit": limit}})

    def settled(self, query, timeout=60, quiet=3.0):
        """Waits until the screen's total is the store's, the list says it caught up, and nothing
        on it changed for `quiet` seconds; returns both views."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while True:
            shown = self.screen()
            page = self.query(query, 0, 1)
            if shown != last:
                last, since = shown, time.monotonic()
            elif (shown["total"] == page["total"] and not shown["busy"]
                  and time.monotonic() - since >= quiet):
                return shown, page
            if time.monotonic() > deadline:
                self.fail(f"the list did not settle: shows {shown['total']}, store {page['total']}")
            time.sleep(0.3)

    def assert_matches_store(self, query, shown):
        held = dict(shown["held"])
        if held:
            first, last = min(held), max(held)
            rows = []
            for offset in range(first, last + 1, 1000):
                rows += self.query(query, offset, 1000)["rows"]
            for index, exchange_id in held.items():
                self.assertEqual(exchange_id, rows[index - first]["id"], f"row {index}")
        for index, exchange_id, _ in shown["drawn"]:
            self.assertEqual(held.get(index), exchange_id, f"drawn row {index}")
