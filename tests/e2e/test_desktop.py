"""The desktop application itself: its setup through the real window with a private home, and
how the product ends (a signal after start-up, a failing setup)."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Display, Session, app_environment, kill_tree

DESKTOP = os.environ.get("TAMBERLOW_E2E_DESKTOP", "")
PRODUCT = os.environ.get("TAMBERLOW_E2E_PRODUCT", "")
IDENTIFIER = "com.oxbrindle.tamberlow"
FOLDERS = ["", "database", "traffic", "traffic/bodies", "traffic/websocket", "certificates",
           "exports", "scripts", "rules", "logs", "backups"]
EXIT_RECORDS = ["restored system proxy before exiting", "during exit"]


def log_text(data_root):
    logs = os.path.join(data_root, "logs")
    if not os.path.isdir(logs):
        return ""
    text = ""
    for name in sorted(os.listdir(logs)):
        with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def wait_for_log(data_root, text, timeout=60.0):
    deadline = time.monotonic() + timeout
    while text not in log_text(data_root):
        if time.monotonic() > deadline:
            raise AssertionError(f"no {text!r} in the log:\n{log_text(data_root)}")
        time.sleep(0.1)


def needs(*binaries):
    missing = [b for b in binaries if not b or not os.path.exists(b)]
    if missing or shutil.which("Xvfb") is None:
        raise unittest.SkipTest("needs the desktop binaries and Xvfb")


class DesktopWindowTest(unittest.TestCase):
    """A first start of the test build, driven through WebDriver."""

    @classmethod
    def setUpClass(cls):
        needs(DESKTOP)
        if shutil.which("WebKitWebDriver") is None:
            raise unittest.SkipTest("needs WebKitWebDriver")
        cls.root = tempfile.mkdtemp(prefix="tamberlow-desktop-")
        cls.display = Display()
        try:
            cls.session = Session(cls.display, cls.root, binary=DESKTOP)
            cls.session.wait_for("window.tamberlow !== undefined")
        except Exception:
            cls.display.stop()
            raise
        cls.data_root = os.path.join(cls.session.env["XDG_DATA_HOME"], IDENTIFIER)

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        cls.display.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_first_start_makes_the_private_layout_and_logs_the_sequence(self):
        wait_for_log(self.data_root, "automatic retention cleanup completed")
        for folder in FOLDERS:
            mode = stat.S_IMODE(os.stat(os.path.join(self.data_root, folder)).st_mode)
            self.assertEqual(mode, 0o700, folder)
        self.assertTrue(os.path.exists(
            os.path.join(self.data_root, "certificates", "tamberlow-ca.crt.pem")))
        lines = [line for line in log_text(self.data_root).splitlines()
                 if " tamberlow_desktop_lib: " in line]
        messages = [line.split(" tamberlow_desktop_lib: ", 1)[1] for line in lines]
        self.assertEqual(messages[0],
                         f"starting Tamberlow version=0.6.0 data_directory={self.data_root}")
        self.assertTrue(messages[1].startswith("local certificate authority ready ca_fingerprint="))
        self.assertEqual(messages[2:5], [
            "no stale system proxy configuration detected",
            "system proxy status supported=true active_service=org.gnome.system.proxy "
            "owned=false external_change=false current_http=Off",
            "application state initialized"])
        # An IPC name nobody registered is answered by the shell.
        answer = self.session.invoke("no_such_command")
        self.assertEqual(answer.get("text") or answer.get("message"),
                         "Command no_such_command not found")


class DesktopProcessTest(unittest.TestCase):
    """The product without WebDriver on a display of its own."""

    @classmethod
    def setUpClass(cls):
        needs(PRODUCT)
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tamberlow-product-")
        self.env = app_environment(self.display, self.root)
        self.data_root = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        return subprocess.Popen([PRODUCT], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def test_two_exit_requests_right_after_start_up_end_with_code_zero(self):
        app = self.start()
        try:
            wait_for_log(self.data_root, "application state initialized")
            app.send_signal(signal.SIGINT)
            app.send_signal(signal.SIGTERM)
            _, err = app.communicate(timeout=30)
        finally:
            if app.poll() is None:
                kill_tree(app.pid)
                app.wait(timeout=5)
        self.assertEqual(app.returncode, 0, err.decode(errors="replace"))
        text = log_text(self.data_root)
        for record in EXIT_RECORDS:
            self.assertNotIn(record, text)

    def test_a_failing_setup_reports_its_error_and_aborts(self):
        # The data root's place is taken by a file (in place of the one the harness made): the
        # folders cannot be made.
        shutil.rmtree(self.data_root)
        with open(self.data_root, "w"):
            pass
        app = self.start()
        try:
            _, err = app.communicate(timeout=30)
        finally:
            if app.poll() is None:
                kill_tree(app.pid)
                app.wait(timeout=5)
        self.assertEqual(app.returncode, -signal.SIGABRT)
        self.assertIn("Failed to setup app: error encountered during setup hook: ",
                      err.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
