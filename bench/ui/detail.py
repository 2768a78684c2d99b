#!/usr/bin/env python3
"""Opening a large JSON response in the exchange detail, in the desktop application's automation
build (Release, under Xvfb): a 10 MiB JSON document is captured through the proxy with curl from a
local origin, then its row is clicked with the Response tab open. Reported per open (median of
N): the time from the click to the first JSON lines drawn, and the longest gap between animation
frames from the click until half a second after the whole document is formatted (a frame that
does not come is the main thread busy: WebKit has no long-task entries), and the time until then.

bench/ui/detail.py --app build/release/apps/desktop/tamberlow-automation [--opens 5] [--mib 10]
"""

import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

# Clicks the row and resolves once the first JSON lines are drawn and a second more has passed,
# with both figures. Each frame notes its gap to the one before.
OPEN = """const [id, done] = [arguments[0], arguments[arguments.length - 1]];
const gaps = []; let last = performance.now(); let first = null; let whole = null;
const start = performance.now();
const tick = (t) => {
  gaps.push(t - last); last = t;
  if (first === null && document.querySelector('.json-line')) first = performance.now() - start;
  if (first !== null && whole === null && !document.querySelector('.json-progress'))
    whole = performance.now() - start;
  if (whole !== null && t - start > whole + 500) {
    done({ firstLinesMs: first, wholeMs: whole, longestFrameGapMs: Math.max(...gaps),
           frames: gaps.length });
  } else if (t - start > 60000) done({ firstLinesMs: first, wholeMs: whole, longestFrameGapMs: Math.max(...gaps) });
  else requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
document.querySelector(`.traffic-row[data-id='${id}'] .traffic-cell-method`).click();"""


def document(mib):
    """A JSON array of small records, about `mib` MiB, as an API might answer."""
    item = {"id": 0, "name": "item", "tags": ["a", "b", "c"], "price": 12.5, "active": True,
            "owner": {"id": 7, "email": "owner@example.test"}}
    records = []
    size = 1
    while True:
        record = json.dumps(dict(item, id=len(records)))
        if size + len(record) + 1 > mib * 1024 * 1024:
            return ("[" + ",".join(records) + "]").encode()
        records.append(record)
        size += len(record) + 1


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(body):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            payload = body if self.path.startswith("/large") else b'{"small":true}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    origin = Origin(("127.0.0.1", 0), Handler)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    return origin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--opens", type=int, default=5)
    parser.add_argument("--mib", type=int, default=10)
    args = parser.parse_args()
    body = document(args.mib)
    origin = serve(body)
    display = harness.Display()
    root = tempfile.mkdtemp(prefix="tamberlow-bench-detail-")
    try:
        s = harness.Session(display, root, binary=args.app)
        try:
            s.wait_for("document.querySelector('.traffic-list')", 60)
            port = harness.free_port()
            # A whole settings record: the limit must hold the whole body. The window's own start
            # at boot may land after the stop: then again.
            state = "document.querySelector('.traffic-proxy-state').dataset.state"
            for _ in range(10):
                s.invoke("stop_capture")
                got = s.invoke("save_settings", {"settings": {
                    "proxy": {"listenPort": port}, "capture": {"bodyLimitBytes": 64 * 1024 * 1024}}})
                assert "ok" in got, got
                s.wait_for(f"{state} === 'stopped'", 30)
                s.execute("document.querySelector('button[name=start-capture]')?.click()")
                s.wait_for(f"{state} !== 'stopped' && {state} !== 'starting'", 30)
                if s.execute(f"return {state} === 'running' && document.querySelector("
                             f"'.traffic-proxy-address').textContent.endsWith(':{port}')"):
                    break
            for path in ["/small", "/large"]:
                subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://127.0.0.1:{port}", "-o",
                                "/dev/null", f"http://127.0.0.1:{origin.server_address[1]}{path}"],
                               check=True, timeout=120)
            ids = {}
            while len(ids) < 2:
                ids = {r["path"]: r["id"] for r in s.invoke("list_exchanges", {"query": {"limit": 10}})["ok"]["rows"]
                       if r["state"] == "completed"}
            size = s.invoke("get_exchange", {"exchangeId": ids["/large"]})["ok"]["response"]["body"]
            assert size["capturedBytes"] == len(body) and not size["truncated"], size
            for path in ids:
                s.wait_for(f"document.querySelector(\".traffic-row[data-id='{ids[path]}']\")", 30)
            # The Response tab is the one kept for the next exchange.
            s.click(f".traffic-row[data-id='{ids['/small']}'] .traffic-cell-method")
            s.wait_for("document.querySelector('.traffic-detail')?.dataset.loaded === 'true'", 30)
            s.click(".traffic-detail button[data-tab=response]")
            runs = []
            for _ in range(args.opens):
                s.click(f".traffic-row[data-id='{ids['/small']}'] .traffic-cell-method")
                s.wait_for(f"document.querySelector('.traffic-detail')?.dataset.exchange === '{ids['/small']}'"
                           " && document.querySelector('.json-line')", 30)
                runs.append(s.execute_async(OPEN, ids["/large"], timeout=90))
                print(json.dumps(runs[-1]), flush=True)
            first = [r["firstLinesMs"] for r in runs]
            gaps = [r["longestFrameGapMs"] for r in runs]
            whole = [r["wholeMs"] for r in runs]
            print(json.dumps({"bytes": len(body), "opens": len(runs),
                              "first_lines_ms_median": round(statistics.median(first)),
                              "first_lines_ms_max": round(max(first)),
                              "whole_ms_median": round(statistics.median(whole)),
                              "longest_frame_gap_ms_median": round(statistics.median(gaps)),
                              "longest_frame_gap_ms_max": round(max(gaps))}), flush=True)
        finally:
            s.stop()
    finally:
        display.stop()
        origin.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
