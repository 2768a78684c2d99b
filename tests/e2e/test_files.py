"""Files in the desktop window (its automation build): a save goes through WebKit's download
into the test's download folder, and a file input is read in the page without its path."""

import json
import os
import shutil
import tempfile
import time
import unittest

from harness import Display, close_window, open_window

DESKTOP = os.environ.get("TAMBERLOW_E2E_DESKTOP", "")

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


if __name__ == "__main__":
    unittest.main()
