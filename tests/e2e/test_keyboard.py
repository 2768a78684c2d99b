"""The traffic screen from the keyboard alone, in the real window: capture, search with its
suggestions, a row, its detail, the shortcut sheet and the stop, all without the mouse."""

import unittest

from traffic_harness import TrafficCase, burst, free_port

CTRL, SHIFT, ENTER, ESCAPE = "\uE009", "\uE008", "\uE007", "\uE00C"
DOWN, UP = "\uE015", "\uE013"

ACTIVE = "document.activeElement"


class KeyboardTest(TrafficCase):
    def keys(self, *chords):
        """Each chord is a string of keys held together (one key is a chord of one)."""
        actions = []
        for chord in chords:
            actions += [{"type": "keyDown", "value": k} for k in chord]
            actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.session.command("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": actions}]})
        self.session.command("DELETE", "/actions")

    def type_keys(self, text):
        self.keys(*text)

    def state(self):
        return self.js("return document.querySelector('.traffic-proxy-state').dataset.state")

    def test_1_from_start_up_search_a_row_open_it_and_stop_capture(self):
        # The listener on a port of the test's own, stopped; the rest is keys.
        type(self).proxy_port = free_port()
        self.use_port(self.proxy_port)
        self.js("document.activeElement?.blur();")
        self.keys(CTRL + "e")
        self.session.wait_for("document.querySelector('.traffic-proxy-state').dataset.state === 'running'",
                              timeout=30)
        address = self.js("return document.querySelector('.traffic-proxy-address').textContent")
        burst(address, [(f"http://127.0.0.1:{self.origin.port}/json/{i}", "curl/8.5.0")
                        for i in range(5)], 5, connections=1)
        self.settled({})

        self.keys("/")
        self.session.wait_for(f"{ACTIVE}.name === 'search'")
        self.type_keys("/json/3")
        self.keys(ENTER)
        shown, page = self.settled({"search": "/json/3"})
        self.assertEqual(shown["total"], 1)
        wanted = self.query({"search": "/json/3"})["rows"][0]["id"]

        # From the field to the list's first row, then its detail.
        self.keys(CTRL + DOWN)
        self.session.wait_for(f"{ACTIVE}.getAttribute('role') === 'grid'")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === {wanted!r}")
        # The row is drawn selected on the next frame.
        self.session.wait_for(f"{ACTIVE}.hasAttribute('aria-activedescendant')")
        grid = self.js(f"""const g = {ACTIVE};
            const row = document.getElementById(g.getAttribute('aria-activedescendant'));
            return {{ rows: g.getAttribute('aria-rowcount'), selected: row?.getAttribute('aria-selected'),
                      id: row?.dataset.id }};""")
        self.assertEqual(grid, {"rows": "2", "selected": "true", "id": wanted})
        self.keys(ENTER)
        self.session.wait_for(f"{ACTIVE}.id === 'traffic-detail'")

        # The shortcut sheet opens and closes, and the focus comes back.
        self.keys(SHIFT + "?")
        self.session.wait_for("document.querySelector('[data-dialog=shortcuts]')")
        self.keys(ESCAPE)
        self.session.wait_for(f"!document.querySelector('[data-dialog=shortcuts]') && "
                              f"{ACTIVE}.id === 'traffic-detail'")

        self.keys(CTRL + "e")
        self.session.wait_for("document.querySelector('.traffic-proxy-state').dataset.state === 'stopped'",
                              timeout=30)
        self.assertIsNone(self.failure())

    def test_2_the_arrow_keys_reach_the_search_suggestions(self):
        self.keys("/")
        self.session.wait_for(f"{ACTIVE}.name === 'search'")
        self.js(f"{ACTIVE}.value = '';")
        self.type_keys("127.")
        self.session.wait_for("document.querySelector('.traffic-suggestion[data-kind=host]')")
        self.assertEqual(self.js(f"return {ACTIVE}.getAttribute('aria-expanded')"), "true")
        self.keys(DOWN)
        option = self.js(f"""const id = {ACTIVE}.getAttribute('aria-activedescendant');
            const o = id && document.getElementById(id);
            return o ? [o.getAttribute('role'), o.getAttribute('aria-selected'), o.dataset.kind, o.dataset.value] : null;""")
        self.assertEqual(option, ["option", "true", "host", "127.0.0.1"])
        self.keys(UP, DOWN, ENTER)
        self.wait_value("select[name=host]", "127.0.0.1")
        self.assertEqual(self.js(f"return {ACTIVE}.getAttribute('aria-expanded')"), "false")
        self.clear_filters()


if __name__ == "__main__":
    unittest.main()
