"""The exchange detail pane in the real window: bodies of every kind captured through the proxy
with curl, each opened in its viewer; headers, cookies, timing and connection facts; copy as
cURL, export and delete."""

import gzip
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from traffic_harness import TrafficCase, free_port

PIXEL = open(os.path.join(os.path.dirname(__file__), "..", "fixtures", "har", "pixel.png"),
             "rb").read()
BINARY = bytes(range(256)) * 3 + bytes(range(250, 256)) * 5 + b"\x00\x7fAB"  # 802 bytes
MARKER_HTML = b"<html><body><script>window.__detailMarker = 1;</script><p>hi</p></body></html>"
MARKER_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2">'
              b'<script>window.__detailMarker = 2;</script><rect width="3" height="2"/></svg>')
JSON_BODY = b'{"outer":{"inner":[1,2,3],"name":"x"},"last":true}'
LIMIT = 2048
SECRET = "s3cret-token-value"
LARGE = b"0123456789abcdef" * 512  # 8 KiB, cut at LIMIT

# path: (status, headers in order, body)
ROUTES = {
    "/json": (200, [("Content-Type", "application/json")], JSON_BODY),
    "/pixel.png": (200, [("Content-Type", "image/png")], PIXEL),
    "/bytes": (200, [("Content-Type", "application/octet-stream")], BINARY),
    "/gzip": (200, [("Content-Type", "text/plain; charset=utf-8"), ("Content-Encoding", "gzip")],
              gzip.compress("décodé from gzip\n".encode() * 4)),
    "/latin": (200, [("Content-Type", "text/plain; charset=ISO-8859-1")],
               "café naïve über".encode("latin-1")),
    "/large": (200, [("Content-Type", "text/plain")], LARGE),
    "/headers": (200, [("Content-Type", "text/plain"), ("X-Repeat", "first"), ("Set-Cookie", "a=1; Path=/"),
                       ("X-Repeat", "second"), ("Set-Cookie", "b=2; HttpOnly"), ("X-Repeat", "third")],
                 b"h"),
    "/page.html": (200, [("Content-Type", "text/html; charset=utf-8")], MARKER_HTML),
    "/image.svg": (200, [("Content-Type", "image/svg+xml")], MARKER_SVG),
    "/meta": (200, [("Content-Type", "text/plain")], b"kept out of the store"),
    "/curl": (200, [("Content-Type", "text/plain")], b"the same answer\n"),
}


def capture_with(case, settings):
    """Capture restarted with a whole settings record (a partial one resets the rest), on the
    record's port. The window's own start at boot may land after a stop here: then again."""
    state = "document.querySelector('.traffic-proxy-state').dataset.state"
    address = "document.querySelector('.traffic-proxy-address')?.textContent ?? ''"
    port = settings["proxy"]["listenPort"]
    deadline = time.monotonic() + 40
    while True:
        case.invoke_ok("stop_capture")
        got = case.session.invoke("save_settings", {"settings": settings})
        if "ok" in got:
            case.session.wait_for(f"{state} === 'stopped'", timeout=30)
            case.js("document.querySelector('button[name=start-capture]')?.click()")
            case.session.wait_for(f"{state} !== 'stopped'", timeout=30)
            case.session.wait_for(f"{state} !== 'starting'", timeout=30)
            if case.js(f"return {state} === 'running' && ({address}).endsWith(':{port}')"):
                return
        if time.monotonic() > deadline:
            case.fail(f"capture did not start on {port}: {got}, "
                      f"{case.js(f'return [{state}, {address}]')}")
        time.sleep(0.5)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        status, headers, body = ROUTES[self.path.split("?")[0]]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def hex_row(data, row):
    """The hex view's row: offset, the bytes in pairs with a wider gap after the eighth."""
    chunk = data[row * 16:row * 16 + 16]
    pairs = [f"{b:02x}" for b in chunk]
    hexed = " ".join(pairs[:8]) + ("  " + " ".join(pairs[8:]) if len(pairs) > 8 else "")
    ascii_ = "".join(chr(b) if 0x20 <= b <= 0x7e else "." for b in chunk)
    return [f"{row * 16:08x}", hexed, ascii_]


