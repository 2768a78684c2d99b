// Stands in for the screens while the core is still starting (a large store being prepared) or
// after it failed to: one sentence in the core's own words. The screens mount once it is ready.

import type { Startup } from "./store";

export function StartupGate({ startup }: { startup: Startup }) {
  const failed = startup.state === "failed";
  return (
    <section
      class={failed ? "startup-gate startup-failed" : "startup-gate"}
      data-startup={startup.state}
      role={failed ? "alert" : "status"}
      aria-live="polite"
    >
      <p class="startup-text">{startup.message}</p>
    </section>
  );
}
