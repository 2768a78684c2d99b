// Usage: `relativeText(then, now)` ("12 s ago", "in 3 min"), `countdownText(deadline, now)`
// ("4:05", "1:02:03"); `relativeRefreshMs` says when the relative text next changes.

export function relativeText(then: number, now: number): string {
  const delta = then - now;
  const seconds = Math.round(Math.abs(delta) / 1000);
  if (seconds < 5) return "just now";
  let amount: string;
  if (seconds < 60) amount = `${seconds} s`;
  else if (seconds < 3600) amount = `${Math.floor(seconds / 60)} min`;
  else if (seconds < 86_400) amount = `${Math.floor(seconds / 3600)} h`;
  else {
    const days = Math.floor(seconds / 86_400);
    amount = `${days} ${days === 1 ? "day" : "days"}`;
  }
  return delta < 0 ? `${amount} ago` : `in ${amount}`;
}

// How long `relativeText` keeps its text: seconds tick each second, minutes each minute and so on.
export function relativeRefreshMs(then: number, now: number): number {
  const seconds = Math.abs(then - now) / 1000;
  if (seconds < 60) return 1000;
  if (seconds < 3600) return 60_000 - (Math.abs(then - now) % 60_000) || 60_000;
  return 60_000;
}

// The time left until `deadline`, rounded up to the second so that "0:00" means it is over.
export function countdownText(deadline: number, now: number): string {
  const left = Math.max(0, Math.ceil((deadline - now) / 1000));
  const h = Math.floor(left / 3600);
  const m = Math.floor((left % 3600) / 60);
  const s = String(left % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}