class ExchangeDetailTest(TrafficCase):

    @classmethod
    def session_env(cls):
        # Saves go through WebKit's download into this folder.
        cls.downloads = os.path.join(cls.root, "downloads")
        os.makedirs(cls.downloads)
        return {"XDG_DOWNLOAD_DIR": cls.downloads}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bodies = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cls.bodies.daemon_threads = True
        threading.Thread(target=cls.bodies.serve_forever, daemon=True).start()
        try:
            case = cls()
            port = free_port()
            case.capture({"proxy": {"listenPort": port}, "capture": {"bodyLimitBytes": LIMIT}})
            for path in ROUTES:
                if path != "/meta":
                    case.curl(port, path, ["-H", f"Authorization: Bearer {SECRET}"]
                              if path == "/headers" else [])
            case.capture({"proxy": {"listenPort": port},
                          "capture": {"bodyLimitBytes": LIMIT, "metadataOnly": True}})
            case.curl(port, "/meta")
            case.stop_capture()
            cls.ids = {}
            deadline = time.monotonic() + 30
            while len(cls.ids) < len(ROUTES) and time.monotonic() < deadline:
                cls.ids = {r["path"]: r["id"] for r in case.query({})["rows"]
                           if r["state"] == "completed"}
                time.sleep(0.2)
            missing = set(ROUTES) - set(cls.ids)
            if missing:
                raise AssertionError(f"not captured: {missing}")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bodies.shutdown()
        cls.bodies.server_close()
        super().tearDownClass()

    def capture(self, settings):
        capture_with(self, settings)

    def curl(self, port, path, extra=()):
        out = subprocess.run(["curl", "-sS", *extra, "--noproxy", "", "-x", f"http://127.0.0.1:{port}",
                              "-o", "/dev/null", "-w", "%{http_code}", self.url(path)],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "200", out.stderr)

    def url(self, path):
        return f"http://127.0.0.1:{self.bodies.server_address[1]}{path}"

    # The pane.

    def open(self, path, tab="response"):
        exchange = self.ids[path]
        self.clear_filters()
        self.session.wait_for(f"document.querySelector(\".traffic-row[data-id='{exchange}']\")",
                              timeout=20)
        self.click_drawn(f".traffic-row[data-id='{exchange}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === "
                              f"'{exchange}' && document.querySelector('.traffic-detail').dataset.loaded "
                              "=== 'true'", timeout=20)
        self.session.click(f".traffic-detail button[data-tab={tab}]")
        return exchange

    def shown_body(self, viewer):
        self.session.wait_for("document.querySelector('.traffic-body-view')?.dataset.state === 'shown'",
                              timeout=20)
        self.assertEqual(self.js("return document.querySelector('.traffic-body-view').dataset.viewer"),
                         viewer)

    def text(self, css):
        return self.js(f"return document.querySelector({css!r})?.textContent ?? null")

    def test_bodies_open_in_their_viewers(self):
        json_lines = "return [...document.querySelectorAll('.json-line')].map((l) => l.textContent)"
        for path in ["/json", "/pixel.png", "/bytes", "/gzip", "/latin", "/large", "/meta"]:
            with self.subTest(path=path):
                self.open(path)
                if path == "/json":
                    self.shown_body("json")
                    lines = self.js(json_lines)
                    self.assertEqual(len(lines), 11, lines)
                    self.assertIn('"inner": [', lines[2])
                    self.js("[...document.querySelectorAll('.json-line')].find((l) => "
                            "l.textContent.includes('\"outer\"')).querySelector('button').click()")
                    self.session.wait_for("document.querySelectorAll('.json-line').length === 4")
                    self.assertIn("…}", self.js(json_lines)[1])
                    self.assertIn("2 members", self.js(json_lines)[1])
                    self.js("document.querySelectorAll('.json-toggle')[1].click()")
                    self.session.wait_for("document.querySelectorAll('.json-line').length === 11")
                elif path == "/pixel.png":
                    self.shown_body("image")
                    self.session.wait_for("document.querySelector('.image-size')?.dataset.width")
                    self.assertEqual(self.js("const s = document.querySelector('.image-size').dataset;"
                                             " return [s.width, s.height]"), ["1", "1"])
                    self.assertEqual(self.js("const i = document.querySelector('.image-view img');"
                                             " return [i.naturalWidth, i.src.slice(0, 5)]"),
                                     [1, "blob:"])
                elif path == "/bytes":
                    self.shown_body("hex")
                    last = (len(BINARY) - 1) // 16
                    self.js("const v = document.querySelector('.hex-view'); v.scrollTop = v.scrollHeight;")
                    self.session.wait_for(
                        f"[...document.querySelectorAll('.hex-row')].some((r) => r.style.display "
                        f"!== 'none' && r.firstChild.textContent === '{last * 16:08x}')")
                    row = self.js(f"""const r = [...document.querySelectorAll('.hex-row')].find((r) =>
                        r.style.display !== 'none' && r.firstChild.textContent === '{last * 16:08x}');
                        return [...r.children].map((c) => c.textContent);""")
                    self.assertEqual(row, hex_row(BINARY, last))
                elif path == "/gzip":
                    self.shown_body("text")
                    self.assertEqual(self.text(".text-view-body"), "décodé from gzip\n" * 4)
                elif path == "/latin":
                    self.shown_body("text")
                    self.assertEqual(self.text(".text-view-body"), "café naïve über")
                    self.assertEqual(self.text(".text-view-charset"), "windows-1252")
                elif path == "/large":
                    self.shown_body("text")
                    self.assertIn("Cut at the capture limit", self.text(".traffic-body-cut"))
                    self.assertEqual(self.text(".text-view-body"), LARGE[:LIMIT].decode())
                elif path == "/meta":
                    self.session.wait_for("document.querySelector('.traffic-body-none')")
                    self.assertEqual(self.text(".traffic-body-none"), "No body stored.")

    def test_captured_markup_is_shown_as_source_and_never_runs(self):
        self.open("/page.html")
        self.shown_body("text")
        self.assertEqual(self.text(".text-view-body"), MARKER_HTML.decode())

        self.open("/image.svg")
        self.shown_body("image")
        self.session.wait_for("document.querySelector('.image-size')?.dataset.width")
        self.assertEqual(self.js("const s = document.querySelector('.image-size').dataset;"
                                 " return [s.width, s.height]"), ["3", "2"])
        self.session.click("button[name=viewer-hex]")
        self.shown_body("hex")
        # The pick is kept for the next body of its kind.
        self.open("/pixel.png")
        self.shown_body("hex")
        self.session.click("button[name=viewer-image]")
        self.shown_body("image")
        self.assertIsNone(self.js("return window.__detailMarker ?? null"))
        self.assertIsNone(self.js("return document.querySelector('.traffic-detail script, .traffic-detail svg, "
                                  ".traffic-detail iframe')"))

    def test_headers_cookies_timing_and_connection(self):
        self.open("/headers")
        rows = self.js("return [...document.querySelectorAll('table[aria-label=\"Response headers\"] tr')]"
                       ".map((r) => [...r.children].map((c) => c.textContent))")
        # Names as the capture recorded them; repeats of a name in the order they came.
        named = [(r[0].lower(), r[1]) for r in rows]
        self.assertEqual([v for n, v in named if n == "x-repeat"], ["first", "second", "third"])
        self.assertEqual([v for n, v in named if n == "set-cookie"],
                         ["a=1; Path=/", "b=2; HttpOnly"])
        cookies = self.js("return [...document.querySelectorAll('table[aria-label=\"Cookies set\"] tr')]"
                          ".map((r) => [...r.children].map((c) => c.textContent))")
        self.assertEqual(cookies, [["a", "1", "Path=/"], ["b", "2", "HttpOnly"]])
        self.assertEqual(self.text("[data-line=response]"), "HTTP/1.1 200 OK")

        self.session.click(".traffic-detail button[data-tab=request]")
        self.assertEqual(self.text("[data-line=request]"), "GET /headers HTTP/1.1")
        self.assertEqual(self.text(".traffic-body-none"), "No body stored.")

        self.session.click(".traffic-detail button[data-tab=timing]")
        phases = self.js("return Object.fromEntries([...document.querySelectorAll('[data-phase]')]"
                         ".map((r) => [r.dataset.phase, r.dataset.ms]))")
        self.assertEqual(phases["tlsMs"], "absent")
        self.assertRegex(phases["durationMs"], r"^\d+$")

        self.session.click(".traffic-detail button[data-tab=connection]")
        self.assertEqual(self.text(".traffic-tls-none"), "No TLS on this exchange.")
        self.session.click(".traffic-detail button[data-tab=overview]")
        self.assertEqual(self.text("[data-fact=url]"), self.url("/headers"))

        # What a diagnosis would send, with the credential redacted, before anything is sent.
        self.session.click(".traffic-detail button[data-tab=diagnosis]")
        self.session.wait_for("document.querySelector('.traffic-redaction-preview')", timeout=20)
        sent = self.js("return [...document.querySelectorAll('table[aria-label=\"Redacted request "
                       "headers\"] tr')].map((r) => [...r.children].map((c) => c.textContent))")
        authorization = [v for n, v in sent if n.lower() == "authorization"]
        self.assertEqual(len(authorization), 1, sent)
        self.assertNotIn(SECRET, authorization[0])
        self.assertNotIn(SECRET, self.text(".traffic-redaction-preview"))

    def test_copy_as_curl_export_and_delete(self):
        exchange = self.open("/curl")
        if shutil.which("xclip") is not None:
            self.session.wait_for("document.querySelector('button[name=copy-curl]')", timeout=10)
            self.session.click("button[name=copy-curl]")
            self.session.wait_for("document.querySelector('button[name=copy-curl]').dataset.copied")
            self.assertEqual(self.js("return document.querySelector('button[name=copy-curl]')"
                                     ".dataset.copied"), "true")
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                 timeout=10, env={**os.environ, "DISPLAY": self.display.name})
            self.assertEqual(out.returncode, 0, out.stderr)
            command = out.stdout.decode()
            self.assertIn(self.url("/curl"), command)
            ran = subprocess.run(["sh", "-c", command.strip() + " -sS --noproxy '*'"], capture_output=True,
                                 timeout=30, env={k: v for k, v in os.environ.items()
                                                  if "proxy" not in k.lower()})
            self.assertEqual(ran.stdout, ROUTES["/curl"][2], ran.stderr)

        self.session.click("button[name=export-response-body]")
        self.session.wait_for("document.querySelector('.traffic-export-path')", timeout=20)
        path = self.text(".traffic-export-path")
        self.assertEqual(os.path.dirname(path), os.path.join(self.data_root, "exports"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), ROUTES["/curl"][2])

        self.session.click("button[name=export-har]")
        self.session.wait_for("document.querySelector('.traffic-detail-har-outcome')", timeout=20)
        name = f"127.0.0.1-{exchange[:8]}.har"
        self.assertEqual(self.text(".traffic-detail-har-outcome"), f"Saved {name}")
        with open(os.path.join(self.downloads, name), encoding="utf-8") as f:
            entries = json.load(f)["log"]["entries"]
        self.assertEqual([(e["request"]["method"], e["request"]["url"], e["response"]["status"])
                          for e in entries], [("GET", self.url("/curl"), 200)])
        self.assertEqual(entries[0]["response"]["content"]["text"], ROUTES["/curl"][2].decode())

        self.session.click("button[name=delete-exchange]")
        self.session.click("[role=alertdialog] button[name=dialog-confirm]")
        self.session.wait_for(f"!document.querySelector(\".traffic-row[data-id='{exchange}']\")",
                              timeout=20)
        self.session.wait_for("document.querySelector('.traffic-detail').classList.contains('empty')")
        self.assertNotIn(exchange, [r["id"] for r in self.query({})["rows"]])


