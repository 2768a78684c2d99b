"""Shared interface parts in the real window: what the page remembers across a restart of the
app (the traffic list's column widths), and the copy button's clipboard."""

import unittest

from traffic_harness import DESKTOP, Session, TrafficCase

HOST_WIDTH = ("return document.querySelector('.col-resize[data-column=host]')"
              ".getAttribute('aria-valuenow')")
COLUMNS = ("return getComputedStyle(document.querySelector('.traffic-list'))"
           ".getPropertyValue('--columns').trim()")
ARROW_RIGHT, ARROW_LEFT, SHIFT = "\uE014", "\uE012", "\uE008"


class RememberedTest(TrafficCase):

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

        self.restart()
        self.assertEqual(self.js(HOST_WIDTH), "212")
        self.assertEqual(self.js(COLUMNS), widths)


if __name__ == "__main__":
    unittest.main()
