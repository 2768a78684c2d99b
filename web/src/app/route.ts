import { signal } from "@preact/signals";

export const sections = [
  { id: "traffic", title: "Traffic" },
  { id: "rules", title: "Rules" },
  { id: "scripts", title: "Scripts" },
  { id: "breakpoints", title: "Breakpoints" },
  { id: "interceptor", title: "Interceptor" },
  { id: "composer", title: "Composer" },
  { id: "mcp", title: "MCP" },
  { id: "settings", title: "Settings" },
  { id: "about", title: "About" },
] as const;

export type SectionId = (typeof sections)[number]["id"];

function fromHash(): SectionId {
  const id = location.hash.replace(/^#\//, "");
  return sections.find((s) => s.id === id)?.id ?? "traffic";
}

// The shown section. Moving between sections changes only the fragment, so the document is
// never reloaded (the shell refuses any other navigation anyway).
export const route = signal<SectionId>(fromHash());

export function navigate(id: SectionId): void {
  if (route.value === id) return;
  route.value = id;
  history.replaceState(null, "", `#/${id}`);
}

window.addEventListener("hashchange", () => {
  route.value = fromHash();
});
