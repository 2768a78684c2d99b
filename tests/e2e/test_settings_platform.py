"""The settings screen against the desktop it changes, all private to the test: the first-run
guide on a fresh data root, the local CA in the real NSS database of the test's home (certutil),
the system proxy in GNOME settings on a keyfile backend, capture devices through the stand-in
adb and xcrun, and the AI provider's key in gnome-keyring on a private session bus."""

import http.server
import json
import os
import shlex
import shutil
import signal
import ssl
import subprocess
import threading
import time
import unittest

from traffic_harness import OriginHandler, TrafficCase, app_environment, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE_FAKES = os.path.join(HERE, "..", "..", "src", "capture_devices", "tests", "data")


def make_origin_certificate(folder):
    key, cert = os.path.join(folder, "origin.key"), os.path.join(folder, "origin.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return key, cert


class HttpsOrigin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, key, cert):
        super().__init__(("127.0.0.1", 0), OriginHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class SettingsPlatformTest(TrafficCase):
    maxDiff = None

    @classmethod
    def session_env(cls):
        if shutil.which("dbus-run-session") is None or shutil.which("gnome-keyring-daemon") is None:
            raise unittest.SkipTest("needs dbus-run-session and gnome-keyring-daemon")
        scratch = os.path.join(cls.root, "scratch")
        tools = os.path.join(scratch, "bin")
        os.makedirs(tools)
        for script, tool, devices in (("fake_adb.py", "adb", {"emulators": {
                # No root: its CA cannot be installed. An external proxy: it is left alone.
                "emulator-5554": {"model": "Alpha", "version": "14", "http_proxy": None,
                                  "root_allowed": False},
                "emulator-5556": {"model": "Beta", "version": "14",
                                  "http_proxy": "proxy.test:3128"}}}),
                                      ("fake_xcrun.py", "xcrun", {"simulators": {}})):
            shutil.copy(os.path.join(DEVICE_FAKES, script), os.path.join(tools, tool))
            os.chmod(os.path.join(tools, tool), 0o755)
            with open(os.path.join(tools, f"{tool}-state.json"), "w") as f:
                json.dump(devices, f)
        cls.tools = tools
        cls.origin_key, cls.origin_cert = make_origin_certificate(scratch)
        cls.https = HttpsOrigin(cls.origin_key, cls.origin_cert)

        # A private session bus with an unlocked keyring, for as long as the class runs.
        base = app_environment(cls.display, cls.root)
        cls.bus = subprocess.Popen(
            ["dbus-run-session", "--", "bash", "-c",
             'printf e2e-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize'
             ' >/dev/null && echo "$DBUS_SESSION_BUS_ADDRESS" && exec sleep 3600'],
            env={k: v for k, v in base.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")},
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        address = cls.bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("the private session bus did not start")
        cls.desktop_env = {
            "GSETTINGS_BACKEND": "keyfile",
            "PATH": tools + os.pathsep + os.environ.get("PATH", ""),
            "DBUS_SESSION_BUS_ADDRESS": address,
            # The proxy's upstream trust: the local HTTPS origin's certificate.
            "SSL_CERT_FILE": cls.origin_cert,
        }
        return dict(cls.desktop_env)

    @classmethod
    def setUpClass(cls):
        try:
            super().setUpClass()
        except BaseException:
            cls.stop_services()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stop_services()

    @classmethod
    def stop_services(cls):
        bus = getattr(cls, "bus", None)
        if bus and bus.poll() is None:
            os.killpg(bus.pid, signal.SIGTERM)
            bus.wait(timeout=10)
        https = getattr(cls, "https", None)
        if https:
            https.stop()

    def setUp(self):
        self.dismiss_failure()

    # Driving the screen.

    def open_pane(self, pane):
        self.open_settings_pane(pane)

    def text(self, css):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null", css)

    def press(self, css):
        # A pane's buttons wait while one of its commands runs.
        self.session.wait_for(f"!document.querySelector({css!r}).disabled", timeout=30)
        self.session.click(css)

    def confirm(self, button):
        self.press(f"button[name={button}]")
        self.session.click("button[name=dialog-confirm]")

    def start(self):
        # Capture listens on the port the harness saved in the data root.
        self.session.click("[data-section=traffic]")
        if self.js("return document.querySelector('.traffic-proxy-state').dataset.state") != "running":
            self.start_capture()

    def stop(self):
        self.session.click("[data-section=traffic]")
        if self.js("return document.querySelector('.traffic-proxy-state').dataset.state") == "running":
            self.stop_capture()

    def desktop(self, *command):
        env = app_environment(self.display, self.root, self.desktop_env)
        return subprocess.run(list(command), env=env, capture_output=True, text=True, timeout=30)

    def wait_recorded(self, search, timeout=20):
        deadline = time.monotonic() + timeout
        while self.query({"search": search})["total"] < 1:
            self.assertLess(time.monotonic(), deadline, f"{search} was not recorded")
            time.sleep(0.2)

    # Cases.

    def test_1_a_fresh_data_root_opens_on_the_guide_whose_curl_line_is_recorded(self):
        self.session.wait_for("document.querySelector('[data-field=guide]')")
        self.start()
        line = self.text("[data-field=guide-curl]")
        if shutil.which("xclip") is not None:
            self.session.click("button[name=copy-guide-curl]")
            self.session.wait_for("document.querySelector('button[name=copy-guide-curl]').dataset.copied")
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                 text=True, timeout=10, env={**os.environ, "DISPLAY": self.display.name})
            self.assertEqual(out.returncode, 0, out.stderr)
            line = out.stdout
        self.assertEqual(line, f"curl -x http://127.0.0.1:{self.proxy_port} http://example.com/")
        # The line as copied, aimed at the local origin in place of the example.
        words = shlex.split(line)[:-1] + ["--noproxy", "", "-sS",
                                          f"http://127.0.0.1:{self.origin.port}/json/from-the-guide"]
        out = subprocess.run(words, capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.wait_recorded("/json/from-the-guide")

        self.press("button[name=guide-done]")
        self.session.wait_for("!document.querySelector('[data-field=guide]')", timeout=20)
        self.assertTrue(self.invoke_ok("get_bootstrap")["settings"]["onboardingCompleted"])
        self.restart()
        # Once the settings are read, the guide would show.
        self.open_pane("general")
        self.session.click("[data-section=traffic]")
        self.assertIsNone(self.js("return document.querySelector('[data-field=guide]')"))

    def test_2_install_and_remove_the_ca_with_certutil_then_rotate_it(self):
        self.stop()
        self.open_pane("certificates")
        state = "document.querySelector('[data-field=trust-state]')?.dataset.state"
        self.session.wait_for(f"{state} === 'not_installed'", timeout=30)
        self.confirm("install-ca")
        self.session.wait_for(f"{state} === 'installed'", timeout=30)
        nssdb = "sql:" + os.path.join(self.root, "home", ".pki", "nssdb")
        listed = self.desktop("certutil", "-L", "-d", nssdb)
        self.assertIn(self.text("[data-field=common-name]"), listed.stdout)
        self.confirm("remove-ca")
        self.session.wait_for(f"{state} === 'not_installed'", timeout=30)

        old_fingerprint = self.text("[data-field=fingerprint]")
        old_pem = self.text("[data-field=pem]")
        self.confirm("rotate-ca")
        self.session.wait_for(
            f"document.querySelector('[data-field=fingerprint]').textContent !== {json.dumps(old_fingerprint)}",
            timeout=60)
        new_pem = self.text("[data-field=pem]")
        self.assertNotEqual(new_pem, old_pem)
        cas = {}
        for name, pem in (("old", old_pem), ("new", new_pem)):
            cas[name] = os.path.join(self.root, f"{name}-ca.pem")
            with open(cas[name], "w") as f:
                f.write(pem)

        self.invoke_ok("save_settings", {"settings": {
            **self.invoke_ok("get_bootstrap")["settings"], "tls": {"interceptHttps": True, "excludedHosts": []}}})
        self.start()
        url = f"https://127.0.0.1:{self.https.port}/json/intercepted"

        def fetch(ca):
            return subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://127.0.0.1:{self.proxy_port}",
                                   "--cacert", ca, url], capture_output=True, text=True, timeout=30)

        refused = fetch(cas["old"])
        self.assertEqual(refused.returncode, 60, refused.stderr)
        trusted = fetch(cas["new"])
        self.assertEqual((trusted.returncode, trusted.stdout), (0, '{"ok":true}'), trusted.stderr)

    def test_3_system_proxy_enable_and_disable_show_in_the_status(self):
        self.start()
        self.open_pane("system-proxy")
        ownership = "document.querySelector('[data-field=ownership]')?.textContent"
        self.session.wait_for(f"{ownership} === 'none'", timeout=20)
        self.press("button[name=enable-system-proxy]")
        self.session.wait_for(f"{ownership} === 'active'", timeout=30)
        mode = self.desktop("gsettings", "get", "org.gnome.system.proxy", "mode")
        self.assertEqual(mode.stdout.strip(), "'manual'", mode.stderr)
        port = self.desktop("gsettings", "get", "org.gnome.system.proxy.http", "port")
        self.assertEqual(port.stdout.strip(), str(self.proxy_port))
        self.press("button[name=disable-system-proxy]")
        self.session.wait_for(f"{ownership} !== 'active'", timeout=30)
        self.assertEqual(self.desktop("gsettings", "get", "org.gnome.system.proxy", "mode").stdout.strip(),
                         "'none'")

    def test_4_device_set_up_and_restore_list_the_fakes_warnings_in_order(self):
        self.start()
        self.open_pane("devices")
        self.session.wait_for("document.querySelector('[data-field=android] [data-serial=emulator-5556]')",
                              timeout=30)
        listed = """return [...document.querySelectorAll('[data-field=report-warnings] li')]
            .map((li) => li.textContent);"""

        def run(button, kind):
            self.press(f"button[name={button}]")
            self.session.wait_for(
                f"document.querySelector('[data-field=report][data-kind={kind}]') && "
                "!document.querySelector('button[name=configure-devices]').disabled", timeout=60)
            return self.js(listed)

        warnings = run("configure-devices", "Set-up")
        alpha = [i for i, w in enumerate(warnings) if "Alpha" in w or "emulator-5554" in w]
        beta = [i for i, w in enumerate(warnings) if "already has an external proxy (proxy.test:3128)" in w]
        self.assertTrue(alpha and beta, warnings)
        self.assertTrue(any("CA trust was not installed" in warnings[i] for i in alpha), warnings)
        # Emulators in serial order, each one's warnings together.
        self.assertLess(max(alpha), min(beta), warnings)

        # Someone changes the first emulator's proxy behind Tamberlow's back.
        state_file = os.path.join(self.tools, "adb-state.json")
        with open(state_file) as f:
            state = json.load(f)
        state["emulators"]["emulator-5554"]["http_proxy"] = "moved.test:1"
        with open(state_file, "w") as f:
            json.dump(state, f)
        warnings = run("restore-devices", "Restore")
        self.assertTrue(any(w.endswith("proxy changed externally; it was not restored.") for w in warnings),
                        warnings)

    def test_5_an_api_key_typed_once_is_stored_and_never_kept_in_the_page(self):
        self.open_pane("ai")
        has_key = "document.querySelector('[data-field=key-state]')?.dataset.hasKey"
        self.session.wait_for(f"{has_key} === 'false'", timeout=20)
        key = "sk-e2e-" + os.urandom(8).hex()
        self.fill("form[name=settings-ai] input[name=apiKey]", key)
        self.press("form[name=settings-ai] button[type=submit]")
        self.session.wait_for(f"{has_key} === 'true'", timeout=30)
        page = """return document.documentElement.outerHTML.includes(arguments[0]) ||
            [...document.querySelectorAll('input')].some((i) => i.value.includes(arguments[0]));"""
        self.assertFalse(self.js(page, key))
        account = "ai:" + self.invoke_ok("get_ai_settings")["provider"]["credentialId"]
        found = self.desktop("secret-tool", "lookup", "account", account)
        self.assertEqual(found.stdout, key, found.stderr)

        self.press("form[name=settings-ai] button[type=submit]")
        self.session.wait_for("document.querySelector('form[name=settings-ai] .settings-saved')", timeout=30)
        self.assertTrue(self.invoke_ok("get_ai_settings")["hasApiKey"])


if __name__ == "__main__":
    unittest.main()
