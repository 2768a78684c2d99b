"""The traffic screen in the real window: capture control with live rows from real traffic
through the proxy, sessions, suggestions, saved filters, deletion and cleanup."""

import os
import socket
import subprocess
import time
import unittest
import uuid

from traffic_harness import TrafficCase, burst, free_port


class LiveTrafficTest(TrafficCase):
    maxDiff = None

    def setUp(self):
        self.dismiss_failure()

    def test_1_capture_from_the_screen_lists_a_curl_exchange_then_stops(self):
        # The window's own start at load listens on the port saved in its data root.
        self.session.wait_for("document.querySelector('.traffic-proxy-state').dataset.state === 'running'",
                              timeout=30)
        address = self.start_capture()
        self.assertEqual(address, f"127.0.0.1:{self.proxy_port}")
        url = f"http://127.0.0.1:{self.origin.port}/html/page?lang=en"
        out = subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://{address}", url],
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        # Its row first shows the exchange pending, then as it ended.
        self.session.wait_for(
            "[...document.querySelectorAll('.traffic-row')].some((r) => r.dataset.id && "
            "r.children[3].textContent === '/html/page?lang=en' && "
            "r.children[1].textContent !== 'pending')", timeout=20)
        row = next(d for d in self.screen()["drawn"] if d[2][3] == "/html/page?lang=en")
        method, status, host, path, kind, size = row[2][:6]
        self.assertEqual((method, status, host, kind, size),
                         ("GET", "200", "127.0.0.1", "document", "120 B"))
        self.stop_capture()
        self.assertIsNone(self.failure())

    def test_2_a_start_on_a_port_in_use_shows_the_message_and_the_screen_stays_usable(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            self.use_port(taken.getsockname()[1])
            try:
                self.session.click("button[name=start-capture]")
                self.session.wait_for("document.querySelector('.failure-text')", timeout=30)
                self.assertIn("failed to bind proxy listener", self.failure())
                self.assertEqual(self.js("return document.querySelector('.traffic-proxy-state').dataset.state"),
                                 "stopped")
            finally:
                self.use_port(self.proxy_port)
        # Still usable: a search narrows the list.
        self.dismiss_failure()
        self.type_into("input[name=search]", "/html/page", enter=True)
        shown, _ = self.settled({"search": "/html/page"})
        self.assertEqual(shown["total"], 1)
        self.type_into("input[name=search]", "", enter=True)


    def test_3_sessions_are_created_chosen_and_ended_from_the_screen(self):
        self.session.click("button[name=new-session]")
        self.type_into("input[name=session-name]", "x" * 121)
        self.session.click("button[name=create-session]")
        self.session.wait_for("document.querySelector('.failure-text')")
        self.assertEqual(self.failure(),
                         "storage error: session name must be 120 characters or fewer (storage)")
        self.dismiss_failure()
        self.type_into("input[name=session-name]", "  Checkout run  ")
        self.session.click("button[name=create-session]")
        self.session.wait_for("document.querySelector('select[name=session]').value !== ''")
        made = self.invoke_ok("list_sessions")[0]
        self.assertEqual(made["name"], "Checkout run")
        self.wait_value("select[name=session]", made["id"])
        shown, _ = self.settled({"sessionId": made["id"]})
        self.assertEqual(shown["total"], 0)
        self.session.click("button[name=end-session]")
        self.session.wait_for("document.querySelector('select[name=session]').selectedOptions[0]"
                              ".textContent === 'Checkout run'")
        self.assertIsNotNone(self.invoke_ok("list_sessions")[0]["endedAt"])
        self.clear_filters()

    def test_4_suggestions_set_the_host_and_the_client_filters(self):
        for typed, kind, value, select, query in [
                ("127.", "host", "127.0.0.1", "host", {"domain": "127.0.0.1"}),
                ("CU", "client", "curl", "client", {"app": "curl"})]:
            with self.subTest(kind):
                self.type_into("input[name=search]", typed)
                pick = f".traffic-suggestion[data-kind={kind}][data-value='{value}']"
                self.session.wait_for(f"document.querySelector({pick!r})")
                self.session.click(pick)
                self.wait_value(f"select[name={select}]", value)
                self.assertEqual(self.js("return document.querySelector('input[name=search]').value"), "")
                shown, page = self.settled(query)
                self.assertGreater(shown["total"], 0)
                self.clear_filters()

    def test_5_saved_filters_are_saved_applied_and_deleted(self):
        self.choose("status", "success")
        self.type_into("input[name=search]", "page", enter=True)
        self.type_into("input[name=filter-name]", "y" * 81)
        self.session.click("button[name=save-filter]")
        self.session.wait_for("document.querySelector('.failure-text')")
        self.assertEqual(self.failure(), "storage error: saved filter name must be 1–80 characters (storage)")
        self.dismiss_failure()
        self.type_into("input[name=filter-name]", "Pages that worked")
        self.session.click("button[name=save-filter]")
        self.session.wait_for("document.querySelector('select[name=saved-filter]').selectedOptions[0]"
                              ".textContent === 'Pages that worked'")
        [saved] = self.invoke_ok("list_saved_filters")
        self.assertEqual(saved["filter"], {"search": "page", "transport": "all", "content": "all",
                                           "status": "success", "app": None, "domain": None})
        self.clear_filters()
        self.wait_value("select[name=status]", "all")
        self.session.click("button[name=apply-filter]")
        self.wait_value("select[name=status]", "success")
        self.wait_value("input[name=search]", "page")
        shown, _ = self.settled({"status": "success", "search": "page"})
        self.assertEqual(shown["total"], 1)
        self.session.click("button[name=delete-filter]")
        self.session.wait_for("document.querySelector('select[name=saved-filter]').options.length === 1")
        self.assertEqual(self.invoke_ok("list_saved_filters"), [])
        self.clear_filters()

    def copy_exchange(self, started_at):
        """A row the page is not told about, written into the store behind its back."""
        database = os.path.join(self.data_root, "database", "tamberlow.db")
        script = (
            "CREATE TEMP TABLE t AS SELECT * FROM traffic_exchanges LIMIT 1;"
            f"UPDATE t SET id = '{uuid.uuid4()}', sequence = sequence + 100000,"
            f" started_at = '{started_at}';"
            "INSERT INTO traffic_exchanges SELECT * FROM t;")
        subprocess.run(["sqlite3", "-cmd", ".timeout 10000", database, script], check=True,
                       timeout=30)

    def test_6_a_deletion_and_a_cleanup_update_the_list_in_place(self):
        address = self.start_capture()
        burst(address, [(f"http://127.0.0.1:{self.origin.port}/json/{i}", "curl/8.5.0")
                        for i in range(3)], 3, connections=1)
        self.stop_capture()
        self.js("window.notReloaded = true;")
        shown, _ = self.settled({})
        before = shown["total"]
        first = shown["drawn"][0][1]
        self.session.click(f".traffic-row[data-id='{first}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === '{first}'")
        self.session.click("button[name=delete-exchange]")
        self.session.click("[role=alertdialog] button[name=dialog-confirm]")
        self.session.wait_for(f"!document.querySelector(\".traffic-row[data-id='{first}']\")")
        shown, _ = self.settled({})
        self.assertEqual(shown["total"], before - 1)
        self.assertNotEqual(shown["drawn"][0][1], first)

        # A row the page never heard of: the cleanup's event makes the list reload, and the
        # newcomer is then counted and drawn at the top.
        self.copy_exchange("2100-01-01T00:00:00.000Z")
        self.assertEqual(self.screen()["total"], before - 1)
        self.invoke_ok("run_retention_cleanup")
        shown, page = self.settled({})
        self.assertEqual(shown["total"], before)
        self.assertEqual(shown["drawn"][0][1], self.query({}, 0, 1)["rows"][0]["id"])
        self.assertTrue(self.js("return window.notReloaded === true"))

    def test_7_clearing_traffic_empties_the_list_and_is_refused_while_capturing(self):
        self.start_capture()
        self.session.click("button[name=clear-traffic]")
        self.assertEqual(self.js("return document.querySelector('[role=alertdialog] "
                                 "button[name=dialog-confirm]').textContent"), "Clear traffic")
        self.session.click("[role=alertdialog] button[name=dialog-confirm]")
        self.session.wait_for("document.querySelector('.failure-text')")
        self.assertEqual(self.failure(), "Stop capture before clearing traffic. (configuration)")
        self.dismiss_failure()
        self.stop_capture()
        self.session.click("button[name=clear-traffic]")
        self.session.click("[role=alertdialog] button[name=dialog-confirm]")
        shown, _ = self.settled({})
        self.assertEqual(shown["total"], 0)

    def test_8_the_page_starts_capture_at_load_only_when_the_setting_says_so(self):
        if self.proxy_port is None:
            type(self).proxy_port = free_port()
        for auto_start, state in ((True, "running"), (False, "stopped")):
            with self.subTest(auto_start=auto_start):
                self.use_port(self.proxy_port)
                # A saved document's missing members take their defaults: name the port too.
                self.invoke_ok("save_settings", {"settings": {
                    "proxy": {"listenPort": self.proxy_port},
                    "integrations": {"autoStartCapture": auto_start}}})
                self.session.command("POST", "/refresh", {})
                self.session.wait_for(
                    "window.tamberlow && document.querySelector('.traffic-list') && "
                    f"document.querySelector('.traffic-proxy-state')?.dataset.state === '{state}'",
                    timeout=30)
                # The start follows the bootstrap at once; a page that was going to start capture
                # has done so well within the status poll's interval.
                time.sleep(3)
                status = self.invoke_ok("get_proxy_status")
                self.assertEqual(status["state"], state, status)
                if auto_start:
                    self.assertEqual(status["listenAddress"], f"127.0.0.1:{self.proxy_port}")


if __name__ == "__main__":
    unittest.main()
