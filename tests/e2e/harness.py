"""End-to-end harness: the real window under Xvfb, driven through WebKitWebDriver.

Every driver call has a time-out; the display, the driver and the application are stopped by
process id, never by name.
"""

import base64
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

FIXTURE = os.environ.get("TAMBERLOW_E2E_APP", "")
ARTIFACTS = os.environ.get("TAMBERLOW_E2E_ARTIFACTS", tempfile.gettempdir())
CALL_TIMEOUT = 20.0
SESSION_TIMEOUT = 45.0


class HarnessError(Exception):
    pass


def children_of(pid):
    """Every descendant of `pid`, read from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        except (OSError, ValueError):
            continue
        parents.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_tree(pid, grace=3.0):
    """Terminates `pid` and its descendants: TERM first, KILL after `grace` seconds."""
    pids = [pid] + children_of(pid)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for p in pids:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and any(alive(p) for p in pids):
            time.sleep(0.05)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


_claimed_ports = []


def free_port():
    """A loopback port nothing is bound to now, for a listener that takes a fixed port.

    It is drawn from below the kernel's ephemeral range (a port the kernel picked is one it also
    hands out as the local port of outgoing connections, which can take it before the bind), and
    claimed by a lock on a file of its own, held until the process ends, so that tests running
    side by side never draw one another's port; the C++ tests take the same locks.
    """
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    claims = os.path.join(tempfile.gettempdir(), "tamberlow-test-ports")
    os.makedirs(claims, exist_ok=True)
    lowest = 10000
    for _ in range(200 if ephemeral_low > lowest + 1000 else 0):
        port = random.randrange(lowest, ephemeral_low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        claim = os.open(os.path.join(claims, str(port)), os.O_CREAT | os.O_RDWR, 0o600)
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(claim)
            continue
        _claimed_ports.append(claim)
        return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """An Xvfb server on a free display number, optionally with openbox managing windows."""

    def __init__(self, window_manager=False):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.stop()
            raise HarnessError("Xvfb did not report a display")
        self.name = ":" + number.decode().strip()
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def stop(self):
        for p in (self.wm, self.xvfb):
            if p and p.poll() is None:
                kill_tree(p.pid)
                p.wait(timeout=5)


IDENTIFIER = "com.oxbrindle.tamberlow"
SEED_SETTINGS = os.environ.get("TAMBERLOW_E2E_SEED_SETTINGS", "")
# The listen port saved in each data root this process made, by the root's path.
_listen_ports = {}


def listen_port(env):
    """The listen port saved in the data root of an environment from `app_environment`, or None
    when nothing was saved there (a tool run outside ctest names no seeding program)."""
    return _listen_ports.get(os.path.join(env["XDG_DATA_HOME"], IDENTIFIER))


def app_environment(display, root, extra=None):
    """The environment of an application on a private home under `root`.

    A data root made here starts with the default settings on a free listen port: the window
    starts capture by itself as soon as it is up, and on the default port that would take the
    machine's own proxy port, or fail when something else holds it.
    """
    env = dict(os.environ)
    env.update({
        "DISPLAY": display.name,
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
        "NO_AT_BRIDGE": "1",
        "TAMBERLOW_FIXTURE_LOG": os.path.join(root, "run-events.log"),
    })
    for key in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    env.pop("WAYLAND_DISPLAY", None)
    data_root = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
    # ctest names the seeding program for every test; the screenshot and benchmark tools that
    # share this harness start the window on its default settings, as a user's first start does.
    if SEED_SETTINGS and data_root not in _listen_ports and not os.path.exists(data_root):
        port = free_port()
        subprocess.run([SEED_SETTINGS, data_root, str(port)], check=True, capture_output=True,
                       timeout=60)
        _listen_ports[data_root] = port
    if extra:
        env.update(extra)
    return env


class Session:
    """One WebKitWebDriver with one application session."""

    def __init__(self, display, root, binary=FIXTURE, env_extra=None):
        self.port = free_port()
        self.env = app_environment(display, root, env_extra)
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "driver.log"), "wb"))
        self.base = f"http://127.0.0.1:{self.port}"
        self.id = None
        deadline = time.monotonic() + 10
        while True:
            try:
                self._request("GET", "/status", timeout=1)
                break
            except (OSError, HarnessError):
                if time.monotonic() > deadline:
                    self.stop()
                    raise HarnessError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        # When the driver was asked to start the application (the start-up benchmark's zero).
        self.requested_at = time.time()
        try:
            value = self._request("POST", "/session", caps, timeout=SESSION_TIMEOUT)
        except Exception:
            self.stop()
            raise
        self.id = value["sessionId"]

    def _request(self, method, path, body=None, timeout=CALL_TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise HarnessError(f"{method} {path}: {payload.get('value', payload)}") from None
        return payload.get("value")

    def command(self, method, path, body=None, timeout=CALL_TIMEOUT):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args, timeout=CALL_TIMEOUT):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=CALL_TIMEOUT):
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)},
                            timeout + 5)

    def invoke(self, command, args=None, timeout=CALL_TIMEOUT):
        """Calls a command through the page's own IPC client; gives {"ok": value} or
        {"failure": kind, "code"/"text"/"message": ...}."""
        return self.execute_async(
            """const [name, args, done] = arguments;
            window.tamberlow.invoke(name, args).then(
              (value) => done({ ok: value === undefined ? null : value }),
              (e) => done({ failure: e.name, code: e.code, message: e.message, text: e.text }));""",
            command, args or {}, timeout=timeout)

    def wait_for(self, predicate, timeout=10.0):
        # A predicate may throw while the element it reads is still being mounted (a lazily
        # loaded editor, a list not drawn yet): that counts as not yet, and the last error is
        # reported if the time runs out.
        deadline = time.monotonic() + timeout
        error = None
        while True:
            try:
                value = self.execute(f"return ({predicate});")
            except HarnessError as e:
                if "javascript error" not in str(e):
                    raise
                value, error = None, e
            if value:
                return value
            if time.monotonic() > deadline:
                detail = f" (last error: {error})" if error else ""
                raise HarnessError(f"timed out waiting for {predicate}{detail}")
            time.sleep(0.05)

    def find(self, css):
        value = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        self.command("POST", f"/element/{self.find(css)}/click", {})

    def screenshot(self, path):
        png = self.command("GET", "/screenshot", timeout=10)
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def app_pids(self):
        return children_of(self.driver.pid)

    def stop(self):
        if self.id:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=5)
            except Exception:
                pass
            self.id = None
        if self.driver.poll() is None:
            kill_tree(self.driver.pid)
        try:
            self.driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


def open_window(display, root, **session_options):
    """A session on `display` whose interface has loaded; the display is stopped if it fails."""
    try:
        session = Session(display, root, **session_options)
        session.wait_for("window.tamberlow !== undefined && document.querySelector('.frame')")
        return session
    except Exception:
        display.stop()
        raise


def close_window(case):
    """Ends what `open_window` started for a test class, and its data root."""
    case.session.stop()
    case.display.stop()
    shutil.rmtree(case.root, ignore_errors=True)


class AppTestCase(unittest.TestCase):
    """One display, driver and application session per test class; a screenshot of the window
    goes into the artifacts folder when a case fails."""

    window_manager = False

    @classmethod
    def setUpClass(cls):
        if not FIXTURE or shutil.which("WebKitWebDriver") is None or shutil.which("Xvfb") is None:
            raise unittest.SkipTest("needs TAMBERLOW_E2E_APP, WebKitWebDriver and Xvfb")
        cls.root = tempfile.mkdtemp(prefix="tamberlow-e2e-")
        cls.display = Display(window_manager=cls.window_manager)
        cls.session = open_window(cls.display, cls.root)

    @classmethod
    def tearDownClass(cls):
        close_window(cls)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            try:
                os.makedirs(ARTIFACTS, exist_ok=True)
                self.session.screenshot(os.path.join(ARTIFACTS, self.id() + ".png"))
            except Exception:
                pass
        return outcome
