import time
import unittest

from harness import AppTestCase


class IpcTest(AppTestCase):
    def test_answers_of_every_shape(self):
        cases = [
            ("echo", {"a": [1, "two", None], "b": {"c": True}},
             {"ok": {"a": [1, "two", None], "b": {"c": True}}}),
            ("fail_code", {"code": "E_BUSY", "message": "busy"},
             {"failure": "CommandFailure", "code": "E_BUSY", "message": "busy"}),
            ("fail_text", {"text": "bad input"}, {"failure": "CallFailure", "text": "bad input"}),
            ("nope ", {}, {"failure": "CallFailure", "text": "Command nope  not found"}),
            ("Echo", {}, {"failure": "CallFailure", "text": "Command Echo not found"}),
            ("from_worker", {}, {"ok": {"mainThread": False}}),
            ("drop", {}, {"failure": "CallFailure", "text": "the command ended without an answer"}),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name):
                got = self.session.invoke(name, args)
                for key, value in expected.items():
                    self.assertEqual(got.get(key), value, got)

    def test_bytes_payload_reaches_the_handler_as_bytes(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            const bytes = new Uint8Array(70000);
            for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
            Promise.all([
              window.tamberlow.invokeBytes('bytes_echo', bytes),
              window.tamberlow.invokeBytes('bytes_echo', new Uint8Array([0, 255, 10, 13])),
              window.tamberlow.invoke('bytes_echo', { not: 'bytes' }),
            ]).then(done, (e) => done(String(e)));""")
        big, small, json_call = got
        self.assertEqual(big["length"], 70000)
        self.assertEqual(big["hex"][:8], "00070e15")
        self.assertEqual(small, {"bytes": True, "length": 4, "hex": "00ff0a0d"})
        self.assertEqual(json_call, {"bytes": False})

    def test_calls_finish_in_any_order_each_answered_once(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            const order = [];
            const calls = [];
            calls.push(window.tamberlow.invoke('delay', { ms: 600, value: 'slow' })
              .then((v) => order.push(v)));
            calls.push(window.tamberlow.invoke('delay', { ms: 0, value: 'fast' })
              .then((v) => order.push(v)));
            for (let i = 0; i < 200; i++) {
              calls.push(window.tamberlow.invoke('echo', { i }).then((v) => {
                if (v.i !== i) throw new Error('answer for the wrong call');
              }));
            }
            Promise.all(calls).then(() => done(order), (e) => done(String(e)));""")
        self.assertEqual(got, ["fast", "slow"])

    def test_calls_sent_together_are_each_answered_in_their_place(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            const pairs = [
              ['delay', JSON.stringify({ ms: 300, value: 'slow' })],
              ['echo', JSON.stringify({ i: 1 })],
              ['fail_code', JSON.stringify({ code: 'E_BUSY', message: 'busy' })],
              ['nope', '{}'],
              ['drop', '{}'],
            ];
            Promise.all([
              window.__shell.invokeAll(pairs),
              window.__shell.invokeAll([]),
              window.webkit.messageHandlers.ipc.postMessage({ b: '[["echo"]]' }),
            ]).then(done, (e) => done(String(e)));""")
        answers, empty, malformed = got
        self.assertEqual(answers, [
            {"ok": True, "body": '"slow"'},
            {"ok": True, "body": '{"i":1}'},
            {"ok": False, "body": '{"code":"E_BUSY","message":"busy"}'},
            {"ok": False, "body": '"Command nope not found"'},
            {"ok": False, "body": '"the command ended without an answer"'},
        ])
        self.assertEqual(empty, [])
        self.assertEqual(malformed, '0"a batch is a list of [name, payload] pairs"')


# Watches `key` of the fixture's `watched` command in the shell and counts the change notices the
# page hears in window.__heard[key].
WATCH = """const [key, visibleMs, hiddenMs, done] = arguments;
window.__heard = window.__heard || {};
window.__heard[key] = 0;
window.__watches = window.__watches || {};
const channel = new window.tamberlow.Channel(() => window.__heard[key]++);
window.__watches[key] = channel.id;
window.__shell.watch(channel.id, 'watched', JSON.stringify({ key }), visibleMs, hiddenMs).then(done);"""


class WatchTest(AppTestCase):
    """Calls the shell repeats on its own timer: the page hears only of changed answers."""

    def calls(self, key):
        return self.session.invoke("watched_calls", {"key": key})["ok"]

    def heard(self, key):
        return self.session.execute("return window.__heard[arguments[0]];", key)

    def glue(self, method, *args):
        return self.session.execute_async(
            f"const done = arguments[arguments.length - 1]; window.__shell.{method}(...Array.from(arguments).slice(0, -1)).then(done);",
            *args)

    def wait_calls(self, key, more):
        """Waits until the shell ran `key` `more` more times: the tests' clock."""
        target = self.calls(key) + more
        deadline = time.monotonic() + 20
        while self.calls(key) < target:
            self.assertLess(time.monotonic(), deadline, f"{key} was not run {more} more times")
            time.sleep(0.05)

    def test_the_page_hears_the_first_answer_and_changes_only_and_nothing_outlives_its_watch(self):
        s = self.session
        s.invoke("set_watched", {"key": "a", "value": 1})
        self.assertEqual(s.execute_async(WATCH, "a", 50, 50), {"ok": True, "body": "null"})
        self.assertEqual(s.execute_async(WATCH, "clock", 50, 50)["ok"], True)
        s.wait_for("window.__heard.a === 1")
        self.wait_calls("a", 6)
        self.assertEqual(self.heard("a"), 1)
        s.invoke("set_watched", {"key": "a", "value": {"paused": ["x"]}})
        s.wait_for("window.__heard.a === 2")
        self.wait_calls("a", 6)
        self.assertEqual(self.heard("a"), 2)

        # Hidden, `slow` waits its hidden interval while the clock goes on.
        self.assertEqual(s.execute_async(WATCH, "slow", 50, 60000)["ok"], True)
        s.wait_for("window.__heard.slow === 1")
        self.assertEqual(self.glue("watchVisible", False), {"ok": True, "body": "null"})
        slow = self.calls("slow")
        self.wait_calls("clock", 6)
        self.assertLessEqual(self.calls("slow"), slow + 1)
        self.glue("watchVisible", True)
        self.wait_calls("slow", 2)

        # Ended: not run again.
        self.glue("unwatch", s.execute("return window.__watches.a;"))
        a = self.calls("a")
        self.wait_calls("clock", 6)
        self.assertEqual(self.calls("a"), a)

        # A new document starts with no watches.
        s.execute("window.__old = true; location.reload();")
        s.wait_for("window.tamberlow !== undefined && !window.__old")
        clock = self.calls("clock")
        s.execute_async(WATCH, "after", 50, 50)
        self.wait_calls("after", 6)
        self.assertLessEqual(self.calls("clock"), clock + 1)

    def test_a_malformed_watch_message_is_refused(self):
        refusal = {"ok": False, "body": '"a watch message is [add, id, name, payload, visible ms, hidden ms],'
                                        ' [remove, id] or [visible, shown]"'}
        for op in ['["add", 1, "watched", "{}", 0, 100]', '["add", -1, "watched", "{}", 100, 100]',
                   '["add", 1, "watched", {}, 100, 100]', '["visible", 1]', '["remove"]', '[]', 'nope']:
            with self.subTest(op=op):
                got = self.session.execute_async(
                    "const [op, done] = arguments; window.webkit.messageHandlers.ipc.postMessage({ w: op })"
                    ".then((t) => done({ ok: t.charCodeAt(0) === 49, body: t.slice(1) }));", op)
                self.assertEqual(got, refusal)


if __name__ == "__main__":
    unittest.main()
