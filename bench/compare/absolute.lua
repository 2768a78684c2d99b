-- wrk script: with TARGET set ("host:port") every request goes in absolute form, as a client
-- configured with a proxy sends it; without it, in origin form. The summary is one JSON line.
local target = os.getenv("TARGET")
local path = os.getenv("REQUEST_PATH") or "/"

if target then
  wrk.path = "http://" .. target .. path
  wrk.headers["Host"] = target
else
  wrk.path = path
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"completed":%d,"errors":%d,"bytes":%d,"seconds":%.3f,"p50_ms":%.3f,"p99_ms":%.3f}\n',
    summary.requests, e.connect + e.read + e.write + e.status + e.timeout, summary.bytes,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
