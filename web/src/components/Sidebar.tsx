import logo from "../assets/tamberlow-logo.png";
import { navigate, route, sections } from "../app/route";

export function Sidebar() {
  return (
    <nav class="sidebar" aria-label="Sections">
      <div class="brand">
        <img src={logo} alt="" width={28} height={28} />
        <span>Tamberlow</span>
      </div>
      <ul>
        {sections.map((s) => (
          <li key={s.id}>
            <button
              type="button"
              class={route.value === s.id ? "nav-item active" : "nav-item"}
              data-section={s.id}
              aria-current={route.value === s.id ? "page" : undefined}
              onClick={() => navigate(s.id)}
            >
              {s.title}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
