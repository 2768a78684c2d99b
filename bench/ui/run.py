#!/usr/bin/env python3
"""Start-up and idle memory of the window: process start to the page's first contentful paint,
and the proportional set size of the shell process and of WebKit's processes once idle. Median
of N starts, with WebKit's DMABUF renderer on and off.

bench/ui/run.py [--app build/release/src/window_shell/window_shell_fixture] [--starts 10]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_start(display, app, extra_env):
    root = tempfile.mkdtemp(prefix="tamberlow-bench-")
    session = None
    try:
        session = harness.Session(display, root, binary=app, env_extra=extra_env)
        fcp = session.wait_for(
            "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
            " return e ? performance.timeOrigin + e.startTime : 0; })()", timeout=30)
        time.sleep(3)  # idle
        pids = session.app_pids()
        shell = pids[0]
        shell_pss = pss_kib(shell)
        webkit_pss = sum(pss_kib(p) for p in pids[1:])
        return fcp / 1000 - session.requested_at, shell_pss / 1024, webkit_pss / 1024
    finally:
        if session:
            session.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", default="build/release/src/window_shell/window_shell_fixture")
    parser.add_argument("--starts", type=int, default=10)
    args = parser.parse_args()
    app = os.path.abspath(args.app)
    display = harness.Display()
    try:
        print(f"load average {os.getloadavg()[0]:.1f}, {args.starts} starts each")
        print("renderer   start->FCP s   shell PSS MiB   WebKit PSS MiB   total MiB")
        for label, env in (("DMABUF on", {}), ("DMABUF off", {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"})):
            runs = [one_start(display, app, env) for _ in range(args.starts)]
            fcp = statistics.median(r[0] for r in runs)
            shell = statistics.median(r[1] for r in runs)
            webkit = statistics.median(r[2] for r in runs)
            print(f"{label:<10} {fcp:>12.3f} {shell:>15.1f} {webkit:>16.1f} {shell + webkit:>11.1f}")
    finally:
        display.stop()


if __name__ == "__main__":
    main()
