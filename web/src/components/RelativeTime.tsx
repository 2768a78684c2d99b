// Usage: `<RelativeTime at={isoOrMs} />` shows "12 s ago" (the full time as its tooltip);
// `<Countdown until={ms} />` shows the time left. Each redraws itself only when its text changes.

import { useEffect, useState } from "preact/hooks";

import { countdownText, relativeRefreshMs, relativeText } from "./relativeTime";

function toMs(at: string | number): number {
  return typeof at === "number" ? at : new Date(at).getTime();
}

// A re-render after `delay(now)` ms, again and again while mounted; `target` is the time shown.
function useTick(delay: (now: number) => number | null, target: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const wait = delay(now);
    if (wait === null) return;
    const timer = setTimeout(() => setNow(Date.now()), wait);
    return () => clearTimeout(timer);
  }, [now, target]);
  return now;
}

export function RelativeTime({ at }: { at: string | number }) {
  const then = toMs(at);
  const now = useTick((n) => (Number.isFinite(then) ? relativeRefreshMs(then, n) : null), then);
  if (!Number.isFinite(then)) return <span class="relative-time">{String(at)}</span>;
  const full = new Date(then).toISOString();
  return (
    <time class="relative-time" dateTime={full} title={new Date(then).toLocaleString()}>
      {relativeText(then, now)}
    </time>
  );
}

export function Countdown({ until }: { until: number }) {
  // Redrawn on each second boundary of the time left, and no more once it is over.
  const now = useTick((n) => (n >= until ? null : ((until - n) % 1000 || 1000) + 1), until);
  return (
    <span class="countdown" role="timer" data-over={now >= until ? "true" : undefined}>
      {countdownText(until, now)}
    </span>
  );
}
