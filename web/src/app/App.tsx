import { FailureBanner } from "../components/FailureBanner";
import { Sidebar } from "../components/Sidebar";
import { route, sections } from "./route";

// Each section is an empty screen until its own work fills it.
function Screen({ id }: { id: string }) {
  const title = sections.find((s) => s.id === id)?.title ?? "";
  return (
    <section class="screen" data-screen={id} aria-labelledby={`screen-${id}`}>
      <h1 id={`screen-${id}`}>{title}</h1>
    </section>
  );
}

export function App() {
  return (
    <div class="frame">
      <Sidebar />
      <main class="content">
        <FailureBanner />
        <Screen id={route.value} />
      </main>
    </div>
  );
}
