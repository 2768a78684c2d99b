"""Bursts of real traffic through the proxy under each kind of filter: once the list settles it
shows what the store answers for the same query, facets included."""

import unittest

from traffic_harness import AGENTS, Origin, TrafficCase, burst, facet_options, free_port


class FilteredBurstTest(TrafficCase):
    maxDiff = None

    def test_a_burst_under_each_filter_settles_to_the_store_answer(self):
        address = self.start_capture()
        try:
            session_id = self.invoke_ok("list_sessions")[0]["id"]
            other = Origin("127.0.0.2")
            closed = free_port()
            base = f"http://127.0.0.1:{self.origin.port}"
            targets = []
            for i, kind in enumerate(["json", "html", "css", "png", "status/404", "status/503"]):
                for agent in AGENTS:
                    targets.append((f"{base}/{kind}/Item{i}?Q=Mixed", agent))
            targets.append((f"http://127.0.0.2:{other.port}/json/elsewhere", AGENTS[0]))
            targets.append((f"http://127.0.0.1:{closed}/refused", AGENTS[1]))
            # (case, how the screen sets it, the same query for the store)
            cases = [
                ("session", lambda: self.choose("session", session_id), {"sessionId": session_id}),
                ("search in mixed case", lambda: self.type_into("input[name=search]", "iTEM3 q=mIXED", True),
                 {"search": "iTEM3 q=mIXED"}),
                ("transport", lambda: self.choose("transport", "http"), {"transport": "http"}),
                ("content", lambda: self.choose("content", "css"), {"content": "css"}),
                ("status failed", lambda: self.choose("status", "failed"), {"status": "failed"}),
                ("client Other", lambda: self.choose("client", "Other"), {"app": "Other"}),
                ("host", lambda: self.choose("host", "127.0.0.2"), {"domain": "127.0.0.2"}),
            ]
            for name, set_filter, query in cases:
                with self.subTest(name):
                    self.clear_filters()
                    set_filter()
                    burst(address, targets, 2000)
                    shown, page = self.settled(query)
                    self.assertGreater(shown["total"], 0)
                    self.assertIsNone(shown["failure"])
                    self.assert_matches_store(query, shown)
                    top = self.query(query, 0, len(shown["drawn"]))["rows"]
                    self.assertEqual([d[1] for d in shown["drawn"]], [r["id"] for r in top])
                    self.assertEqual(shown["options"], {
                        **facet_options(page["facets"]),
                        # A chosen client or host stays listed even when outside the top 50.
                        **({"client": shown["options"]["client"]} if "app" in query else {}),
                        **({"host": shown["options"]["host"]} if "domain" in query else {}),
                    })
            other.stop()
        finally:
            self.clear_filters()
            self.stop_capture()


if __name__ == "__main__":
    unittest.main()
