#!/usr/bin/env python3
"""The window's idle cost: the desktop application's automation build under Xvfb on a private
home, capture running on a free loopback port, no traffic, the window visible, the page's poller
running. CPU seconds of the application and its WebKit processes together over one minute, after
a warm-up.

bench/ui/idle.py --app build/release/apps/desktop/tamberlow-automation [--seconds 60] [--warm-up 10]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from run import cpu_seconds  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", default="build/release/apps/desktop/tamberlow-automation")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warm-up", type=float, default=10)
    args = parser.parse_args()

    display = harness.Display()
    root = tempfile.mkdtemp(prefix="tamberlow-idle-")
    session = None
    try:
        session = harness.Session(display, root, binary=os.path.abspath(args.app))
        session.wait_for("window.tamberlow && document.querySelector('.traffic-proxy-state')", timeout=30)
        port = harness.free_port()
        session.invoke("stop_capture")
        saved = session.invoke("save_settings", {"settings": {"proxy": {"listenPort": port}}})
        if "ok" not in saved:
            raise SystemExit(f"save_settings failed: {saved}")
        started = session.invoke("start_capture")
        if "ok" not in started:
            raise SystemExit(f"start_capture failed: {started}")
        session.wait_for("document.querySelector('.traffic-proxy-state').dataset.state === 'running' && "
                         "document.visibilityState === 'visible'", timeout=30)
        time.sleep(args.warm_up)
        pids = session.app_pids()
        before = {p: cpu_seconds(p) for p in pids}
        start = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - start
        after = {p: cpu_seconds(p) for p in session.app_pids()}
        spent = {p: after.get(p, before[p]) - before.get(p, 0.0) for p in set(before) | set(after)}
        app = pids[0]
        total = sum(spent.values())
        print(f"wall {wall:.1f} s, processes {len(spent)}: app {spent.get(app, 0.0):.2f} s, "
              f"WebKit {total - spent.get(app, 0.0):.2f} s, together {total:.2f} s "
              f"= {total * 60 / wall:.2f} s of CPU a minute")
    finally:
        if session:
            session.stop()
        display.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