def origin_certificate(folder):
    """A CA of the test's own and a certificate for 127.0.0.1 that it signs, made by openssl."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Detail Origin CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "origin.key", "-out", "origin.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "origin.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "origin.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "origin.ext", "-out", "origin.pem")
    return {name: os.path.join(folder, name) for name in ["ca.pem", "origin.key", "origin.pem"]}


class HttpsDetailTest(TrafficCase):
    """An HTTPS exchange intercepted by the proxy, curl trusting the app's CA and the app
    trusting the origin's (so the upstream is verified)."""

    @classmethod
    def setUpClass(cls):
        cls.certificates = tempfile.mkdtemp(prefix="tamberlow-detail-tls-")
        cls.files = origin_certificate(cls.certificates)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_cert_chain(cls.files["origin.pem"], cls.files["origin.key"])
        cls.secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cls.secure.daemon_threads = True
        cls.secure.socket = context.wrap_socket(cls.secure.socket, server_side=True)
        threading.Thread(target=cls.secure.serve_forever, daemon=True).start()
        try:
            super().setUpClass()
        except Exception:
            cls.stop_origin()
            raise

    @classmethod
    def session_env(cls):
        return {"SSL_CERT_FILE": cls.files["ca.pem"]}

    @classmethod
    def stop_origin(cls):
        cls.secure.shutdown()
        cls.secure.server_close()
        shutil.rmtree(cls.certificates, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stop_origin()

    def test_connection_tab_shows_the_intercepted_handshake(self):
        port = free_port()
        capture_with(self, {"proxy": {"listenPort": port}, "tls": {"interceptHttps": True}})
        url = f"https://127.0.0.1:{self.secure.server_address[1]}/curl"
        # curl trusts only the app's CA: the answer must come through the interception.
        out = subprocess.run(
            ["curl", "-sS", "--noproxy", "", "-x", f"http://127.0.0.1:{port}", "--cacert",
             os.path.join(self.data_root, "certificates", "tamberlow-ca.crt.pem"), url],
            capture_output=True, timeout=30)
        self.assertEqual(out.stdout, ROUTES["/curl"][2], out.stderr)
        deadline = time.monotonic() + 30
        while True:
            rows = [r for r in self.query({})["rows"]
                    if r["path"] == "/curl" and r["state"] == "completed"]
            if rows or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(rows), 1, rows)
        exchange = rows[0]["id"]
        self.session.wait_for(f"document.querySelector(\".traffic-row[data-id='{exchange}']\")",
                              timeout=20)
        self.click_drawn(f".traffic-row[data-id='{exchange}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === "
                              f"'{exchange}' && document.querySelector('.traffic-detail').dataset.loaded "
                              "=== 'true'", timeout=20)
        self.session.click(".traffic-detail button[data-tab=connection]")
        shown = self.js("return Object.fromEntries([...document.querySelectorAll("
                        "'.traffic-detail-connection [data-fact]')].map((d) => [d.dataset.fact, "
                        "d.textContent]))")
        self.assertEqual(shown["intercepted"], "yes")
        self.assertEqual(shown["sni"], "127.0.0.1")
        self.assertEqual(shown["version"], "TLSv1_3")
        self.assertRegex(shown["cipher"], r"^TLS13_[A-Z0-9_]+$")
        self.assertEqual(shown["upstream-verified"], "yes")
        tls = self.invoke_ok("get_exchange", {"exchangeId": exchange})["tls"]
        self.assertEqual((shown["cipher"], shown["alpn"]), (tls["cipherSuite"], tls["alpn"]))
        self.assertIsNotNone(tls["alpn"])
        # The engine keeps no summary of the upstream certificate, and the tab says so.
        self.assertIsNone(tls["certificate"])
        self.assertEqual(self.text(".traffic-certificate-none"), "No certificate was recorded.")

    def text(self, css):
        return self.js(f"return document.querySelector({css!r})?.textContent ?? null")


