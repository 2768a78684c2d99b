"""The traffic screen over a large seeded store: the bottom row is the oldest exchange, a jump
lands on the store's rows, the page holds no more than its bound, and live rows away from the top
leave the shown rows in place."""

import unittest

from traffic_harness import TrafficCase, burst

ROWS = 200_000
ROW_HEIGHT = 24


class SeededStoreTest(TrafficCase):
    seed_rows = ROWS

    def scroll_to(self, index):
        self.js("document.querySelector('.traffic-list-scroller').scrollTop = arguments[0];",
                index * ROW_HEIGHT)
        # The row is drawn, and no shown row is still waiting for its page.
        self.session.wait_for(
            f"document.querySelector('.traffic-row[data-index=\"{index}\"][data-id]') && "
            "[...document.querySelectorAll('.traffic-row')].every((r) => r.style.display === 'none' || r.dataset.id)",
            timeout=30)
        return self.screen()

    def assert_drawn_rows_are_the_store_rows(self, shown):
        first = shown["drawn"][0][0]
        rows = self.query({}, first, len(shown["drawn"]))["rows"]
        self.assertEqual([d[0] for d in shown["drawn"]], list(range(first, first + len(rows))))
        self.assertEqual([d[1] for d in shown["drawn"]], [r["id"] for r in rows])

    def test_scrolling_jumping_and_live_rows_away_from_the_top(self):
        shown, _ = self.settled({}, timeout=120)
        self.assertEqual(shown["total"], ROWS)

        shown = self.scroll_to(ROWS - 1)
        oldest = self.query({}, ROWS - 1, 1)["rows"][0]["id"]
        self.assertEqual(shown["drawn"][-1][:2], [ROWS - 1, oldest])
        self.assert_drawn_rows_are_the_store_rows(shown)

        for index in (ROWS // 2, 31_337, 150_000, 7):
            with self.subTest(index):
                shown = self.scroll_to(index)
                self.assert_drawn_rows_are_the_store_rows(shown)
                self.assertLessEqual(shown["heldRows"], 24 * 200)

        shown = self.scroll_to(ROWS // 2)
        anchor = shown["top"]
        anchor_id = dict((d[0], d[1]) for d in shown["drawn"])[anchor]
        where = f"document.querySelector(\".traffic-row[data-id='{anchor_id}']\").getBoundingClientRect().top"
        seen_at = self.js(f"return {where};")
        address = self.start_capture()
        try:
            burst(address, [(f"http://127.0.0.1:{self.origin.port}/json/live/{i}", "curl/8.5.0")
                            for i in range(5)], 5, connections=1)
            self.session.wait_for("document.querySelector('button[name=new-rows]')?.textContent === '5 new'",
                                  timeout=30)
            shown = self.screen()
            self.assertEqual(shown["total"], ROWS + 5)
            self.assertEqual(shown["top"], anchor + 5)
            # The rows are drawn in the frame after the list moved its top: the anchor is back
            # where it was by then.
            self.session.wait_for(f"{where} === {seen_at!r}", timeout=5)
            self.session.click("button[name=new-rows]")
            self.session.wait_for("document.querySelector('.traffic-list').dataset.top === '0'")
            shown, _ = self.settled({})
            self.assert_drawn_rows_are_the_store_rows(shown)
            self.assertEqual(shown["drawn"][0][2][3], "/json/live/4")
        finally:
            self.stop_capture()


if __name__ == "__main__":
    unittest.main()
