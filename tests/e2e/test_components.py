"""Shared interface parts in the real window: what the page remembers across a restart of the
app (the traffic list's column widths)."""

import os
import subprocess
import time
import unittest

from traffic_harness import DESKTOP, IDENTIFIER, Session, TrafficCase

HOST_WIDTH = ("return document.querySelector('.col-resize[data-column=host]')"
              ".getAttribute('aria-valuenow')")
COLUMNS = ("return getComputedStyle(document.querySelector('.traffic-list'))"
           ".getPropertyValue('--columns').trim()")
ARROW_RIGHT, ARROW_LEFT, SHIFT = "\uE014", "\uE012", "\uE008"


class RememberedTest(TrafficCase):

    def stored(self, key):
        """What the page's local storage holds on disk under `key` (WebKit writes it there a
        moment after the page sets it), or None."""
        database = os.path.join(self.root, "cache", IDENTIFIER, "webview", "localstorage",
                                "tamberlow_app_0.localstorage")
        if not os.path.exists(database):
            return None
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", "-readonly", database,
                              f"SELECT hex(value) FROM ItemTable WHERE key = '{key}'"],
                             capture_output=True, text=True, timeout=30)
        text = out.stdout.strip()
        return bytes.fromhex(text).decode("utf-16-le") if out.returncode == 0 and text else None

    def wait_stored(self, key, expected, timeout=20):
        deadline = time.monotonic() + timeout
        while self.stored(key) != expected:
            if time.monotonic() > deadline:
                self.fail(f"local storage did not reach the disk: {self.stored(key)!r}")
            time.sleep(0.1)

    def restart(self):
        self.session.stop()
        type(self).session = Session(self.display, self.root, binary=DESKTOP)
        self.session.wait_for("window.tamberlow && document.querySelector('.traffic-list')")

    def test_column_widths_move_from_the_keyboard_and_survive_a_restart(self):
        self.assertEqual(self.js(HOST_WIDTH), "220")
        handle = self.session.find(".col-resize[data-column=host]")
        # Three steps right, one large step left (Shift held), one step right.
        self.session.command("POST", f"/element/{handle}/value", {
            "text": ARROW_RIGHT * 3 + SHIFT + ARROW_LEFT + SHIFT + ARROW_RIGHT})
        self.session.wait_for(f"({HOST_WIDTH[7:]}) === '212'")
        self.assertTrue(self.js("return document.activeElement.dataset.column === 'host'"))
        widths = self.js(COLUMNS)
        self.assertIn(" 212px ", f" {widths} ")

        stored = self.js("return localStorage.getItem('tamberlow.traffic.columnWidths')")
        self.assertIn('"host":212', stored)
        self.wait_stored("tamberlow.traffic.columnWidths", stored)
        self.restart()
        self.assertEqual(self.js(HOST_WIDTH), "212")
        self.assertEqual(self.js(COLUMNS), widths)


if __name__ == "__main__":
    unittest.main()
