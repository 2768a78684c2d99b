"""Proxy rules made through the rules screen's form in the real window, then exercised with curl
through the proxy against local origins that record what they receive."""

import json
import time
import unittest

from traffic_harness import Origin, RecordingHandler, TrafficCase

# Sets a control's value as typing or picking would, once it is there.
FILL = """const [name, value] = arguments;
const el = document.querySelector(`.rules-editor [name="${name}"]`);
if (!el) return false;
if (el.type === 'checkbox') { if (el.checked !== value) el.click(); return true; }
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
  : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
return true;"""

# Each rule as the form takes it: conditions (kind, value), actions (kind, fields; a field named
# headers is a list of (name, value)), then what a request to its path must show.
RULES = [
    ("mock", [("pathStartsWith", "/mock")],
     [("mockResponse", {"status": "201", "headers": [("X-Mock", "1")], "body": "mocked"})]),
    ("remote", [("pathStartsWith", "/remote")],
     [("mapRemote", {"scheme": "http", "host": "127.0.0.1", "port": "{second}"})]),
    ("headers", [("pathStartsWith", "/headers")],
     [("rewriteRequestHeader", {"name": "X-Added", "value": "yes"}),
      ("rewriteRequestHeader", {"name": "X-Drop", "remove": True})]),
    ("body", [("pathStartsWith", "/body")],
     [("rewriteBody", {"find": "true", "replace": "rewritten"})]),
    ("block", [("pathStartsWith", "/block"), ("methodEquals", "get")], [("block", {})]),
    ("delay", [("pathStartsWith", "/delay")], [("delay", {"milliseconds": "500"})]),
]


