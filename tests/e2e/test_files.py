"""Files in the desktop window (its automation build): a save goes through WebKit's download
into the test's download folder, and a file input is read in the page without its path. The
product itself asks where to save with its dialog, accepted here as a user would."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Display, app_environment, close_window, kill_tree, open_window

DESKTOP = os.environ.get("TAMBERLOW_E2E_DESKTOP", "")
PRODUCT = os.environ.get("TAMBERLOW_E2E_PRODUCT", "")

SAVE = """const [name, data, bytes, done] = arguments;
const body = bytes ? new Blob([new Uint8Array(data)]) : data;
window.tamberlow.saveFile(name, body).then(done, (e) => done({ thrown: String(e) }));"""


class FilesTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not DESKTOP or not os.path.exists(DESKTOP) or shutil.which("Xvfb") is None \
                or shutil.which("WebKitWebDriver") is None:
            raise unittest.SkipTest("needs the desktop test build, Xvfb and WebKitWebDriver")
        cls.root = tempfile.mkdtemp(prefix="tamberlow-files-")
        cls.downloads = os.path.join(cls.root, "downloads")
        os.makedirs(cls.downloads)
        cls.display = Display()
        cls.session = open_window(cls.display, cls.root, binary=DESKTOP,
                                  env_extra={"XDG_DOWNLOAD_DIR": cls.downloads})

    @classmethod
    def tearDownClass(cls):
        close_window(cls)

    def save(self, name, data, bytes_=False):
        return self.session.execute_async(SAVE, name, data, bytes_, timeout=20)

    def saved(self, name):
        with open(os.path.join(self.downloads, name), "rb") as f:
            return f.read()

    def test_a_generated_file_lands_in_the_download_folder_with_its_bytes(self):
        text = "id,host\n1,example.test\nnon-ASCII: é ✓ 😀\n" * 200
        self.assertEqual(self.save("report.csv", text), {"status": "saved", "name": "report.csv"})
        self.assertEqual(self.saved("report.csv"), text.encode("utf-8"))

        every_byte = list(range(256)) * 3
        self.assertEqual(self.save("bytes.bin", every_byte, bytes_=True),
                         {"status": "saved", "name": "bytes.bin"})
        self.assertEqual(self.saved("bytes.bin"), bytes(every_byte))

        # A second save under the same name replaces the file; a name with a folder in it stays
        # one file inside the download folder.
        self.assertEqual(self.save("report.csv", "second"), {"status": "saved", "name": "report.csv"})
        self.assertEqual(self.saved("report.csv"), b"second")
        outcome = self.save("../escape.txt", "inside")
        self.assertEqual(outcome["status"], "saved", outcome)
        self.assertEqual(self.saved(outcome["name"]), b"inside")
        self.assertFalse(os.path.exists(os.path.join(self.root, "escape.txt")))

    def test_a_save_that_cannot_be_written_reports_the_failure(self):
        os.makedirs(os.path.join(self.downloads, "taken.txt"))
        outcome = self.save("taken.txt", "text")
        self.assertEqual(outcome["status"], "failed", outcome)
        self.assertTrue(outcome["message"], outcome)
        self.assertTrue(os.path.isdir(os.path.join(self.downloads, "taken.txt")))

    def test_a_download_of_anything_but_a_page_blob_is_cancelled(self):
        before = set(os.listdir(self.downloads))
        self.session.execute("""window.e2eBefore = true; const a = document.createElement('a');
            a.href = 'tamberlow://app/index.html'; a.download = 'page.html';
            document.body.append(a); a.click(); a.remove();""")
        # A save that follows it is written; by then the other has come and gone.
        self.assertEqual(self.save("after.txt", "after"), {"status": "saved", "name": "after.txt"})
        self.assertEqual(set(os.listdir(self.downloads)) - before, {"after.txt"})
        # The interface was neither replaced nor reloaded.
        self.assertTrue(self.session.execute("return window.e2eBefore === true"))

    def test_a_chosen_file_is_read_in_the_page_without_its_path(self):
        folder = tempfile.mkdtemp(prefix="chosen-", dir=self.root)
        path = os.path.join(folder, "capture.har")
        content = '{"log": {"entries": []}, "note": "é"}'
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        self.session.execute("""const input = document.createElement('input');
            input.type = 'file'; input.id = 'e2e-file';
            input.addEventListener('change', async () => {
              const file = input.files[0];
              input.dataset.read = JSON.stringify({ name: file.name, text: await file.text(),
                value: input.value, relative: file.webkitRelativePath });
            });
            document.body.append(input);""")
        element = self.session.find("#e2e-file")
        self.session.command("POST", f"/element/{element}/value", {"text": path})
        read = json.loads(self.session.wait_for(
            "document.querySelector('#e2e-file').dataset.read"))
        self.session.execute("document.querySelector('#e2e-file').remove()")
        self.assertEqual((read["name"], read["text"]), ("capture.har", content))
        self.assertNotIn(folder, json.dumps(read))
        self.assertNotIn(os.path.basename(folder), read["value"] + read["relative"])


class SaveDialogTest(unittest.TestCase):
    """The product has no WebDriver: the pointer clicks where the automation build's page shows the
    same controls, and the dialog, found by its title, gets the name by keyboard. There is no
    window manager: xdotool gives the dialog the input focus itself and types through XTEST."""

    def setUp(self):
        if not DESKTOP or not os.path.exists(DESKTOP) or not PRODUCT or not os.path.exists(PRODUCT) \
                or any(shutil.which(t) is None for t in ("Xvfb", "WebKitWebDriver", "xdotool")):
            self.skipTest("needs both desktop builds, Xvfb, WebKitWebDriver and xdotool")
        self.root = tempfile.mkdtemp(prefix="tamberlow-dialog-")
        self.display = Display()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.display.stop)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display.name),
                              capture_output=True, text=True, timeout=15).stdout.split()

    def window(self, title, size=None):
        """The newest visible window of that title (and size), or None."""
        found = [w for w in self.xdotool("search", "--onlyvisible", "--name", f"^{title}$")
                 if size is None or f"{size[0]}x{size[1]}" in " ".join(self.xdotool("getwindowgeometry", w))]
        return found[-1] if found else None

    def places(self):
        """Window size and the centres of the composer's section link and its export button."""
        root = os.path.join(self.root, "automation")
        os.makedirs(root)
        session = open_window(self.display, root, binary=DESKTOP)
        try:
            session.click("[data-section=composer]")
            session.wait_for("document.querySelector('button[name=export-workspace]')")
            return session.execute("""const at = (css) => {
                const r = document.querySelector(css).getBoundingClientRect();
                return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
                return { size: [window.innerWidth, window.innerHeight],
                         section: at('[data-section=composer]'),
                         button: at('button[name=export-workspace]') };""")
        finally:
            session.stop()

    def test_the_dialog_writes_the_file_under_the_name_typed(self):
        places = self.places()
        env = app_environment(self.display, os.path.join(self.root, "product"))
        app = subprocess.Popen([PRODUCT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            kill_tree(app.pid)
            app.wait(timeout=10)
        self.addCleanup(stop)
        # Until the page has loaded the clicks do nothing; once it has, the dialog opens (modal:
        # further clicks do not open a second one).
        dialog, deadline = None, time.monotonic() + 60
        while dialog is None:
            self.assertLess(time.monotonic(), deadline, "the save dialog did not open")
            window = self.window("Tamberlow", places["size"])
            if window:
                for x, y in (places["section"], places["button"]):
                    self.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
            time.sleep(0.5)
            dialog = self.window("Save File")
        target = os.path.join(self.root, "chosen", "workspace.json")
        os.makedirs(os.path.dirname(target))
        self.xdotool("windowfocus", "--sync", dialog)
        self.xdotool("key", "ctrl+a")
        self.xdotool("type", "--delay", "10", target)
        self.xdotool("key", "Return")
        deadline = time.monotonic() + 30
        while not (os.path.exists(target) and os.path.getsize(target)):
            self.assertLess(time.monotonic(), deadline, "nothing was written where the dialog was told")
            time.sleep(0.1)
        # The whole file: the download renames it into place when done.
        while True:
            try:
                with open(target, encoding="utf-8") as f:
                    workspace = json.load(f)
                break
            except ValueError:
                self.assertLess(time.monotonic(), deadline, "the saved file stayed partial")
                time.sleep(0.1)
        self.assertEqual((workspace["version"], workspace["requests"]), (1, []))


if __name__ == "__main__":
    unittest.main()