FAKE_PROVIDER = os.path.join(os.path.dirname(__file__), "..", "..", "src", "ai_debugger", "tests",
                             "fake_provider.py")
DIAGNOSIS = {"summary": "the origin refused the login", "severity": "medium",
             "findings": [{"statement": "401 answer", "basis": "observation"}], "evidence": [],
             "possibleCauses": ["an expired token"], "recommendedActions": ["sign in again"],
             "confidence": 0.75}


class DiagnosisDetailTest(TrafficCase):
    """The Diagnosis tab against a model provider on loopback that the test starts, set up as
    one that is not on this machine, so every analysis needs the consent."""

    def start_provider(self, mode, *extra):
        record = os.path.join(self.root, f"{self.id().rsplit('.', 1)[1]}-{len(self.providers)}.jsonl")
        provider = subprocess.Popen([DEBIAN_PYTHON, FAKE_PROVIDER, mode, "--record", record, *extra],
                                    stdout=subprocess.PIPE, text=True)
        self.providers.append(provider)
        port = int(provider.stdout.readline())
        self.invoke_ok("save_ai_settings", {"input": {
            "provider": {"kind": "ollama", "displayName": "Fake provider",
                         "baseUrl": f"http://127.0.0.1:{port}", "model": "fake-model",
                         "credentialId": None, "localOnly": False},
            "externalConsent": True, "analyzeBodies": False}})
        return record

    def setUp(self):
        self.providers = []
        self.addCleanup(self.stop_providers)

    def stop_providers(self):
        for provider in self.providers:
            provider.kill()
            provider.wait()

    def sent(self, record):
        with open(record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def open_diagnosis(self, exchange):
        # A row drawn again for another exchange between finding it and the click would be
        # the wrong one: wait for the list to stand still.
        self.settled({}, quiet=1.0)
        self.session.wait_for(f"document.querySelector(\".traffic-row[data-id='{exchange}']\")",
                              timeout=20)
        self.click_drawn(f".traffic-row[data-id='{exchange}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === "
                              f"'{exchange}' && document.querySelector('.traffic-detail').dataset.loaded "
                              "=== 'true'", timeout=20)
        self.session.click(".traffic-detail button[data-tab=diagnosis]")
        self.session.wait_for("document.querySelector('.traffic-redaction-preview') && "
                              "!document.querySelector('.traffic-diagnosis p')?.textContent"
                              ".startsWith('Loading')", timeout=20)

    def captured(self, path):
        if self.js("return document.querySelector('.traffic-proxy-state').dataset.state") != "running":
            self.start_capture()
        address = self.js("return document.querySelector('.traffic-proxy-address').textContent")
        out = subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://{address}", "-o",
                              "/dev/null", "-H", f"Authorization: Bearer {SECRET}",
                              f"http://127.0.0.1:{self.origin.port}{path}"],
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        deadline = time.monotonic() + 30
        while True:
            rows = [r for r in self.query({})["rows"]
                    if r["path"] == path and r["state"] == "completed"]
            if rows or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(rows), 1, rows)
        return rows[0]["id"]

    def analyze(self):
        # The window's own start at boot fails when another program holds the default port; its
        # banner may cover the consent box.
        shown = self.failure()
        if shown and shown.startswith("failed to bind proxy listener") \
                and f":{self.proxy_port}:" not in shown:
            self.dismiss_failure()
        self.assertIsNone(self.failure())
        self.js("document.querySelector('input[name=ai-consent]').scrollIntoView({block: 'center'})")
        self.session.click("input[name=ai-consent]")
        self.session.wait_for("!document.querySelector('button[name=analyze]').disabled")
        self.session.click("button[name=analyze]")

    def test_nothing_is_sent_before_consent_and_the_answer_stays_listed(self):
        record = self.start_provider("ollama", "--content", json.dumps(DIAGNOSIS))
        exchange = self.captured("/status/401")
        other = self.captured("/json/other")
        self.open_diagnosis(exchange)
        self.assertEqual(self.text(".traffic-analyses-none"), "No diagnosis yet.")
        self.assertTrue(self.js("return document.querySelector('button[name=analyze]').disabled"))
        self.js("document.querySelector('button[name=analyze]').click()")
        self.assertEqual(self.sent(record), [])

        self.analyze()
        listed = "document.querySelectorAll('.traffic-analyses > li').length === 1"
        self.session.wait_for(listed, timeout=60)
        self.assertEqual(self.text(".traffic-analysis-summary"), "medium the origin refused the login")
        sent = self.sent(record)
        self.assertEqual(len(sent), 1)
        self.assertIn("/status/401", sent[0]["body"])
        self.assertNotIn(SECRET, sent[0]["body"])

        # Another exchange has none; back on this one the answer is read from the store.
        self.open_diagnosis(other)
        self.assertEqual(self.text(".traffic-analyses-none"), "No diagnosis yet.")
        self.open_diagnosis(exchange)
        self.session.wait_for(listed, timeout=20)
        self.assertIn("Fake provider · fake-model", self.text(".traffic-analysis-meta"))
        self.assertEqual(len(self.sent(record)), 1)

    def test_a_provider_error_shows_the_command_message(self):
        record = self.start_provider("status:503:40")
        exchange = self.captured("/status/500")
        self.open_diagnosis(exchange)
        self.analyze()
        shown = "document.querySelector('.traffic-diagnosis-error')"
        self.session.wait_for(shown, timeout=60)
        self.assertEqual(self.js(f"return {shown}.dataset.code"), "ai_provider")
        # The same call made directly fails with the same message.
        got = self.session.invoke("analyze_ai_exchange",
                                  {"exchangeId": exchange, "consentExternal": True})
        self.assertEqual(got.get("code"), "ai_provider", got)
        self.assertTrue(got["message"].startswith("AI provider request failed: "), got)
        self.assertEqual(self.js(f"return {shown}.textContent"), f"{got['message']} (ai_provider)")
        self.assertEqual(len(self.sent(record)), 2)
        self.assertEqual(self.text(".traffic-analyses-none"), "No diagnosis yet.")

    def text(self, css):
        return self.js(f"return document.querySelector({css!r})?.textContent ?? null")