class RulesTest(TrafficCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin.stop()
        cls.origin = Origin(handler=RecordingHandler)
        cls.second = Origin(handler=RecordingHandler)

    @classmethod
    def tearDownClass(cls):
        cls.second.stop()
        super().tearDownClass()

    def setUp(self):
        self.dismiss_failure()

    # Driving the screen.

    def fill(self, name, value):
        deadline = time.monotonic() + 10
        while not self.js(FILL, name, value):
            if time.monotonic() > deadline:
                self.fail(f"no control {name} in the editor")
            time.sleep(0.05)

    def click_in_editor(self, name):
        self.session.wait_for(f"document.querySelector('.rules-editor [name=\"{name}\"]')")
        self.js(f"document.querySelector('.rules-editor [name=\"{name}\"]').click()")

    def fill_rule(self, name, conditions, actions, priority=0):
        """Opens a new rule and types it in; the draft starts with one condition and one action."""
        self.session.click("button[name=add-rule]")
        self.session.wait_for("document.querySelector('.rules-editor')")
        self.fill("rule-name", name)
        self.fill("rule-priority", str(priority))
        for i, (kind, value) in enumerate(conditions):
            if i:
                self.click_in_editor("add-condition")
            self.fill(f"condition-{i}-type", kind)
            self.fill(f"condition-{i}-value", value)
        for i, (kind, fields) in enumerate(actions):
            if i:
                self.click_in_editor("add-action")
            self.fill(f"action-{i}-type", kind)
            self.session.wait_for(f"document.querySelector('.rules-action[data-index=\"{i}\"]')"
                                  f".dataset.type === '{kind}'")
            for key, value in fields.items():
                if key == "headers":
                    for j, (header, text) in enumerate(value):
                        self.click_in_editor(f"action-{i}-add-header")
                        self.fill(f"action-{i}-header-{j}-name", header)
                        self.fill(f"action-{i}-header-{j}-value", text)
                else:
                    self.fill(f"action-{i}-{key}", value)

    def save(self):
        self.js("document.querySelector('.rules-editor button[type=submit]').click()")

    def create_rule(self, name, conditions, actions, priority=0):
        self.fill_rule(name, conditions, actions, priority)
        self.save()
        self.session.wait_for(f"!document.querySelector('.rules-editor') && "
                              f"document.querySelector('.rules-row[data-name=\"{name}\"]')")

    def row(self, name):
        return f".rules-row[data-name=\"{name}\"]"

    def curl(self, path, *extra):
        return self.through_proxy(f"http://127.0.0.1:{self.origin.port}{path}", *extra)

    # The cases.

    def test_1_rules_made_in_the_form_apply_to_traffic(self):
        self.ensure_capture()
        self.section("rules")
        self.session.wait_for("document.querySelector('[data-screen=rules] .empty-state')")
        for name, conditions, actions in RULES:
            actions = [(k, {f: (v.format(second=self.second.port) if isinstance(v, str) else v)
                            for f, v in fields.items()}) for k, fields in actions]
            self.create_rule(name, conditions, actions)
        stored = {r["name"]: r for r in self.invoke_ok("list_rules")}
        self.assertEqual(stored["headers"]["actions"],
                         [{"type": "rewriteRequestHeader", "name": "X-Added", "value": "yes"},
                          {"type": "rewriteRequestHeader", "name": "X-Drop", "value": None}])

        with self.subTest("a mock answers without the origin seeing a request"):
            status, body, _ = self.curl("/mock/a")
            self.assertEqual((status, body), (201, "mocked"))
            self.assertEqual(self.origin.requests("/mock"), [])
        with self.subTest("Map Remote sends the request to the second origin"):
            status, _, _ = self.curl("/remote/a?x=1")
            self.assertEqual(status, 200)
            self.assertEqual([r.path for r in self.second.requests("/remote")], ["/remote/a?x=1"])
            self.assertEqual(self.origin.requests("/remote"), [])
        with self.subTest("a header is added and another removed before the origin"):
            self.curl("/headers/a", "-H", "X-Drop: 1", "-H", "X-Kept: 2")
            [seen] = self.origin.requests("/headers")
            self.assertEqual((seen.header("X-Added"), seen.header("X-Drop"), seen.header("X-Kept")),
                             (["yes"], [], ["2"]))
        with self.subTest("a response body rewrite reaches curl"):
            self.assertEqual(self.curl("/body/a")[:2], (200, '{"ok":rewritten}'))
        with self.subTest("block answers 403"):
            status, body, _ = self.curl("/block/a")
            self.assertEqual(status, 403)
            self.assertEqual(body, "Blocked by Tamberlow rule: block")
            self.assertEqual(self.origin.requests("/block"), [])
        with self.subTest("a delay of 500 ms shows in the total time"):
            status, _, total = self.curl("/delay/a")
            self.assertEqual(status, 200)
            self.assertGreaterEqual(total, 0.5)
        with self.subTest("switched off in the list, the next request goes through unchanged"):
            self.js(f"document.querySelector('{self.row('mock')} input[name=rule-switch]').click()")
            self.session.wait_for(f"document.querySelector('{self.row('mock')}')"
                                  ".dataset.enabled === 'false'")
            self.assertEqual(self.curl("/mock/b")[:2], (200, '{"ok":true}'))
            self.assertEqual([r.path for r in self.origin.requests("/mock")], ["/mock/b"])
            self.assertTrue(self.capture_running())

    def test_2_swapping_priorities_in_the_list_changes_which_mock_answers(self):
        self.ensure_capture()
        self.section("rules")
        for name, priority in (("swap-a", 10), ("swap-b", 11)):
            self.create_rule(name, [("pathStartsWith", "/swap")],
                             [("mockResponse", {"body": name})], priority)
        self.assertEqual(self.curl("/swap")[1], "swap-a")
        self.js(f"document.querySelector('{self.row('swap-b')} button[name=move-up]').click()")
        self.session.wait_for(f"document.querySelector('{self.row('swap-b')}').dataset.priority"
                              " === '10'")
        priorities = {r["name"]: r["priority"] for r in self.invoke_ok("list_rules")}
        self.assertEqual((priorities["swap-a"], priorities["swap-b"]), (11, 10))
        self.assertEqual(self.curl("/swap")[1], "swap-b")

    def test_3_a_refused_rule_keeps_the_form_and_stores_nothing(self):
        self.section("rules")
        before = self.invoke_ok("list_rules")
        self.fill_rule("bad rule", [("hostEquals", "x.test")],
                       [("mockResponse", {"headers": [("", "kept value")]})])
        self.save()
        self.session.wait_for("document.querySelector('.rules-editor .form-error')")
        self.assertEqual(self.js("return document.querySelector('.rules-editor .form-error')"
                                 ".textContent"), "header '' is invalid")
        values = self.js("""const v = (n) => document.querySelector(`.rules-editor [name="${n}"]`).value;
            return [v('rule-name'), v('condition-0-value'), v('action-0-header-0-value')];""")
        self.assertEqual(values, ["bad rule", "x.test", "kept value"])
        self.assertEqual(self.invoke_ok("list_rules"), before)
        self.js("document.querySelector('.rules-editor button[name=close-editor]').click()")

    def test_4_a_rule_started_from_an_exchange_mocks_its_response(self):
        self.ensure_capture()
        self.assertEqual(self.curl("/json/seeded")[:2], (200, '{"ok":true}'))
        self.section("traffic")
        self.clear_filters()
        # The row is picked once its exchange is stored with its response body, as a user picks
        # an exchange that has ended.
        deadline = time.monotonic() + 20
        while True:
            rows = [r for r in self.query({})["rows"] if r["path"] == "/json/seeded"]
            detail = rows and self.invoke_ok("get_exchange", {"exchangeId": rows[0]["id"]})
            if detail and (detail.get("response") or {}).get("body"):
                break
            self.assertLess(time.monotonic(), deadline, "the exchange was not stored")
            time.sleep(0.1)
        self.assertEqual(len(rows), 1)
        exchange = rows[0]["id"]
        self.session.wait_for(f"document.querySelector(\".traffic-row[data-id='{exchange}']\")",
                              timeout=20)
        self.session.click(f".traffic-row[data-id='{exchange}'] .traffic-cell-method")
        self.session.wait_for("document.querySelector('.traffic-detail')?.dataset.loaded === 'true' && "
                              "!document.querySelector('button[name=new-rule]').disabled", timeout=20)
        self.session.click("button[name=new-rule]")
        self.session.wait_for("document.querySelector('.rules-editor [name=\"action-0-body\"]')"
                              "?.value === '{\"ok\":true}'", timeout=20)
        drafted = self.js("""const v = (n) => document.querySelector(`.rules-editor [name="${n}"]`)?.value;
            return [0, 1, 2].map((i) => [v(`condition-${i}-type`), v(`condition-${i}-value`)])
              .concat([[v('action-0-type'), v('action-0-status')], [v('action-0-content-type'), null]]);""")
        self.assertEqual(drafted, [["hostEquals", "127.0.0.1"], ["pathStartsWith", "/json/seeded"],
                                   ["methodEquals", "GET"], ["mockResponse", "200"],
                                   ["application/json", None]])
        self.fill("action-0-body", '{"ok":"mocked"}')
        self.save()
        self.session.wait_for("!document.querySelector('.rules-editor')")
        seen = len(self.origin.requests("/json/seeded"))
        status, body, _ = self.curl("/json/seeded")
        self.assertEqual((status, json.loads(body)), (200, {"ok": "mocked"}))
        self.assertEqual(len(self.origin.requests("/json/seeded")), seen)


if __name__ == "__main__":
    unittest.main()
