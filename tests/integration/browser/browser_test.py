"""A real browser through the proxy: headless Chromium loads a page of about 150 subresources
and a WebSocket echo page directly and through engine_runner, over HTTP/1.1 and over HTTPS with
HTTP/2 intercepted. Every request the browser saw must be one completed row with the browser's
status and the sha256 of the body it received, the proxied load may show no error the direct
load lacks, and every WebSocket frame must be stored. Runs in a network namespace that has only
loopback; skipped (77) when the browser or a peer is missing.
"""

import os
import re
import sqlite3
import sys
import tempfile
import time
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_harness as bh  # noqa: E402

RUNNER = os.environ.get("ENGINE_RUNNER_PATH", "")
ROW_TIMEOUT = 30.0


def row_url(row):
    scheme, host, port, path, query = row
    return f"{scheme}://{host}:{port}{path}" + (f"?{query}" if query else "")


class BrowserThroughProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="browser-test-")
        work = cls.tmp.name
        cls.origin = bh.Origin(work)
        cls.engine = bh.Engine(RUNNER, work, cls.origin.ca)
        cas = [cls.origin.ca, cls.engine.ca]
        cls.direct = bh.Browser(work, "direct", cas)
        cls.proxied = bh.Browser(work, "proxied", cas, proxy=cls.engine.address)

    @classmethod
    def tearDownClass(cls):
        for stop in (cls.direct.stop, cls.proxied.stop, cls.engine.stop, cls.origin.stop):
            stop()
        cls.tmp.cleanup()

    def stored(self, urls):
        """The completed rows of these URLs, once every one has one (or the time-out):
        URL -> [(status, response body sha256)]."""
        db = sqlite3.connect(f"file:{self.engine.database()}?mode=ro", uri=True, timeout=10)
        try:
            end = time.monotonic() + ROW_TIMEOUT
            while True:
                rows = db.execute(
                    "SELECT e.scheme, e.host, e.port, e.path, e.query_string, e.state, "
                    "e.status_code, b.sha256 FROM traffic_exchanges e LEFT JOIN traffic_bodies b "
                    "ON b.exchange_id = e.id AND b.direction = 'response'").fetchall()
                found = {}
                for row in rows:
                    if row[5] == "completed":
                        found.setdefault(row_url(row[:5]), []).append((row[6], row[7]))
                if all(u in found for u in urls) or time.monotonic() > end:
                    return found
                time.sleep(0.1)
        finally:
            db.close()

    def closed_session(self, url):
        """(session id, frames as stored in capture order) once the session is closed."""
        db = sqlite3.connect(f"file:{self.engine.database()}?mode=ro", uri=True, timeout=10)
        try:
            end = time.monotonic() + ROW_TIMEOUT
            while True:
                session = db.execute("SELECT id FROM websocket_sessions WHERE url = ? AND "
                                     "status = 'closed'", (url,)).fetchone()
                if session or time.monotonic() > end:
                    break
                time.sleep(0.1)
            self.assertIsNotNone(session, f"no closed session for {url}")
            frames = db.execute(
                "SELECT direction, frame_type, payload_preview, truncated FROM websocket_frames "
                "WHERE websocket_session_id = ? ORDER BY timestamp, rowid", session).fetchall()
            return session[0], frames
        finally:
            db.close()

    def not_recorded(self, session_id):
        """The frames the engine told it could not record for a session (its log line)."""
        pattern = re.compile(rf"WebSocket frames not recorded session_id={session_id} "
                             r"frames=(\d+)")
        return sum(int(m.group(1)) for m in pattern.finditer(bh.read(self.engine.log_path)))

    def test_page_rows_match_what_the_browser_saw(self):
        for scheme, protocol in (("http", "http/1.1"), ("https", "h2")):
            with self.subTest(scheme=scheme):
                url = self.origin.url(scheme, "/index.html")
                direct = self.direct.load(url)
                proxied = self.proxied.load(url)
                self.assertEqual(proxied["value"]["big"], bh.BIG_BYTES)
                self.assertEqual(proxied["value"]["scripts"], bh.SCRIPTS)
                self.assertEqual(proxied["value"], {**direct["value"], "loadAt":
                                 proxied["value"]["loadAt"], "lastFetchAt":
                                 proxied["value"]["lastFetchAt"]})
                requests = proxied["requests"]
                self.assertGreaterEqual(len(requests), 150)
                self.assertEqual(sorted(r["url"] for r in requests),
                                 sorted(r["url"] for r in direct["requests"]))
                self.assertEqual({r.get("protocol") for r in requests}, {protocol})
                for request in requests:
                    # What the browser received is the origin's file.
                    path = urlsplit(request["url"]).path
                    self.assertEqual(request.get("status"), 200, request)
                    self.assertEqual(request.get("sha256"), bh.sha256(self.origin.files[path]),
                                     request["url"])
                rows = self.stored([r["url"] for r in requests])
                for request in requests:
                    self.assertEqual(rows.get(request["url"]),
                                     [(request["status"], request["sha256"])], request["url"])
                self.assertEqual(set(proxied["errors"]) - set(direct["errors"]), set())

    def test_websocket_burst_is_relayed_and_every_frame_accounted_for(self):
        # The relay never waits for the frame store, whose queue holds 64 frames: of a burst
        # bigger than that, what is not stored must be told in the log, and what is stored must
        # be the messages that crossed, in order.
        messages = bh.ws_messages()
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                page = self.origin.url(scheme, "/ws.html")
                self.assertEqual(self.direct.load(page)["value"]["echoed"], messages)
                proxied = self.proxied.load(page)
                self.assertEqual(proxied["value"]["echoed"], messages)
                self.assertEqual(proxied["errors"], [])
                ws_url = page.replace("http", "ws", 1).replace("/ws.html", "/echo")
                session_id, frames = self.closed_session(ws_url)
                # Which frames find room depends on when the store takes its batches: a
                # direction's whole burst may meet a full queue, but not every frame.
                self.assertTrue([f for f in frames if f[1] == "text"])
                for direction in ("outgoing", "incoming"):
                    stored = [f[2] for f in frames if f[0] == direction and f[1] == "text"]
                    seen = iter(messages)
                    self.assertTrue(all(m in seen for m in stored),
                                    f"{direction} frames out of order or unknown: {stored}")
                # Both directions' messages and Close frames. A frame stored once the byte budget
                # is out is marked cut even when it was kept whole, so the mark is not checked.
                self.assertEqual(len(frames) + self.not_recorded(session_id),
                                 2 * len(messages) + 2)


if __name__ == "__main__":
    missing = bh.missing_tools()
    if missing or not os.path.exists(RUNNER):
        print("skipped: missing", missing or [RUNNER])
        sys.exit(77)
    bh.in_namespace([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    unittest.main()
