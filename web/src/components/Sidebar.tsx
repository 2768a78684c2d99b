import "./components.css";

import logo from "../assets/tamberlow-logo.png";
import { navigate, route, type SectionId, sections } from "../app/route";
import { useServices } from "../app/services";

// What each counted section's badge says to a screen reader.
const WAITING: Partial<Record<SectionId, (n: number) => string>> = {
  breakpoints: (n) => `${n} paused`,
  interceptor: (n) => `${n} held`,
  mcp: (n) => `${n} waiting for approval`,
};

// The badge is a live region that is always there (empty at zero), so that a change of its
// count is announced.
function Badge({ count, spoken }: { count: number; spoken: string }) {
  return (
    <span class="sidebar-badge" role="status" data-count={count}>
      <span class="sidebar-badge-count" aria-hidden="true">
        {count > 0 ? count : ""}
      </span>
      <span class="visually-hidden">{count > 0 ? spoken : ""}</span>
    </span>
  );
}

export function Sidebar() {
  const { waiting } = useServices();
  const counts: Partial<Record<SectionId, number>> = {
    breakpoints: waiting.breakpoints.value,
    interceptor: waiting.interceptor.value,
    mcp: waiting.mcp.value,
  };
  return (
    <nav class="sidebar" aria-label="Sections">
      <div class="brand">
        <img src={logo} alt="" width={28} height={28} />
        <span>Tamberlow</span>
      </div>
      <ul>
        {sections.map((s) => {
          const spoken = WAITING[s.id];
          const count = counts[s.id] ?? 0;
          return (
            <li key={s.id}>
              <button
                type="button"
                class={route.value === s.id ? "nav-item active" : "nav-item"}
                data-section={s.id}
                aria-current={route.value === s.id ? "page" : undefined}
                onClick={() => navigate(s.id)}
              >
                <span class="nav-title">{s.title}</span>
                {spoken && <Badge count={count} spoken={spoken(count)} />}
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
