#!/usr/bin/env python3
"""The traffic screen under load, in the desktop application's automation build (Release):

- frames: frame intervals recorded by the page with requestAnimationFrame while wrk drives about
  RATE exchanges a second through the proxy to a local nginx for SECONDS, once following live
  rows at the top and once while the list scrolls; then whether every saved exchange is listed.
  While following, the time from each save (the store's callback after its commit, traced by the
  application) to its state's arrival in the page and to its row drawn, broken down along the way
  (forwarder, outbox, shell, page call); and from each exchange's end (its start plus its
  duration, as stored) to its final state's arrival and row drawn.
- memory: WebKit's web process (PSS) after the first page and after a store of ROWS exchanges was
  scrolled from top to bottom in viewport jumps, and the summaries the page held.
- start: process start to the first row drawn (median of N starts), empty and with ROWS, and the
  time of one page query at that size.
- filters: over a store of ROWS exchanges, the time from a filter change, or from the Enter that
  applies a typed search, to the frame that shows the new first page (its first row and total),
  median of N changes each, beside the store's own time for that page.

bench/ui/traffic.py --app build/release/apps/desktop/tamberlow-automation \
    --seed build/release/tests/e2e/e2e_seed_store [--only frames,memory,start,filters]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from run import pss_kib  # noqa: E402

IDENTIFIER = "com.oxbrindle.tamberlow"
ABSOLUTE = os.path.join(HERE, "..", "compare", "absolute.lua")

RECORD = """window.benchFrames = []; let last = 0;
const tick = (t) => { if (last) window.benchFrames.push(t - last); last = t;
  if (window.benchFrames.length < 100000) requestAnimationFrame(tick); };
