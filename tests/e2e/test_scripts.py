"""User scripts written in the scripts screen's code editor in the real window: test runs, the
console and the shared state, and scripts acting on curl's traffic through the proxy against a
local origin that records what it receives."""

import time
import unittest

from traffic_harness import Origin, RecordingHandler, TrafficCase

LOOP_TEXT = "reached the maximum number of iteration loops on this execution"

# Collects every policy violation the page reports from now on.
WATCH_POLICY = """window.__violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__violations.push(e.effectiveDirective || e.violatedDirective));"""

SET = """const [css, value] = arguments;
const el = document.querySelector(css);
if (!el) return false;
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
  : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
return true;"""

CODE = ".code-editor[data-name=script-code] .cm-content"


class ScriptsTest(TrafficCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin.stop()
        cls.origin = Origin(handler=RecordingHandler)

    def setUp(self):
        self.dismiss_failure()

    def url(self, path):
        return f"http://127.0.0.1:{self.origin.port}{path}"

    def set(self, css, value):
        self.session.wait_for(f"document.querySelector({css!r})")
        self.assertTrue(self.js(SET, css, value))

    def type_code(self, code):
        """Replaces the editor's text with `code` (one line) as a user does: the keys select
        everything, and the text goes in as one input, as a paste or an input method gives it."""
        element = self.session.find(CODE)
        self.session.command("POST", f"/element/{element}/click", {})
        keys = [{"type": "keyDown", "value": "\uE009"}, {"type": "keyDown", "value": "a"},
                {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": "\uE009"}]
        self.session.command("POST", "/actions",
                             {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        self.js("document.execCommand('insertText', false, arguments[0])", code)
        self.session.wait_for(f"document.querySelector({CODE!r}).textContent === {code!r}")

    def create_script(self, name, code, phase="request"):
        self.session.click("button[name=add-script]")
        self.session.wait_for("document.querySelector('.scripts-editor').dataset.id === ''")
        self.set(".scripts-editor [name=script-name]", name)
        self.set(".scripts-editor [name=script-phase]", phase)
        self.type_code(code)
        self.js("document.querySelector('.scripts-editor button[type=submit]').click()")
        self.session.wait_for(f"document.querySelector('.scripts-row[data-name=\"{name}\"]') && "
                              "document.querySelector('.scripts-editor').dataset.id !== ''")

    def switch(self, name, on):
        row = f".scripts-row[data-name=\"{name}\"]"
        if self.js(f"return document.querySelector('{row}').dataset.enabled") != str(on).lower():
            self.js(f"document.querySelector('{row} input[name=script-switch]').click()")
        self.session.wait_for(f"document.querySelector('{row}').dataset.enabled === '{str(on).lower()}'")

    def tab(self, name):
        self.js(f"document.querySelector('.scripts-screen button[data-tab={name}]').click()")
        self.session.wait_for(f"document.querySelector('.scripts-screen button[data-tab={name}]')"
                              ".getAttribute('aria-selected') === 'true'")

    def run_test(self, keys=False):
        """Runs the test by its button, or with Ctrl+Enter typed in the code editor."""
        self.tab("test")
        runs = self.js("return document.querySelector('.scripts-outcome').dataset.runs")
        if keys:
            self.js(f"document.querySelector({CODE!r}).focus()")
            self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": "\uE009"}, {"type": "keyDown", "value": "\uE007"},
                {"type": "keyUp", "value": "\uE007"}, {"type": "keyUp", "value": "\uE009"}]}]})
        else:
            self.js("document.querySelector('button[name=run-test]').click()")
        self.session.wait_for(f"document.querySelector('.scripts-outcome').dataset.runs !== '{runs}'"
                              " && ['done', 'failed'].includes(document.querySelector("
                              "'.scripts-outcome').dataset.state)", timeout=20)
        return self.js("""const o = document.querySelector('.scripts-outcome');
            return { state: o.dataset.state,
                     error: o.querySelector('.scripts-test-error')?.textContent ?? null,
                     changes: [...o.querySelectorAll('.scripts-changes tbody tr')]
                       .map((r) => [...r.children].map((c) => c.textContent)),
                     logs: [...o.querySelectorAll('.scripts-logs li')].map((l) => l.textContent),
                     ms: o.querySelector('.scripts-duration')?.dataset.ms ?? null };""")

    def stored(self):
        return (self.invoke_ok("list_scripts"), self.invoke_ok("list_script_console", {"limit": 500}),
                self.invoke_ok("get_script_shared_state"))

    def test_scripts_on_traffic_test_runs_console_and_shared_state(self):
        self.ensure_capture()
        self.section("scripts")
        self.js(WATCH_POLICY)

        with self.subTest("a request script's header reaches the origin"):
            self.create_script("add header", 'function onRequest(request) { if (request.url.includes'
                               '("/s-add")) { console.log("saw", request.method); request.headers'
                               '["x-script"] = "added"; } }')
            self.assertEqual(self.through_proxy(self.url("/s-add/1"))[0], 200)
            [seen] = self.origin.requests("/s-add")
            self.assertEqual(seen.header("X-Script"), ["added"])

        with self.subTest("a response script's status reaches curl"):
            self.create_script("status", 'function onResponse(request, response) { if (request.url'
                               '.includes("/s-status")) { response.statusCode = 299; } }', "response")
            self.assertEqual(self.through_proxy(self.url("/s-status"))[:2], (299, '{"ok":true}'))

        with self.subTest("a test run from a captured exchange shows the change and its lines only"):
            rows = [r for r in self.query({})["rows"] if r["path"] == "/s-add/1"]
            self.section("traffic")
            self.clear_filters()
            self.session.wait_for(f"document.querySelector(\".traffic-row[data-id='{rows[0]['id']}']\")",
                                  timeout=20)
            self.session.click(f".traffic-row[data-id='{rows[0]['id']}'] .traffic-cell-method")
            self.section("scripts")
            self.session.wait_for("document.querySelector('.scripts-row[data-name=\"add header\"]')")
            self.js("[...document.querySelectorAll('.scripts-row')].find((r) => r.dataset.name === "
                    "'add header').querySelector('button[name=open-script]').click()")
            self.session.wait_for(f"document.querySelector({CODE!r}).textContent.includes('x-script')")
            before = self.stored()
            self.js("document.querySelector('button[name=test-from-exchange]').click()")
            self.session.wait_for("document.querySelector('[name=sample-url]').value.endsWith('/s-add/1')")
            # The captured request carries the header the script added on its way upstream, so
            # the sample is the request as it arrived: the header is taken out first.
            headers = self.js("return document.querySelector('[name=sample-request-headers]').value")
            self.set("[name=sample-request-headers]",
                     "\n".join(l for l in headers.split("\n") if not l.lower().startswith("x-script")))
            code = self.js(f"return document.querySelector({CODE!r}).textContent")
            got = self.run_test(keys=True)
            self.assertEqual(got["state"], "done", got)
            # The key ran the test and left the code as it was.
            self.assertEqual(self.js(f"return document.querySelector({CODE!r}).textContent"), code)
            self.assertIn(["request header x-script", "(none)", "added"], got["changes"])
            self.assertEqual(got["logs"], ["saw GET"])
            self.assertIsNotNone(got["ms"])
            self.assertEqual(self.stored(), before)

        with self.subTest("an endless loop stops at the limit, in a test run and on traffic"):
            self.create_script("loop", "while (true) {}")
            got = self.run_test()
            self.assertEqual(got["state"], "failed", got)
            self.assertIn(LOOP_TEXT, got["error"])
            self.assertEqual(self.through_proxy(self.url("/s-loop"))[:2], (200, '{"ok":true}'))
            self.assertEqual(len(self.origin.requests("/s-loop")), 1)
            self.tab("console")
            self.session.wait_for("[...document.querySelectorAll('.scripts-entry[data-level=error]')]"
                                  f".some((e) => e.textContent.includes({LOOP_TEXT!r}))", timeout=10)
            self.switch("loop", False)

        with self.subTest("a counter in the shared state after three requests, and reset"):
            self.create_script("count", 'function onRequest(request) { if (request.url.includes('
                               '"/s-count")) { shared.count = (shared.count || 0) + 1; } }')
            for i in range(3):
                self.assertEqual(self.through_proxy(self.url(f"/s-count/{i}"))[0], 200)
            self.tab("shared")
            deadline = time.monotonic() + 10
            while self.js("return document.querySelector('.scripts-shared-value')?.dataset.json") \
                    != '{"count":3}':
                self.assertLess(time.monotonic(), deadline, "the counter did not reach 3")
                self.js("document.querySelector('button[name=refresh-shared]').click()")
                time.sleep(0.2)
            self.js("document.querySelector('button[name=reset-shared]').click()")
            self.session.wait_for("document.querySelector('button[name=dialog-confirm]')")
            self.js("document.querySelector('button[name=dialog-confirm]').click()")
            self.session.wait_for("document.querySelector('.scripts-shared-value')?.dataset.json === '{}'")
            self.assertEqual(self.invoke_ok("get_script_shared_state"), {})

        with self.subTest("the code editor raised no policy violation"):
            self.assertEqual(self.js("return window.__violations"), [])


if __name__ == "__main__":
    unittest.main()