DEBIAN_PYTHON = "/usr/bin/python3"
WS_PEER = os.path.join(os.path.dirname(__file__), "ws_live_peer.py")


def has_websockets():
    return os.path.exists(DEBIAN_PYTHON) and subprocess.run(
        [DEBIAN_PYTHON, "-c", "import websockets"], capture_output=True, timeout=30).returncode == 0


class WebSocketDetailTest(TrafficCase):

    def setUp(self):
        if not has_websockets():
            self.skipTest("needs python3-websockets")

    def start_peer(self, address, *extra):
        self.peer = subprocess.Popen(
            [DEBIAN_PYTHON, WS_PEER, "--proxy-port", address.rsplit(":", 1)[1], *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_peer)
        self.assertEqual(self.peer.stdout.readline().strip(), "ready")

    def open_session(self, path):
        """Opens the WebSocket tab of the upgrade to `path`."""
        row = ("[...document.querySelectorAll('.traffic-row')].find((r) => r.dataset.id && "
               f"r.children[3].textContent === '{path}')")
        self.session.wait_for(row, timeout=20)
        exchange = self.js(f"return {row}.dataset.id")
        self.session.click(f".traffic-row[data-id='{exchange}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === "
                              f"'{exchange}' && document.querySelector('.traffic-detail').dataset.loaded "
                              "=== 'true'", timeout=20)
        self.session.click(".traffic-detail button[data-tab=websocket]")
        self.session.wait_for("document.querySelector('.traffic-ws-panel')?.dataset.session", timeout=20)
        return exchange

    def stop_peer(self):
        if self.peer.poll() is None:
            try:
                self.peer.communicate("close\n", timeout=30)
            except subprocess.TimeoutExpired:
                self.peer.kill()
                self.peer.wait()

    def frames(self):
        return self.js("""return [...document.querySelectorAll('.traffic-frame-row')]
            .filter((r) => r.style.display !== 'none' && r.dataset.frame)
            .map((r) => [r.dataset.direction, r.dataset.kind, r.children[3].textContent])""")

    def test_frames_of_both_directions_payloads_and_live_frames(self):
        self.start_peer(self.start_capture())
        self.open_session("/live")
        self.session.wait_for("document.querySelector('.traffic-ws-panel')?.dataset.frames === '4'",
                              timeout=20)
        frames = self.frames()
        self.assertEqual([f[:2] for f in frames], [["outgoing", "text"], ["incoming", "text"],
                                                   ["outgoing", "binary"],
                                                   ["incoming", "binary"]])
        self.assertEqual(frames[0][2], "hello")

        self.js("[...document.querySelectorAll('.traffic-frame-row')].find((r) => r.dataset.frame && r.style.display !== 'none').click()")
        self.session.wait_for("document.querySelector('.traffic-frame-payload')?.dataset.state === 'shown'")
        self.assertEqual(self.js("return document.querySelector('.traffic-frame-payload').dataset.viewer"),
                         "text")
        self.assertEqual(self.text(".traffic-frame-payload .text-view-body"), "hello")
        self.js("[...document.querySelectorAll('.traffic-frame-row')].find((r) => "
                "r.dataset.kind === 'binary').click()")
        self.session.wait_for("document.querySelector('.traffic-frame-payload')?.dataset.viewer === 'hex'"
                              " && document.querySelector('.traffic-frame-payload').dataset.state === "
                              "'shown'")
        first_row = ("[...document.querySelectorAll('.traffic-frame-payload .hex-row')]"
                     ".find((r) => r.firstChild.textContent === '00000000')")
        self.session.wait_for(first_row)
        self.assertEqual(self.js(f"return [...{first_row}.children].map((c) => c.textContent)"),
                         ["00000000", "00 01 02 ff", "...."])

        self.peer.stdin.write("more\n")
        self.peer.stdin.flush()
        self.assertEqual(self.peer.stdout.readline().strip(), "sent")
        sent = time.monotonic()
        self.session.wait_for("document.querySelector('.traffic-ws-panel')?.dataset.frames === '6'",
                              timeout=10)
        self.assertLess(time.monotonic() - sent, 2.0)
        # The rows draw on the next animation frame.
        self.session.wait_for("[...document.querySelectorAll('.traffic-frame-row')].some((r) => "
                              "r.style.display !== 'none' && r.dataset.kind === 'text' && "
                              "r.children[3].textContent === 'later-1')")

        self.peer.communicate("close\n", timeout=30)
        self.session.wait_for("document.querySelector('.traffic-ws-panel')?.dataset.open === 'false'",
                              timeout=10)

    def test_deflated_payloads_shown_inflated_and_a_cut_stream_as_stored(self):
        port = free_port()
        capture_with(self, {"proxy": {"listenPort": port}, "capture": {"bodyLimitBytes": LIMIT}})
        self.start_peer(f"127.0.0.1:{port}", "--deflate")
        self.open_session("/deflated")
        self.session.wait_for("Number(document.querySelector('.traffic-ws-panel')?.dataset.frames) >= 10",
                              timeout=20)
        self.assertEqual(self.js("return document.querySelector('.traffic-ws-panel').dataset.deflate"),
                         "true")
        ws_session = self.js("return document.querySelector('.traffic-ws-panel').dataset.session")
        frames = self.invoke_ok("list_websocket_frames",
                                {"websocketSessionId": ws_session, "limit": 100, "offset": 0})
        data = [f for f in frames if f["kind"] == "text"]
        self.assertEqual([(f["direction"], f["truncated"]) for f in data],
                         [(d, n == 6) for n in range(10)
                          for d in ["outgoing" if n % 2 == 0 else "incoming"]])
        sent = ["msg-0-", "msg-1-msg-0-", "msg-2-msg-1-msg-0-", None, "after-the-long-one msg-0-"]
        answers = ["msg-0-", "msg-1-msg-0-", "msg-2-msg-1-msg-0-", "long one received",
                   "after-the-long-one msg-0-"]
        # (frame, inflated text or the reason it is shown as stored), picked out of order.
        cases = [(data[4], sent[2]), (data[0], sent[0]), (data[7], answers[3]),
                 (data[6], "This frame was cut at the capture limit"),
                 (data[8], "An earlier sent frame was cut at the capture limit"),
                 (data[9], answers[4])]
        for frame, expected in cases:
            with self.subTest(frame=data.index(frame)):
                self.pick(frame, frames.index(frame))
                inflated = self.js("return document.querySelector('.traffic-frame-payload')"
                                   ".dataset.inflated")
                if expected.startswith(("This frame", "An earlier")):
                    self.assertEqual(inflated, "false")
                    self.assertIn(expected, self.text(".traffic-frame-stored"))
                    self.assertEqual(self.js("return document.querySelector('.traffic-frame-payload')"
                                             ".dataset.viewer"), "hex")
                    self.session.wait_for("document.querySelector('.traffic-frame-payload .hex-row')")
                else:
                    self.assertEqual(inflated, "true")
                    self.assertEqual(self.text(".traffic-frame-payload .text-view-body"), expected)
                    self.assertIn("Decompressed for display", self.text(".traffic-frame-inflated"))
                    # The list shows the inflated text in place of the stored bytes' preview.
                    self.session.wait_for(
                        f"document.querySelector(\".traffic-frame-row[data-frame='{frame['id']}']\")"
                        f"?.children[3].textContent === {expected!r}")

    def pick(self, frame, index):
        row = f"document.querySelector(\".traffic-frame-row[data-frame='{frame['id']}']\")"
        self.js(f"document.querySelector('.traffic-frame-list').scrollTop = {index * 22}")
        self.session.wait_for(f"{row} && {row}.style.display !== 'none'")
        self.js(f"{row}.click()")
        self.session.wait_for(f"document.querySelector('.traffic-frame-payload')?.dataset.frame === "
                              f"'{frame['id']}' && document.querySelector('.traffic-frame-payload')"
                              ".dataset.state === 'shown'", timeout=20)

    def text(self, css):
        return self.js(f"return document.querySelector({css!r})?.textContent ?? null")


if __name__ == "__main__":
    unittest.main()
