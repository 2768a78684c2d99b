"""Breakpoints in the real window, with curl through the proxy against a local origin that
records what it receives: a paused request or response appears on the screen, is edited and
resumed, resumed unchanged or aborted from it, and a new pause while the window is in the
background gives one desktop notification unless notifications are off."""

import json
import os
import subprocess
import time
import unittest
import uuid
from datetime import datetime, timezone

from traffic_harness import Origin, RecordingHandler, TrafficCase

# The paused entries the screen lists, and what its editor holds.
SHOWN = """return [...document.querySelectorAll('[data-screen=breakpoints] [data-paused]')]
  .map((r) => r.dataset.paused);"""


def now():
    return datetime.now(timezone.utc).isoformat()


class BreakpointsTest(TrafficCase):
    maxDiff = None
    window_manager = True

    @classmethod
    def session_env(cls):
        return {"TAMBERLOW_NOTIFICATION_LOG": os.path.join(cls.root, "notifications.jsonl"),
                "TAMBERLOW_NOTIFICATION_CLICK": "1"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recorder = Origin(handler=RecordingHandler)

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        super().tearDownClass()

    def setUp(self):
        self.dismiss_failure()
        if not hasattr(type(self), "address"):
            type(self).address = self.start_capture()
        self.open_screen()

    def open_screen(self):
        self.session.click("[data-section=breakpoints]")
        self.session.wait_for("document.querySelector('[data-screen=breakpoints]')")

    def add_rule(self, name, phase, url_contains):
        """Through the screen's form, as a user adds one."""
        self.type_into("form[name=breakpoint-rule] input[name=name]", name)
        self.js("""const s = document.querySelector('form[name=breakpoint-rule] select[name=phase]');
            s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));""", phase)
        self.type_into("form[name=breakpoint-rule] input[name=urlContains]", url_contains)
        self.session.click("form[name=breakpoint-rule] button[type=submit]")
        self.session.wait_for(
            "[...document.querySelectorAll('.rule-list-name')].some((n) => n.textContent === %s)"
            % json.dumps(name))

    def curl(self, path, *extra):
        """curl through the proxy in the background; the pause holds it."""
        url = f"http://127.0.0.1:{self.recorder.port}{path}"
        return subprocess.Popen(
            ["curl", "-sS", "--noproxy", "", "-x", f"http://{self.address}", "-o", "-",
             "-w", "\\n%{http_code}", *extra, url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, process):
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        body, _, status = out.rpartition("\n")
        return int(status), body

    def paused_in_core(self, url_part, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for p in self.invoke_ok("list_paused_breakpoints"):
                if url_part in p["url"]:
                    return p
            self.assertLess(time.monotonic(), deadline, f"nothing paused for {url_part}")
            time.sleep(0.02)

    def wait_shown(self, paused_id):
        """Seconds from the core listing the pause to the screen showing it with its editor."""
        start = time.monotonic()
        self.session.wait_for(
            f"document.querySelector('[data-editor=\"{paused_id}\"]') && "
            f"document.querySelector('[data-paused=\"{paused_id}\"]')", timeout=10)
        return time.monotonic() - start

    def editor(self, name):
        return f"[data-screen=breakpoints] [data-editor] [name={name}]"

    def test_1_a_paused_request_is_edited_resumed_unchanged_or_aborted(self):
        self.add_rule("pause probes", "request", "/bp/probe")

        # Edited: one header changed in the editor.
        edited = self.curl("/bp/probe-edit", "-H", "X-Probe: original", "-H", "X-Other: kept")
        paused = self.paused_in_core("/bp/probe-edit")
        shown_after = self.wait_shown(paused["id"])
        self.assertLess(shown_after, 1.0)
        self.assertEqual(paused["headers"]["x-probe"], "original")
        names = self.js("return [...document.querySelectorAll(arguments[0])].map((i) => i.value)",
                        self.editor("header-name"))
        self.assertEqual(names, sorted(paused["headers"]))
        index = names.index("x-probe")
        self.js("""const input = document.querySelectorAll(arguments[0])[arguments[1]];
            input.value = 'changed'; input.dispatchEvent(new Event('input', { bubbles: true }));""",
                self.editor("header-value"), index)
        self.session.click(self.editor("resume"))
        self.assertEqual(self.finish(edited)[0], 200)
        self.session.wait_for(f"!document.querySelector('[data-paused=\"{paused['id']}\"]')")

        # Unchanged: the origin sees what curl sent.
        unchanged = self.curl("/bp/probe-edit", "-H", "X-Probe: original", "-H", "X-Other: kept")
        paused = self.paused_in_core("/bp/probe-edit")
        self.wait_shown(paused["id"])
        self.session.click(self.editor("resume-unchanged"))
        self.assertEqual(self.finish(unchanged)[0], 200)

        first, second = self.recorder.requests("/bp/probe-edit")
        self.assertEqual(first.header("x-probe"), ["changed"])
        self.assertEqual(second.header("x-probe"), ["original"])
        # Nothing but the edited header differs between the two.
        strip = lambda r: sorted((k.lower(), v) for k, v in r.headers if k.lower() != "x-probe")  # noqa: E731
        self.assertEqual(strip(first), strip(second))
        self.assertEqual((first.method, first.path, first.body), (second.method, second.path, second.body))
        self.assertEqual(first.header("x-other"), ["kept"])

        # Aborted: curl gets the abort answer and the origin never hears of it.
        aborted = self.curl("/bp/probe-abort")
        paused = self.paused_in_core("/bp/probe-abort")
        self.wait_shown(paused["id"])
        self.session.click(self.editor("abort"))
        self.assertEqual(self.finish(aborted), (403, "Aborted by Tamberlow breakpoint"))
        self.assertEqual(self.recorder.requests("/bp/probe-abort"), [])

    def test_2_a_paused_response_gets_its_edits_and_a_second_decision_is_refused(self):
        self.add_rule("pause answers", "response", "/bpr/")

        process = self.curl("/bpr/json")
        paused = self.paused_in_core("/bpr/json")
        self.wait_shown(paused["id"])
        self.assertEqual(paused["statusCode"], 200)
        self.assertEqual(self.js("return document.querySelector(arguments[0]).value",
                                 self.editor("edit-body")), '{"ok":true}')
        for name, value in (("edit-status", "201"), ("edit-body", "changed by the breakpoint")):
            self.js("""const input = document.querySelector(arguments[0]);
                input.value = arguments[1]; input.dispatchEvent(new Event('input', { bubbles: true }));""",
                    self.editor(name), value)
        self.session.click(self.editor("resume"))
        self.assertEqual(self.finish(process), (201, "changed by the breakpoint"))

        # Two decisions for one pause: the test's own call first, then the screen's.
        process = self.curl("/bpr/twice")
        paused = self.paused_in_core("/bpr/twice")
        self.wait_shown(paused["id"])
        got = self.session.execute_async(
            """const [id, selector, done] = arguments;
            const button = document.querySelector(selector);
            window.tamberlow.invoke('resolve_breakpoint', { breakpointId: id, decision: { abort: false } })
              .then(() => { button.click(); done('resolved'); }, (e) => done(String(e)));""",
            paused["id"], self.editor("resume-unchanged"))
        self.assertEqual(got, "resolved")
        self.assertEqual(self.finish(process)[0], 200)
        notice = self.session.wait_for(
            "document.querySelector('[data-screen=breakpoints] [data-notice] span')?.textContent")
        self.assertEqual(notice, f"breakpoint {paused['id']} is no longer paused")
        self.assertEqual(self.js(SHOWN), [])

    def test_3_a_new_pause_notifies_once_in_the_background_and_not_while_off(self):
        self.invoke_ok("save_breakpoint_rule", {"rule": {
            "id": str(uuid.uuid4()), "name": "pause notices", "enabled": True, "phase": "request",
            "urlContains": "/bp/notice", "method": None, "createdAt": now(), "updatedAt": now()}})
        log = os.path.join(self.root, "notifications.jsonl")

        def recorded():
            if not os.path.exists(log):
                return []
            with open(log, encoding="utf-8") as f:
                return [json.loads(line) for line in f]

        def pause_in_background(path):
            self.session.click("[data-section=traffic]")
            self.minimize()
            process = self.curl(path)
            return process, self.paused_in_core(path)

        self.set_notifications(True)
        process, paused = pause_in_background("/bp/notice-1")
        deadline = time.monotonic() + 10
        while not recorded():
            self.assertLess(time.monotonic(), deadline, "no notification")
            time.sleep(0.05)
        url = f"http://127.0.0.1:{self.recorder.port}/bp/notice-1"
        self.assertEqual(recorded(), [{"title": "Request paused at a breakpoint",
                                       "body": f"GET {url}", "tag": ""}])
        # The click brought the window forward on the breakpoints screen.
        self.session.wait_for("document.querySelector('[data-section=breakpoints][aria-current=page]')")
        self.invoke_ok("resolve_breakpoint", {"breakpointId": paused["id"], "decision": {"abort": False}})
        self.finish(process)

        self.set_notifications(False)
        process, paused = pause_in_background("/bp/notice-2")
        self.session.wait_for("document.querySelector('[data-section=breakpoints] [data-count=\"1\"]')")
        self.invoke_ok("resolve_breakpoint", {"breakpointId": paused["id"], "decision": {"abort": False}})
        self.finish(process)
        self.session.wait_for("document.querySelector('[data-section=breakpoints] [data-count=\"0\"]')")

        # On again: the next pause is the second notification, so the one while off made none.
        self.set_notifications(True)
        process, paused = pause_in_background("/bp/notice-3")
        deadline = time.monotonic() + 10
        while len(recorded()) < 2:
            self.assertLess(time.monotonic(), deadline, "no second notification")
            time.sleep(0.05)
        self.assertEqual([n["body"].rsplit("/", 1)[1] for n in recorded()], ["notice-1", "notice-3"])
        self.invoke_ok("resolve_breakpoint", {"breakpointId": paused["id"], "decision": {"abort": False}})
        self.finish(process)
        self.invoke_ok("set_breakpoint_enabled", {"breakpointId": self.rule_id("pause notices"),
                                                  "enabled": False})

    def rule_id(self, name):
        return next(r["id"] for r in self.invoke_ok("list_breakpoint_rules") if r["name"] == name)

    def set_notifications(self, on):
        # The whole settings record, so that the proxy's own settings stay as they run.
        settings = self.invoke_ok("get_bootstrap")["settings"]
        settings["general"]["notifications"] = on
        self.invoke_ok("save_settings", {"settings": settings})

    def minimize(self):
        env = dict(os.environ, DISPLAY=self.display.name)
        if not hasattr(type(self), "window"):
            type(self).window = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^Tamberlow$"], env=env,
                capture_output=True, text=True, timeout=10, check=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowminimize", self.window], env=env, timeout=10, check=True)
        deadline = time.monotonic() + 10
        while self.invoke_ok("plugin:window.is_focused"):
            self.assertLess(time.monotonic(), deadline, "the window kept the focus")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
