import time
import unittest

from harness import AppTestCase

# Runs `attempt` with a listener for policy violations (the script is the driver's own, which
# the policy does not cover; `new Function` would itself be refused), then reports what the
# attempt left in `window.__ran` and which directives were violated.
PROBE = """const done = arguments[0];
window.__ran = false;
const seen = [];
const onViolation = (e) => seen.push(e.effectiveDirective || e.violatedDirective);
document.addEventListener('securitypolicyviolation', onViolation);
let thrown = null;
(async () => { ATTEMPT })().catch((e) => { thrown = e.name; })
  .then(() => new Promise((r) => setTimeout(r, 400)))
  .then(() => {
    document.removeEventListener('securitypolicyviolation', onViolation);
    done({ ran: window.__ran, seen, thrown });
  });"""


class PolicyTest(AppTestCase):
    def probe(self, attempt):
        return self.session.execute_async(PROBE.replace("ATTEMPT", attempt))

    def test_policy_refuses_code_and_connections_from_elsewhere(self):
        cases = [
            ("inline script",
             "const s = document.createElement('script'); s.textContent = 'window.__ran = true';"
             "document.body.appendChild(s);", "script-src"),
            ("eval", "window.__ran = eval('true');", "script-src"),
            ("script from another origin",
             "const s = document.createElement('script'); s.src = 'https://127.0.0.1:9/x.js';"
             "document.body.appendChild(s);", "script-src"),
            ("fetch of an http URL",
             "return fetch('http://127.0.0.1:9/').then(() => { window.__ran = true; });",
             "connect-src"),
        ]
        for label, attempt, directive in cases:
            with self.subTest(label):
                got = self.probe(attempt)
                self.assertFalse(got["ran"], got)
                self.assertTrue(any(d.startswith(directive) for d in got["seen"]), got)

    def test_the_page_cannot_be_framed(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            const frame = document.createElement('iframe');
            frame.src = 'tamberlow://app/index.html';
            document.body.appendChild(frame);
            setTimeout(() => {
              let framed = false;
              try { framed = !!(frame.contentWindow.tamberlow || frame.contentDocument.querySelector('.frame')); }
              catch (e) { framed = false; }
              frame.remove();
              done(framed);
            }, 1000);""")
        self.assertFalse(got)

    def test_ipc_scheme_is_reachable(self):
        got = self.session.execute_async(
            """const done = arguments[0];
            window.tamberlow.invokeBytes('bytes_echo', new Uint8Array([1]))
              .then((v) => done(v.length), (e) => done(String(e)));""")
        self.assertEqual(got, 1)

    def test_every_served_file_is_usable_under_its_type_and_other_paths_fail(self):
        # The policy keeps fetch() to ipc:, so the served types are checked by their effect:
        # with nosniff a style sheet or module script of the wrong type would not apply or run.
        got = self.session.execute_async(
            """const done = arguments[0];
            const load = (tag, src) => new Promise((resolve) => {
              const el = document.createElement(tag);
              el.onload = () => resolve('loaded');
              el.onerror = () => resolve('failed');
              if (tag === 'link') { el.rel = 'stylesheet'; el.href = src; } else el.src = src;
              if (tag === 'script') el.type = 'module';
              document.head.appendChild(el);
            });
            const logo = document.querySelector('.brand img');
            Promise.all([
              document.fonts.load('16px "Inter Variable"'),
              document.fonts.load('16px "JetBrains Mono Variable"'),
              load('script', '/assets/nope.js'),
              load('link', '/assets/'),
              load('img', '/index.htm'),
              load('img', '/INDEX.html'),
            ]).then(([inter, mono, ...missing]) => done({
              page: document.contentType,
              styled: getComputedStyle(document.querySelector('.sidebar')).display,
              script: typeof window.tamberlow.invoke,
              logo: logo.complete && logo.naturalWidth,
              fonts: [inter.length, mono.length],
              missing,
            }), (e) => done(String(e)));""")
        self.assertIsInstance(got, dict, got)
        self.assertEqual(got["page"], "text/html")
        self.assertEqual(got["styled"], "block")
        self.assertEqual(got["script"], "function")
        self.assertGreater(got["logo"], 0)
        self.assertTrue(all(n > 0 for n in got["fonts"]), got)
        self.assertEqual(got["missing"], ["failed"] * 4)

    def test_navigation_away_leaves_the_page(self):
        attempts = [
            "location = 'https://127.0.0.1:9/';",
            "location.href = 'file:///etc/hostname';",
            "const a = document.createElement('a'); a.href = 'http://127.0.0.1:9/';"
            "a.id = 'away'; a.textContent = 'away'; document.body.appendChild(a);",
            "window.open('http://127.0.0.1:9/', '_blank');",
        ]
        self.session.execute("window.__marker = 'still here';")
        for attempt in attempts:
            with self.subTest(attempt):
                self.session.execute(attempt)
                if "away" in attempt:
                    self.session.click("#away")
                time.sleep(0.5)
                self.assertEqual(self.session.execute("return window.__marker;"), "still here")
                self.assertEqual(self.session.execute("return location.origin + location.pathname;"),
                                 "tamberlow://app/index.html")
        self.session.execute("document.getElementById('away')?.remove();")


if __name__ == "__main__":
    unittest.main()
