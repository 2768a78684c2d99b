// Stands in for the screens while the core is still starting (a large store being prepared): one
// sentence in the core's own words. The screens mount once it is ready; a core that fails to
// start ends the process.

import type { Startup } from "./store";

export function StartupGate({ startup }: { startup: Startup }) {
  return (
    <section class="startup-gate" data-startup={startup.state} role="status" aria-live="polite">
      <p class="startup-text">{startup.message}</p>
    </section>
  );
}
