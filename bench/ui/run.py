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


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


# About 3,000 events a second for five seconds to a page that listens to them.
STREAM = """const done = arguments[0];
let received = 0;
window.tamberlow.listen('bench:stream', () => { received++; }).then((stop) =>
  window.tamberlow.invoke('burst', { event: 'bench:stream', threads: 1, perThread: 15000,
                                     pauseEvery: 30, pauseMicros: 10000 })
    .then((r) => setTimeout(() => stop().then(() => done({ received, ms: r.elapsedMs })), 200)));"""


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
        before = (cpu_seconds(shell), sum(cpu_seconds(p) for p in pids[1:]))
        stream = session.execute_async(STREAM, timeout=60)
        pids = session.app_pids()
        wall = stream["ms"] / 1000
        shell_cpu = (cpu_seconds(shell) - before[0]) / wall
        webkit_cpu = (sum(cpu_seconds(p) for p in pids[1:]) - before[1]) / wall
        return (fcp / 1000 - session.requested_at, shell_pss / 1024, webkit_pss / 1024,
                shell_cpu, webkit_cpu, stream["received"] / wall)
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
        print("renderer   start->FCP s   shell PSS MiB   WebKit PSS MiB   total MiB"
              "   shell cores   WebKit cores   events/s")
        for label, env in (("DMABUF on", {"WEBKIT_DISABLE_DMABUF_RENDERER": "0"}),
                           ("DMABUF off", {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"})):
            runs = [one_start(display, app, env) for _ in range(args.starts)]
            m = [statistics.median(r[i] for r in runs) for i in range(6)]
            print(f"{label:<10} {m[0]:>12.3f} {m[1]:>15.1f} {m[2]:>16.1f} {m[1] + m[2]:>11.1f}"
                  f" {m[3]:>13.2f} {m[4]:>14.2f} {m[5]:>10.0f}")
    finally:
        display.stop()


if __name__ == "__main__":
    main()
