// `general.theme` on the document: "light" and "dark" as they say, "system" following the
// system's colour scheme for as long as it is chosen. The page opens dark (index.html) until the
// settings arrive, which is also the default setting.

import { effect } from "@preact/signals";

import type { AppStore, Theme } from "./store";

export type Palette = "light" | "dark";

export function resolveTheme(theme: Theme | undefined, systemDark: boolean): Palette {
  if (theme === "light") return "light";
  if (theme === "system") return systemDark ? "dark" : "light";
  return "dark";
}

// Applies the store's theme now and on every change; returns the function that stops.
export function bindTheme(
  store: AppStore,
  root: HTMLElement = document.documentElement,
  scheme: MediaQueryList = matchMedia("(prefers-color-scheme: dark)"),
): () => void {
  const apply = () => {
    root.dataset.theme = resolveTheme(store.settings.value?.general?.theme, scheme.matches);
  };
  const stopEffect = effect(apply);
  scheme.addEventListener("change", apply);
  return () => {
    stopEffect();
    scheme.removeEventListener("change", apply);
  };
}
