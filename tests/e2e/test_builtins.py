import os
import time
import unittest

from harness import AppTestCase


class BuiltinsTest(AppTestCase):
    def test_granted_facts(self):
        cases = [
            ("plugin:app.name", "Tamberlow"),
            ("plugin:app.version", "0.6.0"),
            ("plugin:app.identifier", "com.oxbrindle.tamberlow"),
            ("plugin:window.get_all_windows", ["main"]),
            ("plugin:window.title", "Tamberlow"),
            ("plugin:window.theme", "light"),
            ("plugin:window.inner_size", {"width": 1440, "height": 900}),
            ("plugin:window.is_resizable", True),
            ("plugin:window.is_decorated", True),
            ("plugin:window.is_maximizable", True),
            ("plugin:window.is_closable", True),
            ("plugin:window.is_fullscreen", False),
            ("plugin:window.is_always_on_top", False),
            ("plugin:window.is_visible", True),
            ("plugin:window.scale_factor", 1),
            ("plugin:webview.get_all_webviews", [{"label": "main", "windowLabel": "main"}]),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.session.invoke(name), {"ok": expected})
        monitors = self.session.invoke("plugin:window.available_monitors")["ok"]
        self.assertEqual(monitors[0]["size"], {"width": 1920, "height": 1080})

    def test_ungranted_calls_are_refused_and_change_nothing(self):
        cases = [
            ("plugin:window.set_title", {"value": "Other"}, "plugin:window.set_title not allowed"),
            ("plugin:window.close", {}, "plugin:window.close not allowed"),
            ("plugin:window.set_size", {"width": 10, "height": 10},
             "plugin:window.set_size not allowed"),
            ("plugin:nope.thing", {}, "plugin:nope.thing not allowed"),
            # Granted, but this shell has no updater of its own.
            ("plugin:updater.check", {}, "plugin:updater.check is not available in this shell"),
            ("plugin:menu.new", {}, "plugin:menu.new is not available in this shell"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                self.assertEqual(self.session.invoke(name, args),
                                 {"failure": "CallFailure", "text": text, "message": text,
                                  "code": None})
        self.assertEqual(self.session.invoke("plugin:window.title"), {"ok": "Tamberlow"})
        self.assertEqual(self.session.invoke("plugin:window.is_visible"), {"ok": True})
        self.assertEqual(self.session.invoke("plugin:window.inner_size"),
                         {"ok": {"width": 1440, "height": 900}})


class RestartTest(AppTestCase):
    def test_restart_is_allowed_and_starts_the_program_again(self):
        log = os.path.join(self.root, "run-events.log")
        # The program goes at once: the call is made after the driver has its answer.
        self.session.execute("setTimeout(() => window.tamberlow.invoke('plugin:process.restart'), 200);")
        deadline = time.monotonic() + 30
        lines = []
        while time.monotonic() < deadline:
            with open(log) as f:
                lines = f.read().split()
            if lines.count("setup") >= 2:
                break
            time.sleep(0.1)
        text = " ".join(open(log).read().splitlines())
        self.assertTrue(text.startswith("setup ready 0 exit-requested 0 exit 0 setup"), text)


if __name__ == "__main__":
    unittest.main()
