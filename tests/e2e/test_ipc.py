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


if __name__ == "__main__":
    unittest.main()
