import os
import subprocess
import time
import unittest

from harness import AppTestCase

SCREEN = (1920, 1080)


class WindowTest(AppTestCase):
    window_manager = True

    def fact(self, name):
        return self.session.invoke("plugin:window." + name)["ok"]

    def wait_fact(self, name, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            value = self.fact(name)
            if predicate(value) or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display.name),
                              capture_output=True, text=True, timeout=10, check=True).stdout

    def test_window_opens_centred_keeps_its_minimum_and_maximizes(self):
        self.assertEqual(self.session.execute("return document.title;"), "Tamberlow")
        self.assertEqual(self.fact("title"), "Tamberlow")
        self.assertEqual(self.fact("inner_size"), {"width": 1440, "height": 900})
        position, size = self.fact("outer_position"), self.fact("outer_size")
        centre = (position["x"] + size["width"] / 2, position["y"] + size["height"] / 2)
        self.assertLessEqual(abs(centre[0] - SCREEN[0] / 2), 32, (position, size))
        self.assertLessEqual(abs(centre[1] - SCREEN[1] / 2), 32, (position, size))

        window = self.xdotool("search", "--onlyvisible", "--name", "^Tamberlow$").split()[0]
        self.xdotool("windowsize", window, "600", "400")
        time.sleep(0.5)
        inner = self.fact("inner_size")
        self.assertGreaterEqual(inner["width"], 1080, inner)
        self.assertGreaterEqual(inner["height"], 680, inner)

        self.assertEqual(self.session.invoke("plugin:window.toggle_maximize"), {"ok": None})
        self.assertTrue(self.wait_fact("is_maximized", bool))
        self.assertGreater(self.fact("inner_size")["width"], 1440)
        self.session.invoke("plugin:window.toggle_maximize")
        self.assertFalse(self.wait_fact("is_maximized", lambda v: not v))

    def test_sections_are_reachable_by_mouse_and_keyboard(self):
        for section in ["rules", "mcp", "settings", "traffic"]:
            with self.subTest(section):
                self.session.click(f"[data-section={section}]")
                self.session.wait_for(f"document.querySelector('[data-screen={section}]')")
        self.session.execute("document.querySelector('[data-section=traffic]').focus();")
        keys = [{"type": "keyDown", "value": "\uE004"}, {"type": "keyUp", "value": "\uE004"},
                {"type": "keyDown", "value": "\uE007"}, {"type": "keyUp", "value": "\uE007"}]
        self.session.command("POST", "/actions",
                             {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        self.session.wait_for("document.querySelector('[data-screen=rules]')")
        self.assertEqual(self.session.execute("return location.href;"),
                         "tamberlow://app/index.html#/rules")


if __name__ == "__main__":
    unittest.main()
