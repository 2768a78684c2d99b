"""Live rows reach their final state in the real window: each exchange's row, and the detail of
a selected one, show how it ended without any later traffic to move them."""

import subprocess
import threading
import time
import unittest

from traffic_harness import Origin, OriginHandler, TrafficCase

# The drawn rows by path: [status, size, duration].
ROWS = """const out = {};
for (const r of document.querySelectorAll('.traffic-row')) {
  if (r.style.display === 'none' || !r.dataset.id) continue;
  const cells = [...r.children].map((c) => c.textContent);
  out[cells[3]] = { id: r.dataset.id, status: cells[1], size: cells[5], duration: cells[6] };
}
return out;"""

# What the detail pane shows once it has read its exchange: the exchange and its named facts.
DETAIL = """const pane = document.querySelector('.traffic-detail');
if (!pane?.dataset.exchange || pane.dataset.loaded !== 'true') return null;
const facts = {};
for (const fact of pane.querySelectorAll('[data-fact]')) facts[fact.dataset.fact] = fact.textContent;
return { id: pane.dataset.exchange, facts };"""


class HeldHandler(OriginHandler):
    """Answers /held/... only once the test releases it, like a slow origin."""

    def do_GET(self):
        if self.path.startswith("/held/"):
            self.server.release.wait(60)
        super().do_GET()


class LiveRowsTest(TrafficCase):
    maxDiff = None

    def setUp(self):
        self.dismiss_failure()

    def curl(self, address, url):
        return ["curl", "-sS", "-o", "/dev/null", "--noproxy", "", "-x", f"http://{address}", url]

    def test_1_every_row_shows_how_its_exchange_ended_once_traffic_stops(self):
        address = self.start_capture()
        try:
            paths = [f"/json/live-{i}" for i in range(12)]
            # One request every 0.3 s, as a user trying the proxy by hand sends them.
            for i, path in enumerate(paths):
                if i:
                    time.sleep(0.3)
                out = subprocess.run(self.curl(address, f"http://127.0.0.1:{self.origin.port}{path}"),
                                     capture_output=True, timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
            ended = time.monotonic()
            want = {"status": "200", "size": "11 B"}
            last = None
            while True:
                rows = self.js(ROWS)
                last = {p: rows.get(p) for p in paths}
                if all(r and {k: r[k] for k in want} == want and r["duration"].endswith(" ms")
                       for r in last.values()):
                    break
                if time.monotonic() - ended > 2.0:
                    self.fail(f"rows not final 2 s after the last exchange: {last}")
                time.sleep(0.05)
            stored = {r["path"]: r for r in self.query({"search": "/json/live-"})["rows"]}
            for path in paths:
                self.assertEqual(stored[path]["state"], "completed", path)
                self.assertEqual(last[path]["id"], stored[path]["id"], path)
                self.assertEqual(last[path]["duration"], f"{stored[path]['durationMs']} ms", path)
        finally:
            self.stop_capture()

    def test_2_the_open_detail_follows_its_exchange_to_its_end(self):
        held = Origin(handler=HeldHandler)
        held.release = threading.Event()
        address = self.start_capture()
        client = None
        try:
            client = subprocess.Popen(self.curl(address, f"http://127.0.0.1:{held.port}/held/slow"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.session.wait_for(
                "[...document.querySelectorAll('.traffic-row')].some((r) => r.dataset.id && "
                "r.children[3].textContent === '/held/slow')", timeout=20)
            exchange = self.js(ROWS)["/held/slow"]["id"]
            self.session.click(f".traffic-row[data-id='{exchange}'] .traffic-cell-method")
            self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === '{exchange}'"
                                  " && document.querySelector('.traffic-detail').dataset.loaded === 'true'")
            opened = self.js(DETAIL)
            self.assertEqual((opened["facts"]["status"], opened["facts"]["state"]),
                             ("no response", "pending"))
            held.release.set()
            _, errors = client.communicate(timeout=30)
            self.assertEqual(client.returncode, 0, errors)
            ended = time.monotonic()
            while True:
                shown = self.js(DETAIL)
                if shown and shown["id"] == exchange and shown["facts"]["state"] == "completed":
                    break
                if time.monotonic() - ended > 2.0:
                    self.fail(f"the detail still shows {shown} 2 s after its exchange ended")
                time.sleep(0.05)
            self.assertEqual(shown["facts"]["status"], "200 OK")
            self.assertEqual(shown["facts"]["sizes"], "0 B / 11 B")
            self.assertTrue(shown["facts"]["duration"].endswith(" ms"), shown)
        finally:
            held.release.set()
            if client and client.returncode is None:
                client.kill()
                client.communicate(timeout=10)
            held.stop()
            self.stop_capture()


if __name__ == "__main__":
    unittest.main()
