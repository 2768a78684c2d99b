"""The composer in the real window, against a recording origin on loopback: placeholders from an
environment, every auth kind and a typed body as the origin receives them; a secret that reaches
the origin but never the page; the core's refusals; collections across a restart; a pasted cURL
command; HAR import and a captured session's HAR export; replay; the workspace carried to a
fresh data root. Secrets live in gnome-keyring on a private session bus."""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import HarnessError, Session, app_environment, kill_tree
from traffic_harness import DESKTOP, Origin, RecordingHandler, TrafficCase

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
SECRET = "keyring-only-7f3a9c"


def one(received, name):
    """The one value of header `name` the origin received, or None."""
    values = received.header(name)
    return values[0] if len(values) == 1 else None


def start_keyring(env):
    """A session bus with an unlocked gnome-keyring on the private home; gives the process (its
    standard input holds the bus open) and the bus address."""
    script = ('printf keyring-test-password | gnome-keyring-daemon --unlock --components=secrets '
              '--daemonize >/dev/null && echo "$DBUS_SESSION_BUS_ADDRESS" && exec cat')
    clean = {k: v for k, v in env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script], env=clean,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    address = proc.stdout.readline().decode().strip() if ready else ""
    if not address:
        stop_keyring(proc)
        raise HarnessError("the private keyring did not start")
    return proc, address