requestAnimationFrame(tick);"""

# When each exchange's final state (its duration known) reached the page, and when its row was
# first drawn in that state: the wall-clock time of the list's DOM update, made in the animation
# frame that paints it.
DRAWN = """window.benchDrawn = new Map(); window.benchArrived = new Map(); window.benchFirst = new Map();
window.benchFirstDrawn = new Map();
const now = () => performance.timeOrigin + performance.now();
window.tamberlow.listen('traffic://exchange', (p) => {
  if (!p) return;
  if (!window.benchFirst.has(p.id)) window.benchFirst.set(p.id, now());
  if (p.durationMs !== null && !window.benchArrived.has(p.id)) window.benchArrived.set(p.id, now());
}).then((stop) => { window.benchUnlisten = stop; });
const scroller = document.querySelector('.traffic-list-scroller');
window.benchObserver = new MutationObserver(() => {
  const t = now();
  for (const row of scroller.querySelectorAll('.traffic-row[data-id]')) {
    const id = row.dataset.id;
    if (!window.benchFirstDrawn.has(id)) window.benchFirstDrawn.set(id, t);
    if (!window.benchDrawn.has(id) && row.querySelector('.traffic-cell-duration').textContent !== '')
      window.benchDrawn.set(id, t);
  }
});
window.benchObserver.observe(scroller, { subtree: true, childList: true, characterData: true, attributes: true,
                                          attributeFilter: ['data-id'] });"""

# Per stored exchange, as the page saw it (wall-clock milliseconds, null when it did not): its id,
# its start, its end (start plus duration, as stored), the arrival of its first state and of its
# final state, and its row first drawn and first drawn in the final state.
LATENCIES = """const done = arguments[0];
window.benchObserver.disconnect();
window.benchUnlisten?.();
const drawn = window.benchDrawn, arrived = window.benchArrived, first = window.benchFirst;
const firstDrawn = window.benchFirstDrawn;
const out = [];
const page = (offset) => window.tamberlow.invoke('list_exchanges', { query: { limit: 1000, offset } }).then((p) => {
  for (const row of p.rows) {
    const start = Date.parse(row.startedAt);
    out.push([row.id, start, row.durationMs === null ? null : start + row.durationMs, first.get(row.id) ?? null,
                   arrived.get(row.id) ?? null, firstDrawn.get(row.id) ?? null, drawn.get(row.id) ?? null]);
  }
  return p.rows.length === 1000 ? page(offset + 1000) : out;
});
page(0).then(done, (e) => done(String(e)));"""

# The application's marks of each saved exchange's way (common::live_trace), in order: the store's
# callback after the commit, the forwarder's receive, its row loaded, queued in the outbox, handed to
# the shell, the shell's script call started and ended.
TRACE_STAGES = ("saved", "received", "loaded", "queued", "handed", "sent", "handled")


def read_trace(path):
    """{stage: {id: [unix ms of each event of that id, in order]}}"""
    marks = {stage: {} for stage in TRACE_STAGES}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] in marks:
                    marks[parts[0]].setdefault(parts[1], []).append(int(parts[2]) / 1000)
    except FileNotFoundError:
        pass
    return marks


def summarise(values):
    if not values:
        return None
    return [round(statistics.median(values), 1), round(percentile(values, 95), 1),
            round(percentile(values, 99), 1), round(max(values), 1)]


def live_latencies(rows, marks):
    """Milliseconds along the way of every saved state of every exchange (its pending row's and its
    final row's), [p50, p95, p99, longest] each with the number measured: the application's steps
    for every save, and to the page's arrival and row drawn where the page saw them (a row is drawn
    only while it is in view). Beside them the older measure, from the exchange's end."""
    steps = {}

    def add(name, value):
        steps.setdefault(name, []).append(value)

    for id, start, end, first_arrived, arrived, first_drawn, drawn in rows:
        if first_arrived is not None:
            add("start_to_first_arrival", first_arrived - start)
        if end is not None and drawn is not None:
            add("end_to_drawn", drawn - end)
        if end is not None and arrived is not None:
            add("end_to_arrival", arrived - end)
        if arrived is not None and drawn is not None:
            add("arrival_to_drawn", drawn - arrived)
        saved = marks["saved"].get(id)
        if not saved:
            continue
        if end is not None:
            add("end_to_saved", saved[-1] - end)
        chain = [saved] + [marks[stage].get(id) or [] for stage in TRACE_STAGES[1:]]
        for k in range(len(saved)):
            for i in range(1, len(TRACE_STAGES)):
                if len(chain[i]) == len(saved):
                    # The page's listener runs inside the script call, between "sent" and "handled".
                    before = i - 2 if TRACE_STAGES[i] == "handled" else i - 1
                    add(f"{TRACE_STAGES[before]}_to_{TRACE_STAGES[i]}", chain[i][k] - chain[before][k])
        sent = marks["sent"].get(id) or []
        states = [(saved[0], first_arrived, first_drawn, 0)]
        if len(saved) > 1:
            states.append((saved[-1], arrived, drawn, len(saved) - 1))
        for at, page_arrived, page_drawn, k in states:
            if page_arrived is not None:
                add("saved_to_arrival", page_arrived - at)
                if len(sent) == len(saved):
                    add("sent_to_arrival", page_arrived - sent[k])
            if page_drawn is not None:
                add("saved_to_drawn", page_drawn - at)
    return {name: summarise(values) for name, values in steps.items()} | {
        f"{name}_n": len(values) for name, values in steps.items()}


# Scrolls the list down and up by a few rows every frame, like a hand on the wheel.
SCROLL = """const s = document.querySelector('.traffic-list-scroller'); let dir = 1;
window.benchScroll = setInterval(() => {
  if (s.scrollTop + s.clientHeight >= s.scrollHeight - 1) dir = -1; else if (s.scrollTop <= 0) dir = 1;
  s.scrollTop += dir * 72; }, 16);"""


def web_process(session):
    # The sandbox's wrapper names the web process on its command line too: go by the executable.
    for pid in session.app_pids():
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "WebKitWebProcess":
                return pid
        except OSError:
            pass
    return None


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


