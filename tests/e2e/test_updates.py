"""The update flow through the real window: a copy of the test build in a folder of its own
checks a local HTTPS update server (a test CA made here), shows the offered version and notes,
installs the signed archive with the progress bar running to its end, and after "Restart now"
the archive's executable is the one that runs."""

import base64
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

from harness import Display, HarnessError, Session, kill_tree

DESKTOP = os.environ.get("TAMBERLOW_E2E_DESKTOP", "")
SERVER = os.environ.get("TAMBERLOW_E2E_UPDATE_SERVER", "")


def run(*command, cwd=None):
    subprocess.run(command, check=True, timeout=60, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_tls(folder):
    """A test CA and a leaf for 127.0.0.1 signed by it; gives the CA, leaf and key paths."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    leaf, leaf_key = os.path.join(folder, "leaf.pem"), os.path.join(folder, "leaf.key")
    request = os.path.join(folder, "leaf.csr")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Update Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", leaf_key, "-out", request, "-subj", "/CN=update server")
    extensions = os.path.join(folder, "leaf.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
        "-CAcreateserial", "-out", leaf, "-days", "2", "-extfile", extensions)
    return ca, leaf, leaf_key


class UpdateFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [b for b in (DESKTOP, SERVER) if not b or not os.path.exists(b)]
        tools = ("Xvfb", "WebKitWebDriver", "minisign", "openssl")
        if missing or any(shutil.which(t) is None for t in tools):
            raise unittest.SkipTest("needs the test build, the update server, " + ", ".join(tools))
        cls.root = tempfile.mkdtemp(prefix="tamberlow-update-e2e-")
        cls.server = None
        cls.display = None
        cls.session = None
        try:
            cls.prepare()
            cls.display = Display()
            cls.session = Session(cls.display, cls.root, binary=cls.executable, env_extra={
                "TAMBERLOW_UPDATE_ENDPOINT": cls.endpoint,
                "TAMBERLOW_UPDATE_PUBLIC_KEY": cls.public_key,
                "TAMBERLOW_UPDATE_CA_FILE": cls.ca,
            })
            cls.session.wait_for("window.tamberlow !== undefined && document.querySelector('.frame')")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        served = os.path.join(cls.root, "served")
        app = os.path.join(cls.root, "app")
        os.makedirs(served)
        os.makedirs(app)
        cls.executable = os.path.join(app, "tamberlow")
        # A link, not a copy, where it can be: the test build is large, and the install renames a
        # new file over this name without touching the build's own.
        try:
            os.link(DESKTOP, cls.executable)
        except OSError:
            shutil.copy2(DESKTOP, cls.executable)
        cls.ca, leaf, leaf_key = make_tls(cls.root)

        # The new release: a program that says it ran, with the arguments it got.
        cls.marker = os.path.join(cls.root, "new-release-ran")
        script = f"#!/bin/sh\necho \"$@\" > {cls.marker}.part && exec mv {cls.marker}.part {cls.marker}\n"
        archive = os.path.join(served, "release.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            data = script.encode()
            info = tarfile.TarInfo("tamberlow")
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))

        key, public = os.path.join(cls.root, "release.key"), os.path.join(cls.root, "release.pub")
        run("minisign", "-G", "-W", "-p", public, "-s", key)
        signature = archive + ".minisig"
        run("minisign", "-S", "-s", key, "-m", archive, "-x", signature,
            "-t", "timestamp:1 version:0.6.1")
        with open(public, "rb") as f:
            cls.public_key = base64.b64encode(f.read()).decode()
        with open(signature, "rb") as f:
            signature_text = base64.b64encode(f.read()).decode()

        read, write = os.pipe()
        cls.server = subprocess.Popen(
            ["python3", SERVER, "--root", served, "--record", os.path.join(cls.root, "requests"),
             "--tls", leaf, leaf_key], stdout=write, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as out:
            port = out.readline().strip()
        if not port:
            raise RuntimeError("the update server did not start")
        base = f"https://127.0.0.1:{port}"
        cls.endpoint = f"{base}/files/latest.json"
        manifest = {
            "version": "0.6.1",
            "date": "2025-06-01T09:30:00Z",
            "notes": "Faster captures.",
            "archives": {"linux-x86_64": {"url": f"{base}/files/release.tar.gz",
                                          "signature": signature_text}},
        }
        with open(os.path.join(served, "latest.json"), "w") as f:
            json.dump(manifest, f)

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            cls.session.stop()
        if cls.display:
            cls.display.stop()
        if cls.server and cls.server.poll() is None:
            kill_tree(cls.server.pid)
            cls.server.wait(timeout=5)
        shutil.rmtree(cls.root, ignore_errors=True)

    def text(self, css):
        return self.session.execute(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def test_check_install_and_restart_into_the_new_release(self):
        s = self.session
        s.click("[data-section=about]")
        s.wait_for("document.querySelector('[data-screen=about] [data-field=version]')"
                   " && document.querySelector('[data-field=version]').textContent === '0.6.0'")
        s.click("[data-action=check]")
        s.wait_for("document.querySelector('[data-field=offered-version]')", timeout=60)
        self.assertEqual(self.text("[data-field=offered-version]"), "0.6.1")
        self.assertEqual(self.text("[data-field=notes]"), "Faster captures.")
        self.assertEqual(self.text("[data-field=date]"), "Released 2025-06-01 9:30:00.0 +00:00:00")

        s.click("[data-action=install]")
        s.wait_for("document.querySelector('[data-field=installed]')"
                   " || document.querySelector('[data-field=error]')", timeout=60)
        self.assertIsNone(self.text("[data-field=error]"))
        # At its end: a determinate bar full.
        s.wait_for("(() => { const p = document.querySelector('.update-progress');"
                   " return p && p.hasAttribute('value') && p.value === p.max; })()")
        with open(self.executable, "rb") as f:
            self.assertTrue(f.read(16).startswith(b"#!/bin/sh"))

        try:
            s.click("[data-action=restart]")
        except HarnessError:
            # The window may go away before the driver answers the click.
            pass
        deadline = time.monotonic() + 60
        while not os.path.exists(self.marker):
            self.assertLess(time.monotonic(), deadline, "the new release did not run")
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
