"""The interceptor in the real window, with curl through the proxy against local origins that
record what they receive: a held request is allowed or blocked from the screen, a remembered
block becomes a rule that blocks the next request without holding it, and switching the
interceptor off lets every held request through."""

import subprocess
import time
import unittest

from traffic_harness import Origin, RecordingHandler, TrafficCase

HELD = """return [...document.querySelectorAll('[data-screen=interceptor] [data-held]')]
  .map((r) => r.dataset.held);"""

RULES = """return [...document.querySelectorAll('[data-screen=interceptor] .rule-list tbody tr')]
  .map((r) => [...r.children].slice(1, 6).map((c) => c.textContent));"""


class InterceptorTest(TrafficCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recorder = Origin(handler=RecordingHandler)
        # A second host, for the rule that blocks it.
        cls.blocked = Origin("127.0.0.2", RecordingHandler)

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        cls.blocked.stop()
        super().tearDownClass()

    def setUp(self):
        self.dismiss_failure()
        if not hasattr(type(self), "address"):
            type(self).address = self.start_capture()
        self.session.click("[data-section=interceptor]")
        self.session.wait_for("document.querySelector('[data-screen=interceptor] [data-state]')")
        if self.js("return document.querySelector('[data-screen=interceptor] [data-state]').dataset.state") != "on":
            self.session.click("input[name=interceptor-enabled]")
            self.session.wait_for(
                "document.querySelector('[data-screen=interceptor] [data-state=on]')")

    def curl(self, origin, path):
        url = f"http://{origin.server_address[0]}:{origin.port}{path}"
        return subprocess.Popen(
            ["curl", "-sS", "--noproxy", "", "-x", f"http://{self.address}", "-o", "/dev/null",
             "-w", "%{http_code}", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def status(self, process):
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        return int(out)

    def held_in_core(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for r in self.invoke_ok("get_interceptor_state")["pending"]:
                if r["path"] == path:
                    return r
            self.assertLess(time.monotonic(), deadline, f"{path} was not held")
            time.sleep(0.02)

    def row(self, request_id):
        return f"[data-screen=interceptor] [data-held=\"{request_id}\"]"

    def wait_shown(self, request_id):
        start = time.monotonic()
        self.session.wait_for(f"document.querySelector({self.row(request_id)!r})")
        return time.monotonic() - start

    def test_1_a_held_request_allowed_reaches_the_origin(self):
        process = self.curl(self.recorder, "/held/allow")
        held = self.held_in_core("/held/allow")
        self.assertLess(self.wait_shown(held["id"]), 1.0)
        cells = self.js("return [...document.querySelector(arguments[0]).children].slice(0, 4)"
                        ".map((c) => c.textContent)", self.row(held["id"]))
        self.assertEqual(cells, ["GET", held["url"], "curl", held["userAgent"]])
        self.assertEqual(self.recorder.requests("/held/allow"), [])
        self.session.click(self.row(held["id"]) + " button[name=allow]")
        self.assertEqual(self.status(process), 200)
        self.assertEqual(len(self.recorder.requests("/held/allow")), 1)
        self.session.wait_for(f"!document.querySelector({self.row(held['id'])!r})")

    def test_2_a_remembered_block_is_listed_and_blocks_the_next_request_unheld(self):
        process = self.curl(self.blocked, "/held/block")
        held = self.held_in_core("/held/block")
        self.wait_shown(held["id"])
        self.session.click(self.row(held["id"]) + " input[name=remember]")
        self.session.click(self.row(held["id"]) + " button[name=block]")
        self.assertEqual(self.status(process), 403)
        self.session.wait_for("document.querySelector('[data-screen=interceptor] .rule-list tbody tr')")
        self.assertEqual(self.js(RULES), [["Block 127.0.0.2", "block", "127.0.0.2", "any", "any"]])

        # The rule decides the next one: answered at once, never held, never at the origin.
        self.assertEqual(self.status(self.curl(self.blocked, "/held/block-again")), 403)
        self.assertEqual(self.invoke_ok("get_interceptor_state")["pending"], [])
        self.assertEqual(self.blocked.requests(), [])

    def test_3_switching_off_with_two_held_lets_both_through(self):
        first = self.curl(self.recorder, "/held/off-1")
        second = self.curl(self.recorder, "/held/off-2")
        ids = [self.held_in_core(p)["id"] for p in ("/held/off-1", "/held/off-2")]
        for request_id in ids:
            self.wait_shown(request_id)
        self.session.click("input[name=interceptor-enabled]")
        # Held requests go on when it is off: it asks first.
        self.session.wait_for("document.querySelector('.dialog [name=dialog-confirm]')")
        self.assertEqual(self.js("return document.querySelector('.dialog-message').textContent"),
                         "All 2 held requests go on as if allowed.")
        self.session.click(".dialog [name=dialog-confirm]")
        self.assertEqual([self.status(first), self.status(second)], [200, 200])
        self.assertEqual([len(self.recorder.requests(p)) for p in ("/held/off-1", "/held/off-2")],
                         [1, 1])
        self.session.wait_for("document.querySelector('[data-screen=interceptor] [data-state=off]')")
        self.assertEqual(self.js(HELD), [])


if __name__ == "__main__":
    unittest.main()
