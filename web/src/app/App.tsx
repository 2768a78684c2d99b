import type { JSX } from "preact";
import { useEffect } from "preact/hooks";

import { AboutScreen } from "../about/AboutScreen";
import { BreakpointsScreen } from "../breakpoints/BreakpointsScreen";
import { InterceptorScreen } from "../interceptor/InterceptorScreen";
import { McpScreen } from "../mcp/McpScreen";
import { ComposerScreen } from "../composer/ComposerScreen";
import { FailureBanner } from "../components/FailureBanner";
import { FirstRunGuide } from "../guide/FirstRunGuide";
import { RulesScreen } from "../rules/RulesScreen";
import { ScriptsScreen } from "../scripts/ScriptsScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { TrafficScreen } from "../traffic/TrafficScreen";
import { Sidebar } from "../components/Sidebar";
import { route, type SectionId, sections } from "./route";
import { type Services, ServicesContext } from "./services";
import { ShortcutSheet } from "./ShortcutSheet";
import { StartupGate } from "./StartupGate";

// The screens built so far, one line each; every other section is an empty screen until its own
// work fills it.
const SCREENS: Partial<Record<SectionId, () => JSX.Element>> = {
  about: () => <AboutScreen />,
  composer: () => <ComposerScreen />,
  rules: () => <RulesScreen />,
  breakpoints: () => <BreakpointsScreen />,
  interceptor: () => <InterceptorScreen />,
  mcp: () => <McpScreen />,
  scripts: () => <ScriptsScreen />,
  settings: () => <SettingsScreen />,
};

function Screen({ id }: { id: string }) {
  const title = sections.find((s) => s.id === id)?.title ?? "";
  return (
    <section class="screen" data-screen={id} aria-labelledby={`screen-${id}`}>
      <h1 id={`screen-${id}`}>{title}</h1>
    </section>
  );
}

function Shown({ id }: { id: SectionId }) {
  const Built = SCREENS[id];
  return Built ? <Built /> : <Screen id={id} />;
}

export function App({ services }: { services: Services }) {
  useEffect(() => {
    void services.start();
    return () => void services.stop();
  }, [services]);
  const startup = services.store.startup.value;
  return (
    <ServicesContext.Provider value={services}>
      <div class="frame">
        <Sidebar />
        {startup ? (
          <main class="content">
            <StartupGate startup={startup} />
          </main>
        ) : (
          <main class={route.value === "traffic" ? "content full" : "content"}>
            <FailureBanner />
            {route.value === "traffic" && <FirstRunGuide />}
            {/* The traffic screen stays mounted: its list and live rows go on behind other screens. */}
            <div class="screen-slot" hidden={route.value !== "traffic"}>
              <TrafficScreen />
            </div>
            {route.value !== "traffic" && <Shown id={route.value} />}
          </main>
        )}
      </div>
      <ShortcutSheet />
    </ServicesContext.Provider>
  );
}
