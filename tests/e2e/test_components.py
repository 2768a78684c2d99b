"""Shared interface parts in the real window: what the page remembers across a restart of the
app (the traffic list's column widths), the confirmation dialog and the copy button's clipboard."""

import os
import subprocess
import shutil
import unittest

from traffic_harness import TrafficCase, burst

HOST_WIDTH = ("return document.querySelector('.traffic-col-resize[data-column=host]')"
              ".getAttribute('aria-valuenow')")
COLUMNS = ("return getComputedStyle(document.querySelector('.traffic-list'))"
           ".getPropertyValue('--columns').trim()")
ARROW_RIGHT, ARROW_LEFT, SHIFT, TAB, ESCAPE = "\uE014", "\uE012", "\uE008", "\uE004", "\uE00C"


class RememberedTest(TrafficCase):

    def test_column_widths_move_from_the_keyboard_and_survive_a_restart(self):
        self.assertEqual(self.js(HOST_WIDTH), "220")
        handle = self.session.find(".traffic-col-resize[data-column=host]")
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


class DetailTest(TrafficCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            # One exchange through the proxy to show in the detail pane.
            case = cls()
            address = case.start_capture()
            cls.url = f"http://127.0.0.1:{cls.origin.port}/json/copied?x=1"
            burst(address, [(cls.url, "curl/8.5.0")], 1, connections=1)
            case.session.wait_for(
                "[...document.querySelectorAll('.traffic-row')].some((r) => "
                "r.dataset.id && r.children[3].textContent === '/json/copied?x=1')", timeout=20)
            case.stop_capture()
        except Exception:
            cls.tearDownClass()
            raise

    def open_detail(self):
        row = self.js("return [...document.querySelectorAll('.traffic-row')].find((r) => "
                      "r.dataset.id && r.children[3].textContent === '/json/copied?x=1').dataset.id")
        self.session.click(f".traffic-row[data-id='{row}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === '{row}'")
        return row

    def keys(self, text):
        self.session.command("POST", "/actions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [a for c in text for a in ({"type": "keyDown", "value": c},
                                                   {"type": "keyUp", "value": c})]}]})

    def test_1_the_copy_button_puts_the_url_on_the_clipboard(self):
        if shutil.which("xclip") is None:
            self.skipTest("needs xclip")
        self.open_detail()
        self.session.click("button[name=copy-url]")
        self.session.wait_for("document.querySelector('button[name=copy-url]').dataset.copied",
                              timeout=10)
        self.assertEqual(self.js("return document.querySelector('button[name=copy-url]')"
                                 ".dataset.copied"), "true")
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             timeout=10, env={**os.environ, "DISPLAY": self.display.name})
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.decode(), self.url)

    def test_2_deleting_asks_first_keeps_the_focus_inside_and_escape_keeps_the_exchange(self):
        row = self.open_detail()
        self.session.click("button[name=delete-exchange]")
        self.session.wait_for("document.querySelector('[role=alertdialog]')")
        self.assertEqual(self.js("return document.querySelector('[role=alertdialog] "
                                 "button[name=dialog-confirm]').textContent"), "Delete exchange")
        self.assertEqual(self.js("return document.activeElement.name"), "dialog-cancel")
        self.keys(TAB + TAB + TAB)
        self.assertEqual(self.js("return document.activeElement.name"), "dialog-confirm")
        self.keys(ESCAPE)
        self.session.wait_for("!document.querySelector('[role=alertdialog]')")
        self.assertEqual(self.js("return document.activeElement.name"), "delete-exchange")
        self.assertIn(row, [r["id"] for r in self.query({})["rows"]])

        self.session.click("button[name=delete-exchange]")
        self.session.click("[role=alertdialog] button[name=dialog-confirm]")
        self.session.wait_for(f"!document.querySelector(\".traffic-row[data-id='{row}']\")")
        self.assertNotIn(row, [r["id"] for r in self.query({})["rows"]])


if __name__ == "__main__":
    unittest.main()