class Nginx:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="tamberlow-bench-nginx-")
        # nginx's workers drop to an unprivileged user when started as root: let them read it.
        os.chmod(self.work, 0o755)
        self.port = harness.free_port()
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "item.json"), "w") as f:
            f.write('{"ok":true,"items":[1,2,3]}')
        with open(os.path.join(self.work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 2; daemon off; pid {self.work}/nginx.pid;
error_log {self.work}/error.log warn; events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 10000000; client_body_temp_path {self.work}/tmp;
  proxy_temp_path {self.work}/tmp; fastcgi_temp_path {self.work}/tmp; uwsgi_temp_path {self.work}/tmp;
  scgi_temp_path {self.work}/tmp; server {{ listen 127.0.0.1:{self.port}; root {www}; }} }}""")
        os.makedirs(os.path.join(self.work, "tmp"))
        self.proc = subprocess.Popen(["nginx", "-p", self.work, "-c", "nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        self.proc.wait(10)
        shutil.rmtree(self.work, ignore_errors=True)


class App:
    def __init__(self, display, app, seed=None, rows=0, env_extra=None):
        self.root = tempfile.mkdtemp(prefix="tamberlow-bench-")
        env = harness.app_environment(display, self.root)
        if rows:
            subprocess.run([seed, os.path.join(env["XDG_DATA_HOME"], IDENTIFIER), str(rows)],
                           check=True, stdout=subprocess.DEVNULL, timeout=1800)
        self.session = harness.Session(display, self.root, binary=app, env_extra=env_extra)

    def first_row_at(self):
        return self.session.wait_for(
            "document.querySelector('.traffic-row[data-id]') ? performance.timeOrigin + performance.now() : 0",
            timeout=120)

    def stop(self):
        self.session.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def start_capture_on(s, port):
    """Capture on `port`, started from the screen's button. The window starts capture by itself
    after its bootstrap, and the listener cannot change while it runs; that start may land just
    after the stop here: then again."""
    state = "document.querySelector('.traffic-proxy-state').dataset.state"
    for _ in range(10):
        s.invoke("stop_capture")
        got = s.invoke("save_settings", {"settings": {"proxy": {"listenPort": port}}})
        if "ok" not in got:
            time.sleep(0.5)
            continue
        s.wait_for(f"{state} === 'stopped'", 30)
        s.execute("document.querySelector('button[name=start-capture]')?.click()")
        s.wait_for(f"{state} !== 'stopped' && {state} !== 'starting'", 30)
        if s.execute(f"return {state} === 'running' && document.querySelector("
                     f"'.traffic-proxy-address').textContent.endsWith(':{port}')"):
            return
    raise SystemExit(f"capture did not start on port {port}")


def frames(display, args):
    nginx = Nginx()
    try:
        for mode in args.modes.split(","):
            trace = tempfile.mktemp(prefix="tamberlow-bench-trace-")
            app = App(display, args.app, env_extra={"TAMBERLOW_BENCH_LIVE_TRACE": trace})
            s = app.session
            try:
                s.wait_for("document.querySelector('.traffic-list')", 60)
                port = harness.free_port()
                start_capture_on(s, port)
                if mode == "scroll":
                    # Something to scroll through before the stream starts.
                    subprocess.run(["wrk", "-t1", "-c4", "-d3s", "-s", ABSOLUTE, f"http://127.0.0.1:{port}"],
                                   env=dict(os.environ, TARGET=f"127.0.0.1:{nginx.port}", REQUEST_PATH="/item.json"),
                                   capture_output=True, timeout=60)
                    time.sleep(3)
                    s.execute(SCROLL)
                s.execute(RECORD)
                if mode == "follow":
                    s.execute(DRAWN)
                out = subprocess.run(
                    ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.seconds}s", "-s", ABSOLUTE,
                     f"http://127.0.0.1:{port}"],
                    env=dict(os.environ, TARGET=f"127.0.0.1:{nginx.port}", REQUEST_PATH="/item.json"),
                    capture_output=True, text=True, timeout=args.seconds + 60)
                summary = json.loads(out.stdout.strip().splitlines()[-1])
                intervals = s.execute("const f = window.benchFrames; window.benchFrames = []; return f;")
                if mode == "scroll":
                    s.execute("clearInterval(window.benchScroll);")
                s.click("button[name=stop-capture]")
                # Every saved exchange listed once the screen settles.
                deadline = time.monotonic() + 60
                while True:
                    stored = s.invoke("list_exchanges", {"query": {"limit": 1}})["ok"]["total"]
                    shown = int(s.execute("return document.querySelector('.traffic-list').dataset.total"))
                    if shown == stored or time.monotonic() > deadline:
                        break
                    time.sleep(0.5)
                latency = {}
                if mode == "follow":
                    got = s.execute_async(LATENCIES, timeout=300)
                    if isinstance(got, str):
                        raise SystemExit(f"no end-to-screen figures: {got}")
                    # The trace thread writes every 50 ms.
                    time.sleep(0.5)
                    latency = live_latencies(got, read_trace(trace))
                print(json.dumps({
                    "mode": mode, "rate": round(summary["completed"] / summary["seconds"]),
                    "wrk_errors": summary["errors"], "frames": len(intervals),
                    "p50_ms": round(statistics.median(intervals), 1),
                    "p95_ms": round(percentile(intervals, 95), 1),
                    "p99_ms": round(percentile(intervals, 99), 1),
                    "max_ms": round(max(intervals), 1), **latency, "stored": stored, "listed": shown}), flush=True)
            finally:
                app.stop()
                if os.path.exists(trace):
                    os.unlink(trace)
    finally:
        nginx.stop()


def memory(display, args):
    app = App(display, args.app, args.seed, args.rows)
    s = app.session
    try:
        app.first_row_at()
        time.sleep(2)
        web = web_process(s)
        first = pss_kib(web)
        total = int(s.execute("return Number(document.querySelector('.traffic-list').dataset.total)"))
        per_view = int(s.execute("const s = document.querySelector('.traffic-list-scroller'); return Math.floor(s.clientHeight / 24);"))
        most_held = 0
        step = max(per_view, total // args.jumps)
        for index in range(0, total, step):
            s.execute("""const v = document.querySelector('.traffic-list-scroller');
                v.scrollTop = arguments[0] / Math.max(1, arguments[1] - arguments[2]) * (v.scrollHeight - v.clientHeight);""",
                      index, total, per_view)
            s.wait_for("(() => { const r = document.querySelector('.traffic-row:not(.placeholder)[data-id]');"
                       " return r && !document.querySelector('.traffic-row.placeholder[data-index]:not([style*=\"none\"])'); })()", 60)
            most_held = max(most_held, int(s.execute("return Number(document.querySelector('.traffic-list').dataset.heldRows)")))
        time.sleep(2)
        last = pss_kib(web)
        print(json.dumps({"rows": total, "jumps": len(range(0, total, step)), "pss_first_mib": round(first / 1024, 1),
                          "pss_after_mib": round(last / 1024, 1), "growth_mib": round((last - first) / 1024, 1),
                          "most_held_rows": most_held}), flush=True)
    finally:
        app.stop()


def start(display, args):
    for rows in (0, args.rows):
        times, query_ms = [], None
        seeded = None
        if rows:
            # One seeded store, copied for every start.
            seeded = tempfile.mkdtemp(prefix="tamberlow-bench-seed-")
            subprocess.run([args.seed, os.path.join(seeded, IDENTIFIER), str(rows)], check=True,
                           stdout=subprocess.DEVNULL, timeout=1800)
        for n in range(args.starts):
            app = App.__new__(App)
            app.root = tempfile.mkdtemp(prefix="tamberlow-bench-")
            env = harness.app_environment(display, app.root)
            if seeded:
                shutil.copytree(os.path.join(seeded, IDENTIFIER), os.path.join(env["XDG_DATA_HOME"], IDENTIFIER))
            app.session = harness.Session(display, app.root, binary=args.app)
            try:
                drawn = app.first_row_at() if rows else app.session.wait_for(
                    "document.querySelector('.traffic-list-total')?.dataset.total === '0' ? performance.timeOrigin + performance.now() : 0", 60)
                times.append(drawn / 1000 - app.session.requested_at)
                if rows and query_ms is None:
                    query_ms = app.session.execute_async(
                        """const done = arguments[0]; const t = performance.now();
                        window.tamberlow.invoke('list_exchanges', { query: { limit: 200 } }).then(() => done(performance.now() - t));""")
            finally:
                app.stop()
        if seeded:
            shutil.rmtree(seeded, ignore_errors=True)
        print(json.dumps({"rows": rows, "starts": len(times), "median_s": round(statistics.median(times), 3),
                          "min_s": round(min(times), 3), "max_s": round(max(times), 3),
                          "page_query_ms": None if query_ms is None else round(query_ms, 1)}), flush=True)

# Applies a change to the filters bar as the hand would (a pick in a selector, or a typed term and
# Enter) and answers the milliseconds until a frame shows the expected first row and total.
CHANGE = """const [change, expected, done] = arguments;
const list = document.querySelector('.traffic-list');
const shown = () => list.dataset.total === String(expected.total) &&
  (expected.id === null || document.querySelector(`.traffic-row[data-index="0"]`)?.dataset.id === expected.id);
