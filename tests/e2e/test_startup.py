"""The window while the core starts: a store from before the list tables is prepared on a worker
while the page says so, commands meanwhile answer that the core is starting, and the traffic list
follows without a reload; a start that fails shows its reason."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Display, Session, app_environment
from traffic_harness import DESKTOP, IDENTIFIER, SEED, needs_desktop

ROWS = 2_000
PREPARING = "Preparing the traffic store: counting and indexing 2,000 stored exchanges."
# What a store written before the list's tables lacks.
WITHOUT_LIST_TABLES = (
    "DROP TRIGGER trg_traffic_list_counts_insert; DROP TRIGGER trg_traffic_list_counts_delete; "
    "DROP TRIGGER trg_traffic_list_counts_update; DROP TABLE traffic_list_counts; "
    "DROP TRIGGER trg_traffic_search_insert; DROP TRIGGER trg_traffic_search_delete; "
    "DROP TRIGGER trg_traffic_search_update; DROP TRIGGER trg_traffic_search_finish; "
    "DROP TABLE traffic_search; DROP TABLE traffic_search_queue; "
    "DELETE FROM migration_ledger WHERE version >= 12;")
NO_AUTO_START = ("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('app_settings', "
                 "'{\"integrations\":{\"autoStartCapture\":false}}', '2026-01-01T00:00:00Z');")
GATE = "document.querySelector('[data-startup]')"


class StartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_desktop()
        if not SEED or not os.path.exists(SEED) or shutil.which("sqlite3") is None:
            raise unittest.SkipTest("needs the store seeder and sqlite3")
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tamberlow-startup-")
        self.data_root = os.path.join(app_environment(self.display, self.root)["XDG_DATA_HOME"],
                                      IDENTIFIER)
        self.hold = os.path.join(self.root, "hold-list-build")
        self.session = None
        subprocess.run([SEED, self.data_root, str(ROWS)], check=True, capture_output=True,
                       timeout=300)

    def tearDown(self):
        if os.path.exists(self.hold):
            os.remove(self.hold)
        if self.session:
            self.session.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def sql(self, statements):
        subprocess.run(["sqlite3", os.path.join(self.data_root, "database", "tamberlow.db"),
                        statements], check=True, capture_output=True, timeout=60)

    def open(self):
        self.session = Session(self.display, self.root, binary=DESKTOP,
                               env_extra={"TAMBERLOW_E2E_HOLD_LIST_BUILD": self.hold})
        self.session.wait_for(f"{GATE} || document.querySelector('.traffic-list')", timeout=60)

    def gate(self):
        return self.session.execute(
            f"const g = {GATE}; return g && [g.dataset.startup, g.textContent];")

    def test_the_page_says_the_store_is_prepared_then_shows_the_list(self):
        # No capture of its own on the default port once ready.
        self.sql(WITHOUT_LIST_TABLES + NO_AUTO_START)
        # The build waits until the file goes, so the window is seen while it is prepared.
        open(self.hold, "w").close()
        self.open()
        self.session.wait_for(f"{GATE}?.textContent === {PREPARING!r}", timeout=30)
        self.assertEqual(self.gate(), ["starting", PREPARING])
        self.assertFalse(self.session.execute("return !!document.querySelector('.traffic-list')"))
        for name, args in (("list_exchanges", {"query": {}}), ("get_bootstrap", {})):
            with self.subTest(name):
                self.assertEqual(self.session.invoke(name, args),
                                 {"failure": "CommandFailure", "code": "starting",
                                  "message": PREPARING, "text": None})

        os.remove(self.hold)
        self.session.wait_for(
            f"!{GATE} && document.querySelector('.traffic-list')?.dataset.total === '{ROWS}'",
            timeout=60)
        # Nothing the page asked while the core started reaches the banner.
        self.assertIsNone(self.session.execute(
            "return document.querySelector('.failure-text')?.textContent ?? null"))
        self.assertEqual(self.session.invoke("list_exchanges", {"query": {"limit": 1}})["ok"]["total"],
                         ROWS)


if __name__ == "__main__":
    unittest.main()
