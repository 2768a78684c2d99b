import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import AppTestCase, Display, app_environment, children_of, kill_tree


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class DirectRunTest(unittest.TestCase):
    """The fixture started without a driver, as a user starts the program."""

    @classmethod
    def setUpClass(cls):
        if not harness.FIXTURE or shutil.which("Xvfb") is None:
            raise unittest.SkipTest("needs TAMBERLOW_E2E_APP and Xvfb")
        cls.display = Display(window_manager=True)

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tamberlow-e2e-")
        self.log = os.path.join(self.root, "run-events.log")
        self.app = None

    def tearDown(self):
        if self.app and self.app.poll() is None:
            kill_tree(self.app.pid)
            self.app.wait(timeout=120)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, args=(), env_extra=None):
        env = app_environment(self.display, self.root, env_extra)
        self.app = subprocess.Popen([harness.FIXTURE, *args], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        deadline = time.monotonic() + 120
        while "ready 0" not in read_lines(self.log):
            if time.monotonic() > deadline or self.app.poll() is not None:
                self.fail(f"the fixture did not get ready: {self.app.stderr.read1().decode()}")
            time.sleep(0.05)

    def window_id(self):
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tamberlow$"],
                             env=dict(os.environ, DISPLAY=self.display.name), capture_output=True,
                             timeout=60, text=True).stdout.split()
        self.assertTrue(out, "no window titled Tamberlow")
        return out[0]

    def x(self, *command):
        subprocess.run(command, env=dict(os.environ, DISPLAY=self.display.name), check=True,
                       timeout=60, capture_output=True)

    def finish(self):
        try:
            self.app.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the fixture did not exit")
        return self.app.returncode, read_lines(self.log)

    def test_every_way_out_is_one_exit_request(self):
        ways = {
            "SIGTERM": lambda: os.kill(self.app.pid, signal.SIGTERM),
            "SIGINT": lambda: os.kill(self.app.pid, signal.SIGINT),
            "close button": lambda: self.x("wmctrl", "-c", "Tamberlow"),
            "Ctrl+Q": lambda: (self.x("xdotool", "windowactivate", "--sync", self.window_id()),
                               self.x("xdotool", "key", "--clearmodifiers", "ctrl+q")),
        }
        for label, way in ways.items():
            with self.subTest(label):
                os.makedirs(self.root, exist_ok=True)
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.start()
                way()
                code, lines = self.finish()
                self.assertEqual(lines, ["setup", "ready 0", "exit-requested 0", "exit 0"])
                self.assertEqual(code, 0, self.app.stderr.read().decode()[-3000:])

    def test_without_a_display_the_build_fails_and_setup_never_runs(self):
        env = app_environment(self.display, self.root)
        env["DISPLAY"] = ":65000"
        done = subprocess.run([harness.FIXTURE], env=env, capture_output=True, timeout=120, text=True)
        self.assertEqual(done.returncode, 1)
        lines = [l for l in done.stderr.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("window_shell_fixture failed to start: "), lines[0])
        self.assertEqual(read_lines(self.log), [])

    def test_no_listening_port_even_with_the_inspector_variables_set(self):
        # The automation build keeps the variables for WebDriver, so it does listen: that case
        # shows the check sees an inspector port when there is one.
        for args, listens in ((["--without-automation"], False), ([], True)):
            with self.subTest(args=args):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.start(args, {
                    "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{harness.free_port()}",
                    "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{harness.free_port()}"})
                time.sleep(1.0)
                pids = [self.app.pid] + children_of(self.app.pid)
                self.assertGreater(len(pids), 1, "WebKit's processes were not found")
                self.assertEqual(bool(listening_sockets(pids)), listens)
                kill_tree(self.app.pid)
                self.app.wait(timeout=120)


def listening_sockets(pids):
    """The inodes of listening TCP sockets that `pids` hold open."""
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A":
                        listening.add(fields[9])
        except FileNotFoundError:
            pass
    held = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    held.add(target[8:-1])
        except OSError:
            continue
    return held & listening


class ExitCommandTest(AppTestCase):
    def test_exit_command_ends_with_its_code(self):
        log = os.path.join(self.root, "run-events.log")
        # The program goes at once: the call is made after the driver has its answer.
        self.session.execute(
            "setTimeout(() => window.tamberlow.invoke('plugin:process.exit', { code: 7 }), 200);")
        deadline = time.monotonic() + 20
        while "exit 7" not in read_lines(log) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(read_lines(log), ["setup", "ready 0", "exit-requested 7", "exit 7"])


if __name__ == "__main__":
    unittest.main()
