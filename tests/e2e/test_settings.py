"""The settings screen in the real window: the listen port and the throttle reaching capture,
the core's validation message and its restart lock, reset, every section kept across a restart
of the application, and the storage figures, cleanup and clearing."""

import json
import subprocess
import time
import unittest

from traffic_harness import TrafficCase, free_port

RESTART = "Stop capture before changing proxy listener, TLS, or body-capture policy settings."


class SettingsTest(TrafficCase):
    maxDiff = None

    def setUp(self):
        self.dismiss_failure()

    # Driving the screen.

    def open_pane(self, pane):
        self.open_settings_pane(pane)

    def field(self, form, name):
        return f"form[name=settings-{form}] [name={name}]"

    def save(self, form):
        self.session.click(f"form[name=settings-{form}] button[type=submit]")
        self.session.wait_for(
            f"document.querySelector('form[name=settings-{form}]').getAttribute('aria-busy') === 'false'"
            f" && (document.querySelector('form[name=settings-{form}] .settings-saved')"
            f" || document.querySelector('form[name=settings-{form}] .form-error'))", timeout=20)

    def tick(self, form, name, checked):
        if self.js(f"return document.querySelector({self.field(form, name)!r}).checked") != checked:
            self.session.click(self.field(form, name))

    def form_error(self, form):
        return self.js(f"return document.querySelector('form[name=settings-{form}] .form-error')"
                       "?.textContent ?? null")

    def saved_settings(self):
        return self.invoke_ok("get_bootstrap")["settings"]

    def curl(self, path, proxy=None):
        """One GET to the origin through the proxy; gives curl's total time in seconds."""
        port = proxy or self.proxy_port
        out = subprocess.run(
            ["curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-w", "%{time_total}", "-x",
             f"http://127.0.0.1:{port}", f"http://127.0.0.1:{self.origin.port}{path}"],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return float(out.stdout)

    def recorded(self, path):
        return self.query({"search": path})["total"]

    def start(self):
        self.session.click("[data-section=traffic]")
        if self.js("return document.querySelector('.traffic-proxy-state').dataset.state") != "running":
            self.start_capture()

    def clear_all(self):
        # The pane's buttons wait while one of its commands runs.
        self.session.wait_for("!document.querySelector('button[name=clear-all-traffic]').disabled")
        self.session.click("button[name=clear-all-traffic]")
        self.session.click("button[name=dialog-confirm]")

    def ensure_stopped(self):
        if self.js("return document.querySelector('.traffic-proxy-state').dataset.state") == "running":
            self.session.click("[data-section=traffic]")
            self.stop_capture()

    # Cases.

    def test_1_a_new_listen_port_is_where_the_next_capture_listens(self):
        self.start()
        self.stop_capture()
        port = free_port()
        self.open_pane("proxy")
        self.fill(self.field("proxy", "listenPort"), str(port))
        self.save("proxy")
        self.assertIsNone(self.form_error("proxy"))
        self.assertEqual(self.saved_settings()["proxy"]["listenPort"], port)
        self.session.click("[data-section=traffic]")
        type(self).proxy_port = port
        self.assertEqual(self.start_capture(), f"127.0.0.1:{port}")
        self.curl("/json/new-port", port)
        deadline = time.monotonic() + 20
        while self.recorded("/json/new-port") < 1:
            self.assertLess(time.monotonic(), deadline, "the exchange was not recorded")
            time.sleep(0.2)

    def test_2_while_capture_runs_the_restart_fields_are_locked_with_the_core_sentence(self):
        self.start()
        self.open_pane("proxy")
        locked = self.js("""const i = document.querySelector(arguments[0]);
            return [i.disabled, [...i.closest('.field').querySelectorAll('.field-hint')]
                      .map((h) => h.textContent)];""", self.field("proxy", "listenPort"))
        self.assertEqual(locked, [True, [RESTART]])
        self.open_pane("capture")
        self.assertFalse(self.js(f"return document.querySelector({self.field('capture', 'retentionDays')!r}).disabled"))
        self.assertTrue(self.js(f"return document.querySelector({self.field('capture', 'metadataOnly')!r}).disabled"))

    def test_3_a_port_below_1024_shows_the_message_keeps_the_form_and_stores_nothing(self):
        self.ensure_stopped()
        before = self.invoke_ok("get_bootstrap")["settings"]
        self.open_pane("proxy")
        self.fill(self.field("proxy", "listenPort"), "80")
        self.save("proxy")
        self.assertEqual(self.form_error("proxy"),
                         "configuration error: listen port must be 1024 or higher")
        self.assertEqual(self.js(f"return document.querySelector({self.field('proxy', 'listenPort')!r}).value"), "80")
        self.assertEqual(self.saved_settings(), before)
        # Leaving the pane drops the edit.
        self.open_pane("general")
        self.open_pane("proxy")
        self.wait_value(self.field("proxy", "listenPort"), str(self.proxy_port))

    def test_4_a_throttle_latency_applies_to_running_capture_at_once(self):
        self.start()
        base = min(self.curl(f"/json/fast-{i}") for i in range(3))
        self.open_pane("network")
        self.tick("network", "enabled", True)
        self.fill(self.field("network", "latencyMs"), "300")
        self.save("network")
        self.assertIsNone(self.form_error("network"))
        slowed = self.curl("/json/slow")
        self.assertGreaterEqual(slowed - base, 0.25, (base, slowed))
        self.tick("network", "enabled", False)
        self.save("network")
        self.assertLess(self.curl("/json/fast-again"), slowed)

    def test_5_reset_asks_then_restores_the_defaults(self):
        self.ensure_stopped()
        self.open_pane("capture")
        self.fill(self.field("capture", "retentionDays"), "30")
        self.save("capture")
        self.session.click("button[name=reset-settings]")
        self.assertEqual(self.saved_settings()["capture"]["retentionDays"], 30)
        self.session.click("button[name=dialog-confirm]")
        self.session.wait_for("document.querySelector('[data-field=reset-done]')", timeout=20)
        defaults = self.saved_settings()
        self.assertEqual((defaults["capture"]["retentionDays"], defaults["proxy"]["listenPort"]), (7, 9090))
        self.wait_value(self.field("capture", "retentionDays"), "7")
        # Back to this class's own port.
        self.use_port(self.proxy_port)

    def test_6_every_section_saves_and_reloads_after_a_restart(self):
        self.ensure_stopped()
        edits = {
            "general": [("theme", "select", "light"), ("notifications", "check", False)],
            "proxy": [("maxConnections", "text", "321"), ("bypassHosts", "text", "a.test\n*.b.test")],
            "capture": [("retentionDays", "text", "9"), ("excludedHosts", "text", "skip.test")],
            "tls": [("interceptHttps", "check", True), ("excludedHosts", "text", "pinned.test")],
            "integrations": [("autoStartCapture", "check", False), ("systemProxyConsent", "check", True)],
            "network": [("bandwidthKbps", "text", "512")],
        }
        for form, fields in edits.items():
            with self.subTest(form):
                self.open_pane(form)
                for name, kind, value in fields:
                    if kind == "check":
                        self.tick(form, name, value)
                    elif kind == "select":
                        self.js("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
                            s.dispatchEvent(new Event('change', { bubbles: true }));""",
                                self.field(form, name), value)
                    else:
                        self.fill(self.field(form, name), value)
                self.save(form)
                self.assertIsNone(self.form_error(form))
        expected = self.saved_settings()
        self.assertEqual((expected["proxy"]["bypassHosts"], expected["network"]["bandwidthKbps"],
                          expected["proxy"]["listenPort"]), (["a.test", "*.b.test"], 512, self.proxy_port))

        self.restart()
        self.assertEqual(self.saved_settings(), expected)
        for form, fields in edits.items():
            self.open_pane(form)
            for name, kind, value in fields:
                prop = "checked" if kind == "check" else "value"
                self.session.wait_for(
                    f"document.querySelector({self.field(form, name)!r})?.{prop} === {json.dumps(value)}")
        self.session.wait_for("document.documentElement.dataset.theme === 'light'")

    def test_7_storage_figures_cleanup_and_clearing(self):
        self.start()
        self.open_pane("storage")
        self.session.wait_for("document.querySelector('[data-figure=exchanges]')")
        figure = "Number(document.querySelector('[data-figure=exchanges]').textContent.replace(/,/g, ''))"
        before = self.js(f"return {figure}")
        for i in range(3):
            self.curl(f"/json/stored-{i}")
        # The pane reads the figures again by itself.
        self.session.wait_for(f"{figure} >= {before + 3}", timeout=20)

        self.session.click("button[name=run-cleanup]")
        self.session.wait_for("document.querySelector('[data-field=cleanup] [data-figure=ranAt]')", timeout=30)
        # The app's own cleanups (at start, after a settings change) may run too: the pane shows
        # whichever ran last, as the core's status does.
        deadline = time.monotonic() + 20
        while True:
            last = self.invoke_ok("get_cleanup_status")
            shown = self.js("""return Object.fromEntries([...document.querySelectorAll(
                '[data-field=cleanup] [data-figure]')].map((e) => [e.dataset.figure, e.textContent]));""")
            if shown["ranAt"] == last["ranAt"]:
                break
            self.assertLess(time.monotonic(), deadline, (shown, last))
            time.sleep(0.2)
        self.assertEqual(shown["expiredExchanges"], str(last["expiredExchanges"]))

        kept = self.recorded("/json/stored-")
        self.assertGreaterEqual(kept, 3)
        self.clear_all()
        self.session.wait_for("document.querySelector('[data-pane=storage] [data-field=problem]')", timeout=20)
        self.assertEqual(self.js("return document.querySelector('[data-pane=storage] [data-field=problem]').textContent"),
                         "Stop capture before clearing traffic.")
        self.assertEqual(self.recorded("/json/stored-"), kept)

        self.session.click("[data-section=traffic]")
        self.stop_capture()
        self.open_pane("storage")
        self.clear_all()
        self.session.wait_for("document.querySelector('[data-field=cleared]')", timeout=30)
        self.session.wait_for(f"{figure} === 0", timeout=20)
        self.session.click("[data-section=traffic]")
        shown, page = self.settled({})
        self.assertEqual((shown["total"], page["total"]), (0, 0))


if __name__ == "__main__":
    unittest.main()