const t0 = performance.now();
if (change.search !== undefined) {
  const input = document.querySelector('input[name=search]');
  input.value = change.search;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
} else {
  const s = document.querySelector(`select[name=${change.name}]`);
  s.value = change.value;
  s.dispatchEvent(new Event('change', { bubbles: true }));
}
const check = () => shown() ? done(performance.now() - t0) : requestAnimationFrame(check);
requestAnimationFrame(check);"""

# Each step changes one thing from the step before, and each answer differs from the one before;
# the last step leaves the filters as the first found them.
FILTER_STEPS = [
    ("transport https", {"name": "transport", "value": "https"}, {"transport": "https"}),
    ("status client-error", {"name": "status", "value": "client-error"},
     {"transport": "https", "status": "client-error"}),
    ("content json", {"name": "content", "value": "json"},
     {"transport": "https", "status": "client-error", "content": "json"}),
    ("transport all", {"name": "transport", "value": "all"}, {"status": "client-error", "content": "json"}),
    ("status all", {"name": "status", "value": "all"}, {"content": "json"}),
    ("content all", {"name": "content", "value": "all"}, {}),
    ("search items/4242", {"search": "items/4242"}, {"search": "items/4242"}),
    ("search svc17.example1", {"search": "svc17.example1"}, {"search": "svc17.example1"}),
    ("search 42 (two characters)", {"search": "42"}, {"search": "42"}),
    ("search cleared", {"search": ""}, {}),
]


def filters(display, args):
    app = App(display, args.app, args.seed, args.rows)
    s = app.session
    try:
        app.first_row_at()
        times = {name: [] for name, _, _ in FILTER_STEPS}
        store = {name: [] for name, _, _ in FILTER_STEPS}
        for _ in range(args.changes):
            for name, change, query in FILTER_STEPS:
                asked = s.execute_async(
                    """const [query, done] = arguments; const t = performance.now();
                    window.tamberlow.invoke('list_exchanges', { query: { ...query, limit: 200 } })
                      .then((page) => done({ ms: performance.now() - t, total: page.total,
                                             id: page.rows.length ? page.rows[0].id : null }));""",
                    query)
                store[name].append(asked["ms"])
                # The list settles before the change, so only the change's own work is timed.
                s.wait_for("document.querySelector('.traffic-list').dataset.busy === 'false'", 60)
                times[name].append(s.execute_async(CHANGE, change, {"total": asked["total"], "id": asked["id"]}))
        for name, _, _ in FILTER_STEPS:
            print(json.dumps({"rows": args.rows, "change": name, "changes": len(times[name]),
                              "median_ms": round(statistics.median(times[name]), 1),
                              "max_ms": round(max(times[name]), 1),
                              "store_median_ms": round(statistics.median(store[name]), 1)}), flush=True)
    finally:
        app.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--only", default="frames,memory,start")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--modes", default="follow,scroll", help="of frames: follow, scroll")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--jumps", type=int, default=400)
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--changes", type=int, default=9)
    args = parser.parse_args()
    display = harness.Display()
    try:
        for part in args.only.split(","):
            {"frames": frames, "memory": memory, "start": start, "filters": filters}[part](display, args)
    finally:
        display.stop()


if __name__ == "__main__":
    main()