def stop_keyring(proc):
    try:
        proc.stdin.close()
        proc.wait(timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        kill_tree(proc.pid)
    proc.stdout.close()


class ComposerTest(TrafficCase):
    maxDiff = None

    @classmethod
    def session_env(cls):
        if shutil.which("dbus-run-session") is None or shutil.which("gnome-keyring-daemon") is None:
            raise unittest.SkipTest("needs dbus-run-session and gnome-keyring")
        cls.downloads = os.path.join(cls.root, "downloads")
        os.makedirs(cls.downloads, exist_ok=True)
        cls.keyring, address = start_keyring(app_environment(cls.display, cls.root))
        return {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_DOWNLOAD_DIR": cls.downloads}

    @classmethod
    def setUpClass(cls):
        try:
            super().setUpClass()
        except BaseException:
            if getattr(cls, "keyring", None):
                stop_keyring(cls.keyring)
            raise
        cls.recorder = Origin(handler=RecordingHandler)
        cls.host = f"127.0.0.1:{cls.recorder.port}"

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        super().tearDownClass()
        stop_keyring(cls.keyring)

    # Driving the screen.

    def goto(self):
        self.session.click("button[data-section=composer]")
        self.session.wait_for("document.querySelector('.composer-tree[data-saved]')", timeout=20)

    def type(self, css, text):
        self.type_into(css, text)
        self.session.wait_for(f"document.querySelector({css!r}).value === {text!r}")

    def pick(self, css, value):
        self.js("""const s = document.querySelector(arguments[0]);
            s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }));""",
                css, value)

    def part(self, tab):
        self.session.click(f".composer-editor button[data-tab={tab}]")

    def new_request(self, url):
        self.session.click("button[name=new-request]")
        self.type("input[name=url]", url)

    def send(self, reaches=True):
        """Sends the open tab; gives the response pane's state and the request the origin got."""
        before = len(self.recorder.requests())
        self.session.click("button[name=send]")
        if reaches:
            deadline = time.monotonic() + 40
            while len(self.recorder.requests()) == before and time.monotonic() < deadline:
                time.sleep(0.05)
        self.session.wait_for("['answered', 'failed'].includes(document.querySelector("
                              "'.composer-response').dataset.state)", timeout=40)
        state = self.js("""const r = document.querySelector('.composer-response');
            return { state: r.dataset.state, status: r.dataset.status ?? null, code: r.dataset.code ?? null,
                     message: r.querySelector('.composer-failure-message')?.textContent ?? null };""")
        if not reaches:
            self.assertEqual(len(self.recorder.requests()), before, "the origin was reached")
            return state, None
        self.assertEqual(state["state"], "answered", state)
        self.assertEqual(len(self.recorder.requests()), before + 1)
        return state, self.recorder.requests()[-1]

    def new_environment(self, name, variables):
        """Creates an environment through its editor; gives its id."""
        if self.js("return document.querySelector('[data-screen=composer]').dataset.view") != "environments":
            self.session.click("button[name=environments]")
        self.session.click("button[name=new-environment]")
        self.type("input[name=environment-name]", name)
        for n, (key, value, secret) in enumerate(variables, start=1):
            self.session.click("button[name=variable-add]")
            row = f".composer-variables tbody tr:nth-child({n})"
            self.type(f"{row} input[name=variable-key]", key)
            if secret:
                self.session.click(f"{row} input[name=variable-secret]")
            self.type(f"{row} input[name=variable-value]", value)
        self.session.click("form[name=environment] button[type=submit]")
        found = self.session.wait_for(
            f"[...document.querySelectorAll('button[name=pick-environment]')].find((b) => "
            f"b.firstChild.textContent === {name!r})?.dataset.environmentId", timeout=20)
        self.session.wait_for(
            f"[...document.querySelector('select[name=environment]').options].some((o) => o.value === {found!r})")
        self.session.click("button[name=environments]")
        return found

    def page_text(self):
        """Everything the page holds where a secret could show: its markup, every field's value
        and its local storage."""
        return self.js("""return document.documentElement.outerHTML
            + [...document.querySelectorAll('input, textarea, select')].map((e) => e.value).join('\\n')
            + JSON.stringify({ ...localStorage });""")

    def tree(self):
        return self.js("""const names = (list) => [...list.querySelectorAll('.composer-tree-name')].map((n) => n.textContent);
            return { loose: names(document.querySelector('.composer-tree-list[data-collection=""]')),
                     collections: [...document.querySelectorAll('.composer-tree-collection')].map((c) =>
                       [c.querySelector('.composer-tree-collection-name').textContent,
                        names(c.querySelector('.composer-tree-list'))]) };""")

    def saved_id(self, name):
        return self.session.wait_for(
            f"[...document.querySelectorAll('.composer-tree-item')].find((i) => "
            f"i.querySelector('.composer-tree-name')?.textContent === {name!r})?.dataset.requestId")

    def save_as(self, name, collection=""):
        self.session.click("button[name=save-request-as]")
        self.type("form[name=save-as] input[name=save-name]", name)
        self.pick("select[name=save-collection]", collection)
        self.session.click("form[name=save-as] button[type=submit]")
        return self.saved_id(name)

    def choose_file(self, css, path):
        self.js("document.querySelector(arguments[0]).hidden = false", css)
        element = self.session.find(css)
        self.session.command("POST", f"/element/{element}/value", {"text": path})

    # Cases.

    def test_a_request_reaches_the_origin_resolved_with_each_auth_and_a_typed_body(self):
        self.goto()
        env = self.new_environment("local", [("host", self.host, False), ("term", "hello world", False)])
        self.pick("select[name=environment]", env)
        self.new_request("http://{{host}}/echo")
        self.assertEqual(self.js("return [...document.querySelectorAll('.composer-var')].map((m) => m.dataset.var)"),
                         ["known"])
        self.part("query")
        self.session.click("button[name=query-add]")
        self.type("input[name=query-name]", "q")
        self.type("input[name=query-value]", "{{term}}")
        state, got = self.send()
        self.assertEqual(state["status"], "200")
        self.assertEqual(got.path, "/echo?q=hello+world")
        self.session.wait_for("document.querySelector('.composer-response .json-view')")

        self.part("auth")
        cases = [
            ("basic", [("auth-username", "ann"), ("auth-password", "p:w")], "authorization",
             "Basic " + base64.b64encode(b"ann:p:w").decode()),
            ("bearer", [("auth-token", "tok-1")], "authorization", "Bearer tok-1"),
            ("apiKey", [("auth-header", "X-Key"), ("auth-value", "k-1")], "x-key", "k-1"),
        ]
        for kind, fields, header, expected in cases:
            with self.subTest(kind=kind):
                self.pick("select[name=auth-kind]", kind)
                for name, value in fields:
                    self.type(f"input[name={name}]", value)
                _, got = self.send()
                self.assertEqual(one(got, header), expected)
                # The open tab is kept in local storage, its credential secret left out.
                stored = self.js("return localStorage.getItem('tamberlow.composer.tabs')")
                self.assertIn(self.host, stored)
                self.assertNotIn(fields[-1][1], stored)
        self.pick("select[name=auth-kind]", "absent")

        self.type("input[name=method]", "POST")
        self.part("body")
        self.type("input[name=body-type]", "application/json")
        self.type("textarea[name=body]", '{"a":1}')
        _, got = self.send()
        self.assertEqual((got.method, one(got, "content-type"), got.body.decode()),
                         ("POST", "application/json", '{"a":1}'))

    def test_the_core_refusals_are_shown_and_nothing_is_sent(self):
        self.goto()
        self.pick("select[name=environment]", "")
        for url, code, message in [
            ("http://{{nothere}}/x", "environment", "missing variable 'nothere'"),
            (f"ftp://{self.host}/x", "invalid_argument", "invalid URL: URL scheme must be http or https"),
        ]:
            with self.subTest(url=url):
                self.new_request(url)
                state, _ = self.send(reaches=False)
                self.assertEqual((state["state"], state["code"], state["message"]), ("failed", code, message))
        self.assertEqual(self.js("return document.querySelector('.composer-unknown')?.dataset.unknown ?? null"), None)
        self.new_request("http://{{nothere}}/again")
        self.assertEqual(self.js("return document.querySelector('.composer-unknown').dataset.unknown"), "nothere")

    def test_a_secret_reaches_the_origin_but_never_the_page(self):
        self.goto()
        env = self.new_environment("vault", [("token", SECRET, True), ("host", self.host, False)])
        self.session.click("button[name=environments]")
        self.session.click(f"button[data-environment-id='{env}']")
        self.session.wait_for("document.querySelector('tr[data-key=token] .composer-secret-state')"
                              "?.textContent === 'set'")
        self.assertNotIn(SECRET, self.page_text())
        self.session.click("button[name=environments]")
        self.pick("select[name=environment]", env)
        self.new_request("http://{{host}}/secret")
        self.part("headers")
        self.session.click("button[name=header-add]")
        self.type("input[name=header-name]", "X-Token")
        self.type("input[name=header-value]", "{{token}}")
        _, got = self.send()
        self.assertEqual(one(got, "x-token"), SECRET)
        self.assertNotIn(SECRET, self.page_text())

        self.session.click("button[name=export-workspace]")
        self.session.wait_for("document.querySelector('.composer-export-outcome')?.textContent"
                              ".startsWith('Saved')", timeout=20)
        with open(os.path.join(self.downloads, "tamberlow-workspace.json")) as f:
            text = f.read()
        self.assertNotIn(SECRET, text)
        vault = next(e for e in json.loads(text)["environments"] if e["name"] == "vault")
        self.assertIn({"key": "token", "value": None, "isSecret": True}, vault["variables"])

    def test_an_environment_is_renamed_refused_as_the_save_answers_and_deleted(self):
        self.goto()
        env = self.new_environment("scratch", [("base", f"http://{self.host}", False), ("pin", "4321", True)])
        self.session.click("button[name=environments]")
        self.session.click(f"button[data-environment-id='{env}']")
        self.type("input[name=environment-name]", "scratch 2")
        self.session.click("button[name=variable-add]")
        self.type(".composer-variables tbody tr:nth-child(3) input[name=variable-key]", "bad key")
        self.session.click("form[name=environment] button[type=submit]")
        self.session.wait_for("document.querySelector('form[name=environment] .form-error')?.textContent === "
                              "\"environment variable key 'bad key' must not contain whitespace, braces\"")
        # The refused save kept the edits; without the bad row it goes through.
        self.assertEqual(self.js("return document.querySelector('input[name=environment-name]').value"), "scratch 2")
        self.session.click(".composer-variables tbody tr:nth-child(3) button[name=variable-remove]")
        self.session.click("form[name=environment] button[type=submit]")
        self.session.wait_for(f"document.querySelector(\"button[data-environment-id='{env}']\")?.firstChild"
                              ".textContent === 'scratch 2'")
        self.session.wait_for("document.querySelector('tr[data-key=pin] .composer-secret-state')?.textContent === 'set'")

        # Ctrl+Enter sends from anywhere on the screen, here from the body field.
        self.session.click("button[name=environments]")
        self.pick("select[name=environment]", env)
        self.new_request("{{base}}/keys")
        self.part("body")
        before = len(self.recorder.requests())
        body = self.session.find("textarea[name=body]")
        self.session.command("POST", f"/element/{body}/value", {"text": "\uE009\uE007\uE000"})
        self.session.wait_for("document.querySelector('.composer-response').dataset.state === 'answered'", timeout=40)
        self.assertEqual([r.path for r in self.recorder.requests()[before:]], ["/keys"])

        self.session.click("button[name=environments]")
        self.session.click(f"button[data-environment-id='{env}']")
        self.session.click("button[name=delete-environment]")
        self.session.click("button[name=dialog-confirm]")
        self.session.wait_for(f"!document.querySelector(\"button[data-environment-id='{env}']\")")
        self.assertNotIn(env, [e["environment"]["id"] for e in self.invoke_ok("list_composer_environments")])
        self.assertEqual(self.js("return document.querySelector('select[name=environment]').value"), "")
        self.session.click("button[name=environments]")

    def test_collections_survive_a_restart(self):
        self.goto()
        for name in ("Alpha", "Beta"):
            self.session.click("button[name=new-collection]")
            self.type("form[name=new-collection] input[name=collection-name]", name)
            self.session.click("form[name=new-collection] button[type=submit]")
            # The tree lists the new collection a moment before its form closes; a click on New
            # collection in between would leave the next name in the closing form.
            self.session.wait_for(f"[...document.querySelectorAll('.composer-tree-collection-name')]"
                                  f".some((n) => n.textContent === {name!r})"
                                  " && !document.querySelector('form[name=new-collection]')")
        ids = {c: self.js(f"""return [...document.querySelectorAll('.composer-tree-collection')].find((c) =>
            c.querySelector('.composer-tree-collection-name').textContent === {c!r}).dataset.collectionId""")
               for c in ("Alpha", "Beta")}
        for name, collection in [("one", "Alpha"), ("two", "Alpha"), ("three", ""), ("four", "")]:
            self.new_request(f"http://{self.host}/{name}")
            self.save_as(name, ids.get(collection, ""))

        self.session.click(f"[data-request-id='{self.saved_id('four')}'] button[name=delete-saved]")
        self.session.click("button[name=dialog-confirm]")
        self.session.wait_for("![...document.querySelectorAll('.composer-tree-name')].some((n) => n.textContent === 'four')")

        self.session.click(f"[data-collection-id='{ids['Alpha']}'] button[name=rename-collection]")
        self.type("form[name=rename-collection] input[name=collection-name]", "Alpha 2")
        self.session.click("form[name=rename-collection] button[type=submit]")
        self.session.wait_for("[...document.querySelectorAll('.composer-tree-collection-name')]"
                              ".some((n) => n.textContent === 'Alpha 2')")

        self.session.click(f"[data-request-id='{self.saved_id('three')}'] button[name=edit-saved]")
        self.pick("form[name=edit-request] select[name=request-collection]", ids["Beta"])
        self.session.click("form[name=edit-request] button[type=submit]")
        self.session.wait_for(f"document.querySelector(\"[data-collection-id='{ids['Beta']}'] .composer-tree-name\")"
                              "?.textContent === 'three'")

        # Alt+↑ moves "two" above "one"; dragging Beta's title onto Alpha's puts Beta first.
        self.js("""document.querySelector(`[data-request-id='${arguments[0]}'] .composer-tree-open`)
            .dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', altKey: true, bubbles: true }));""",
                self.saved_id("two"))
        self.session.wait_for(f"[...document.querySelectorAll(\"[data-collection-id='{ids['Alpha']}'] "
                              ".composer-tree-name\")].map((n) => n.textContent).join() === 'two,one'")
        self.js("""const title = (id) => document.querySelector(`[data-collection-id='${id}'] .composer-tree-title`);
            const data = new DataTransfer();
            title(arguments[0]).dispatchEvent(new DragEvent('dragstart', { dataTransfer: data, bubbles: true }));
            title(arguments[1]).dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
            title(arguments[1]).dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));""",
                ids["Beta"], ids["Alpha"])
        ours = lambda tree: [c for c in tree["collections"] if c[0] in ("Alpha 2", "Beta")]  # noqa: E731
        expected = [["Beta", ["three"]], ["Alpha 2", ["two", "one"]]]
        deadline = time.monotonic() + 10
        while ours(self.tree()) != expected and time.monotonic() < deadline:
            time.sleep(0.1)
        before = self.tree()
        self.assertEqual(ours(before), expected)
        self.assertNotIn("four", before["loose"])

        # The open tabs come back too, once WebKit has written them to disk.
        tabs = "return [...document.querySelectorAll('.composer-tab-title')].map((t) => t.textContent)"
        open_tabs = self.js(tabs)
        self.assertIn("two", open_tabs)
        self.wait_stored("tamberlow.composer.tabs", self.js("return localStorage.getItem('tamberlow.composer.tabs')"))

        self.restart()
        self.goto()
        self.assertEqual(self.tree(), before)
        self.assertEqual(self.js(tabs), open_tabs)

    def test_a_pasted_curl_command_opens_as_the_same_request(self):
        self.goto()
        self.session.click("button[name=paste-curl]")
        self.type("textarea[name=curl-command]", "wget http://x/")
        self.session.click("form[name=curl] button[type=submit]")
        self.session.wait_for("document.querySelector('form[name=curl] .form-error')?.textContent === "
                              "\"invalid request: cURL command must start with 'curl'\"")
        command = (f"curl -X POST 'http://{self.host}/api?x=1' -H 'X-A: 1' "
                   "-H 'Content-Type: application/json' --data-raw '{\"a\": \"b c\"}' -u 'ann:pw'")
        self.type("textarea[name=curl-command]", command)
        self.session.click("form[name=curl] button[type=submit]")
        self.session.wait_for("!document.querySelector('form[name=curl]')")
        self.assertEqual(self.js("return [document.querySelector('input[name=method]').value, "
                                 "document.querySelector('input[name=url]').value]"),
                         ["POST", f"http://{self.host}/api?x=1"])
        self.part("auth")
        self.assertEqual(self.js("return [document.querySelector('select[name=auth-kind]').value, "
                                 "document.querySelector('input[name=auth-username]').value, "
                                 "document.querySelector('input[name=auth-password]').value]"),
                         ["basic", "ann", "pw"])
        _, got = self.send()
        self.assertEqual((got.method, got.path, one(got, "x-a"), one(got, "content-type"),
                          one(got, "authorization"), got.body.decode()),
                         ("POST", "/api?x=1", "1", "application/json",
                          "Basic " + base64.b64encode(b"ann:pw").decode(), '{"a": "b c"}'))

    def test_a_browser_har_imports_as_a_session(self):
        self.goto()
        # A sparse file: the page refuses it on its size, before reading a byte.
        big = os.path.join(self.root, "too-big.har")
        with open(big, "wb") as f:
            f.truncate(256 * 1024 * 1024 + 1)
        self.choose_file(".composer input[name=import-har-file]", big)
        self.session.wait_for("document.querySelector('.composer .composer-import-har')?.dataset.state === 'refused'")
        self.assertIn("at most 256 MiB", self.js("return document.querySelector('.composer .composer-import-har').textContent"))

        self.choose_file(".composer input[name=import-har-file]", os.path.abspath(os.path.join(FIXTURES, "har", "chromium.har")))
        self.session.wait_for("document.querySelector('.composer .composer-import-har')?.dataset.state === 'done'",
                              timeout=60)
        shown = self.js("""const r = document.querySelector('.composer .composer-import-har');
            return [r.dataset.imported, r.dataset.session, r.querySelector('.composer-session-name').textContent,
                    r.textContent.includes('No warnings.')];""")
        self.assertEqual(shown[0], "7")
        self.assertTrue(shown[2].startswith("HAR import "), shown)
        self.assertTrue(shown[3])
        self.session.click(".composer button[name=show-imported-session]")
        self.session.wait_for(f"document.querySelector('select[name=session]')?.value === {shown[1]!r}")
        self.session.wait_for("document.querySelector('.traffic-list')?.dataset.total === '7'", timeout=20)
        self.assertIn(shown[2], self.js("return [...document.querySelector('select[name=session]').options]"
                                        ".map((o) => o.textContent)"))

        # The same file dropped on the traffic screen is a second import, into a session of its own.
        with open(os.path.join(FIXTURES, "har", "chromium.har")) as f:
            text = f.read()
        self.js("""const data = new DataTransfer();
            data.items.add(new File([arguments[0]], 'dropped.har', { type: 'application/json' }));
            const screen = document.querySelector('[data-screen=traffic]');
            for (const type of ['dragover', 'drop'])
              screen.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));""", text)
        dropped = self.session.wait_for(
            "(() => { const r = document.querySelector('.traffic-session-import .composer-import-har');"
            " return r?.dataset.state === 'done' && r.textContent.startsWith('dropped.har')"
            " && [r.dataset.imported, r.dataset.session]; })()", timeout=60)
        self.assertEqual(dropped[0], "7")
        self.assertNotEqual(dropped[1], shown[1])

    def test_a_captured_session_exports_as_har_and_an_exchange_replays(self):
        self.session.click("button[data-section=traffic]")
        proxy = self.start_capture()
        for path in ("/cap/1", "/cap/2"):
            out = subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://{proxy}", "-o", "/dev/null",
                                  "-w", "%{http_code}", f"http://{self.host}{path}"],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(out.stdout, "200", out.stderr)
        session = next(s for s in self.invoke_ok("list_sessions") if s["endedAt"] is None)
        self.clear_filters()
        self.choose("session", session["id"])
        self.session.wait_for("document.querySelectorAll('.traffic-row[data-id]').length >= 2 && "
                              "document.querySelector('.traffic-list').dataset.total === '2'", timeout=30)
        # The export reads what is stored: both exchanges final first.
        deadline = time.monotonic() + 30
        while sum(r["state"] == "completed" for r in self.query({"sessionId": session["id"]})["rows"]) < 2:
            self.assertLess(time.monotonic(), deadline, "the exchanges did not complete")
            time.sleep(0.1)

        self.session.click("button[name=session-menu]")
        self.session.click("button[name=export-session-har]")
        outcome = self.session.wait_for("document.querySelector('.traffic-session-menu-outcome')?.dataset.outcome"
                                        "?.startsWith('Saved') && document.querySelector("
                                        "'.traffic-session-menu-outcome').dataset.outcome", timeout=30)
        with open(os.path.join(self.downloads, outcome[len("Saved "):-1])) as f:
            har = json.load(f)
        self.assertEqual(har["log"]["version"], "1.2")
        self.assertEqual(sorted(e["request"]["url"] for e in har["log"]["entries"]),
                         [f"http://{self.host}/cap/1", f"http://{self.host}/cap/2"])

        row = next(r for r in self.query({"sessionId": session["id"]})["rows"] if r["path"] == "/cap/1")
        self.session.click(f".traffic-row[data-id='{row['id']}'] .traffic-cell-method")
        self.session.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === '{row['id']}' && "
                              "document.querySelector('.traffic-detail').dataset.loaded === 'true'", timeout=20)
        self.session.click("button[name=replay]")
        self.session.wait_for(f"document.querySelector('input[name=url]')?.value === 'http://{self.host}/cap/1'",
                              timeout=20)
        self.pick("select[name=environment]", "")
        _, got = self.send()
        self.assertEqual((got.method, got.path), ("GET", "/cap/1"))
        self.session.click("button[data-section=traffic]")
        self.stop_capture()

    def test_the_workspace_moves_to_a_fresh_data_root(self):
        collection = {"id": "0190a5b4-0000-7000-8000-0000000000c1", "name": "ws carried", "description": None,
                      "sortOrder": 3, "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
        self.invoke_ok("save_composer_collection", {"collection": collection})
        request = {"id": "0190a5b4-0000-7000-8000-0000000000d1", "collectionId": collection["id"],
                   "name": "ws request", "sortOrder": 0, "createdAt": "2026-01-01T00:00:00Z",
                   "updatedAt": "2026-01-01T00:00:00Z",
                   "request": {"method": "GET", "url": "http://{{h}}/x", "headers": [], "query": [],
                               "body": None, "bodyType": None,
                               "auth": {"type": "basic", "username": "ann", "password": "pw-carried"}}}
        self.invoke_ok("save_saved_request", {"request": request})
        self.invoke_ok("save_composer_environment", {"environment": {"name": "ws env", "variables": [
            {"key": "h", "value": "127.0.0.1", "isSecret": False},
            {"key": "s", "value": "ws-secret", "isSecret": True}]}})
        self.goto()
        self.session.click("button[name=export-workspace]")
        self.session.wait_for("document.querySelector('.composer-export-outcome')?.textContent"
                              ".startsWith('Saved')", timeout=20)
        exported = os.path.join(self.downloads, "tamberlow-workspace.json")
        self.session.wait_for("document.querySelector('.composer-export-outcome').textContent === "
                              "'Saved tamberlow-workspace.json.'")

        fresh = tempfile.mkdtemp(prefix="tamberlow-composer-fresh-", dir=self.root)
        other = Session(self.display, fresh, binary=DESKTOP, env_extra=self.env_extra)
        try:
            other.wait_for("window.tamberlow && document.querySelector('.frame')", timeout=30)
            other.click("button[data-section=composer]")
            other.wait_for("document.querySelector('.composer-tree[data-saved]')", timeout=20)
            other.execute("document.querySelector('input[name=import-workspace-file]').hidden = false")
            element = other.find("input[name=import-workspace-file]")
            # A file that is no workspace is refused with the core's message, and nothing comes in.
            broken = os.path.join(fresh, "not-a-workspace.json")
            with open(broken, "w") as f:
                f.write('{"version": 1}')
            other.command("POST", f"/element/{element}/value", {"text": broken})
            other.wait_for("document.querySelector('.composer-import-workspace')?.dataset.state === 'failed'", timeout=30)
            shown = other.execute("const p = document.querySelector('.composer-import-workspace').cloneNode(true);"
                                  " p.querySelector('button')?.remove(); return p.textContent.trim();")
            self.assertEqual(shown, "not-a-workspace.json was not imported: invalid JSON: missing field `exportedAt` "
                                    "at line 1 column 14 (import)")
            other.command("POST", f"/element/{element}/value", {"text": exported})
            other.wait_for("document.querySelector('.composer-import-workspace')?.dataset.state === 'done'", timeout=30)
            other.wait_for("[...document.querySelectorAll('.composer-tree-name')].some((n) => n.textContent === 'ws request')")

            def ok(command):
                got = other.invoke(command)
                self.assertIn("ok", got, got)
                return got["ok"]
            collections = {c["name"]: c for c in ok("list_composer_collections")}
            self.assertIn("ws carried", collections)
            saved = next(r for r in ok("list_saved_requests") if r["name"] == "ws request")
            self.assertEqual(saved["collectionId"], collections["ws carried"]["id"])
            self.assertEqual(saved["request"]["auth"], {"type": "basic", "username": "ann", "password": ""})
            env = next(e for e in ok("list_composer_environments") if e["environment"]["name"] == "ws env")
            self.assertEqual(sorted((v["key"], v["value"], v["isSecret"], v["hasValue"]) for v in env["variables"]),
                             [("h", "127.0.0.1", False, True), ("s", None, True, False)])
        finally:
            other.stop()


if __name__ == "__main__":
    unittest.main()
