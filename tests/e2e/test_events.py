import unittest

from harness import AppTestCase

# Listens to `name`, calls the fixture's burst command with `burst`, then optionally keeps the
# page busy, and reports what arrived once every event is accounted for (received or missed).
COLLECT = """const [name, burst, busyMs, total, done] = arguments;
const last = {};
let count = 0, disorder = 0, missed = 0, gaps = 0, errors = null;
window.tamberlow.listen(name, (p) => {
  if (p.i !== (last[p.t] ?? -1) + 1) disorder++;
  last[p.t] = p.i;
  count++;
}, (n) => { missed += n; gaps++; }).then((stop) => {
  return window.tamberlow.invoke('burst', { event: name, ...burst }).then((r) => {
    errors = r.errors;
    if (busyMs > 0) {
      const until = Date.now() + busyMs;
      while (Date.now() < until) {}
    }
  }).then(() => {
  const deadline = Date.now() + 60000;
  const check = () => {
    if ((count + missed >= total && errors !== null) || Date.now() > deadline) {
      stop().then(() => done({ count, disorder, missed, gaps, errors }));
    } else setTimeout(check, 20);
  };
  check();
  });
});"""


class EventsTest(AppTestCase):
    def collect(self, name, burst, busy_ms, total):
        return self.session.execute_async(COLLECT, name, burst, busy_ms, total, timeout=90)

    def test_events_from_four_threads_arrive_in_order_none_lost(self):
        got = self.collect("burst", {"threads": 4, "perThread": 25000, "pauseEvery": 50,
                                     "pauseMicros": 1000}, 0, 100000)
        self.assertEqual(got, {"count": 100000, "disorder": 0, "missed": 0, "gaps": 0,
                               "errors": 0})

    def test_a_busy_page_gets_a_gap_notice_and_the_queue_stays_bounded(self):
        got = self.collect("busy", {"threads": 4, "perThread": 12500, "startDelayMs": 200}, 2000,
                           50000)
        # The queue kept at most its bound while the page was frozen, so the rest was dropped and
        # announced; a thread's events jump forward only where a gap was announced.
        # The page's own change notices share the queue, so a few of the dropped may be theirs.
        self.assertGreaterEqual(got["count"] + got["missed"], 50000, got)
        self.assertLessEqual(got["count"] + got["missed"], 50000 + 20, got)
        self.assertGreater(got["missed"], 0, got)
        self.assertGreaterEqual(got["gaps"], 1, got)
        self.assertLessEqual(got["disorder"], 4 * got["gaps"], got)

    def test_only_valid_event_names_are_emitted(self):
        self.assertEqual(self.session.invoke("emit", {"event": "traffic://exchange"}), {"ok": None})
        for bad in ["", "bad name", "a.b", "ä"]:
            with self.subTest(bad):
                got = self.session.invoke("emit", {"event": bad})
                self.assertIn("invalid event name", got["ok"])
                got = self.session.invoke("plugin:event.emit", {"event": bad})
                self.assertEqual(got["failure"], "CallFailure")

    def test_emit_from_the_page_reaches_its_listeners(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            const seen = [];
            window.tamberlow.listen('page:ping', (p) => seen.push(p)).then((stop) =>
              window.tamberlow.emit('page:ping', { n: 1 })
                .then(() => window.tamberlow.emit('page:ping', { n: 2 }))
                .then(() => new Promise((r) => setTimeout(r, 200)))
                .then(() => stop())
                .then(() => window.tamberlow.emit('page:ping', { n: 3 }))
                .then(() => new Promise((r) => setTimeout(r, 200)))
                .then(() => done(seen)));""")
        self.assertEqual(got, [{"n": 1}, {"n": 2}])

    def test_channel_messages_arrive_in_order(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            const seen = [];
            const channel = new window.tamberlow.Channel((m) => seen.push(m.i));
            window.tamberlow.invoke('channel', { onEvent: channel, count: 2000 }).then((n) => {
              const check = () => seen.length >= n ? done({ n, seen }) : setTimeout(check, 20);
              check();
            });""")
        self.assertEqual(got["seen"], list(range(2000)))


class ChannelAfterReloadTest(AppTestCase):
    def test_a_send_after_reload_is_dropped_without_error(self):
        self.session.execute_async(
            """const done = arguments[0];
            const channel = new window.tamberlow.Channel(() => {});
            window.tamberlow.invoke('channel', { onEvent: channel, count: 3, delayMs: 1500 })
              .then(() => done(true));""")
        self.session.execute("window.__old = true; location.reload();")
        self.session.wait_for("window.tamberlow !== undefined && !window.__old")
        self.session.wait_for("window.tamberlow.invoke('late_send').then((s) => window.__late = s)"
                              " && window.__late === 'ok'", timeout=10)


if __name__ == "__main__":
    unittest.main()
