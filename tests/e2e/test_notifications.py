"""Notifications of the desktop window (its automation build, which records each one and clicks
it as a user would): shown unless the setting is off, and a click brings the window forward on
the screen the notification names."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Display, close_window, open_window

DESKTOP = os.environ.get("TAMBERLOW_E2E_DESKTOP", "")

NOTIFY = """const [notice, done] = arguments;
window.tamberlow.notify(notice).then(done, (e) => done({ thrown: String(e) }));"""


class NotificationsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DESKTOP or not os.path.exists(DESKTOP) or shutil.which("Xvfb") is None \
                or shutil.which("WebKitWebDriver") is None:
            raise unittest.SkipTest("needs the desktop test build, Xvfb and WebKitWebDriver")
        cls.root = tempfile.mkdtemp(prefix="tamberlow-notifications-")
        cls.log = os.path.join(cls.root, "notifications.jsonl")
        cls.display = Display(window_manager=True)
        cls.session = open_window(cls.display, cls.root, binary=DESKTOP, env_extra={
            "TAMBERLOW_NOTIFICATION_LOG": cls.log, "TAMBERLOW_NOTIFICATION_CLICK": "1"})

    @classmethod
    def tearDownClass(cls):
        close_window(cls)

    def recorded(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def wait_recorded(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.recorded()) < count:
            if time.monotonic() > deadline:
                self.fail(f"{count} notifications expected, recorded: {self.recorded()}")
            time.sleep(0.05)
        return self.recorded()

    def notify(self, notice):
        return self.session.execute_async(NOTIFY, notice)

    def set_notifications(self, on):
        # The whole record: a missing member takes its default, and a capture running on the
        # saved port refuses a record with another.
        self.session.wait_for("document.querySelector('.traffic-list')", timeout=60)
        settings = self.session.invoke("get_bootstrap")["ok"]["settings"]
        settings["general"]["notifications"] = on
        got = self.session.invoke("save_settings", {"settings": settings})
        self.assertIn("ok", got, got)

    def window_fact(self, name):
        return self.session.invoke("plugin:window." + name)["ok"]

    def test_notifications_are_shown_unless_the_setting_is_off(self):
        start = len(self.recorded())
        self.set_notifications(True)
        notice = {"title": "Request paused", "body": "GET http://127.0.0.1/", "screen": "breakpoints"}
        self.assertIs(self.notify(notice), True)
        self.assertEqual(self.wait_recorded(start + 1)[start:],
                         [{"title": "Request paused", "body": "GET http://127.0.0.1/", "tag": ""}])

        self.set_notifications(False)
        self.assertIs(self.notify({"title": "while off"}), False)
        self.set_notifications(True)
        self.assertIs(self.notify({"title": "on again"}), True)
        self.assertEqual([n["title"] for n in self.wait_recorded(start + 2)[start:]],
                         ["Request paused", "on again"])

    def test_a_click_brings_the_window_forward_on_the_screen_it_names(self):
        self.set_notifications(True)
        self.session.click("[data-section=traffic]")
        self.session.wait_for("document.querySelector('[data-section=traffic][aria-current=page]')")
        window = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Tamberlow$"],
            env=dict(os.environ, DISPLAY=self.display.name), capture_output=True, text=True,
            timeout=10, check=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowminimize", window],
                       env=dict(os.environ, DISPLAY=self.display.name), timeout=10, check=True)
        deadline = time.monotonic() + 10
        while not self.window_fact("is_minimized"):
            self.assertLess(time.monotonic(), deadline, "the window was not minimized")
            time.sleep(0.05)

        self.assertIs(self.notify({"title": "Request held", "screen": "interceptor"}), True)
        self.session.wait_for("document.querySelector('[data-section=interceptor][aria-current=page]')"
                              " && document.querySelector('[data-screen=interceptor]')")
        deadline = time.monotonic() + 10
        while self.window_fact("is_minimized"):
            self.assertLess(time.monotonic(), deadline, "the window stayed minimized")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
