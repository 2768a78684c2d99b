// Desktop notifications. Make one notifier with `createNotifier({ enabled, navigate })`, where
// `enabled` reads `general.notifications` and `navigate` is the router's, then `await notifier.notify({ title, body, screen })`: nothing is
// shown while the setting is off, and a click on the notification brings the window to `screen`.

import type { SectionId } from "./route";

export interface Notice {
  title: string;
  body?: string;
  // The screen a click on the notification opens.
  screen?: SectionId;
}

// The part of the browser's Notification the notifier uses.
export interface NotificationApi {
  readonly permission: NotificationPermission;
  requestPermission(): Promise<NotificationPermission>;
  new (title: string, options?: NotificationOptions): { onclick: ((event: Event) => void) | null };
}

export interface NotifierDeps {
  enabled: () => boolean | Promise<boolean>;
  navigate: (screen: SectionId) => void;
  focus?: () => void;
  api?: NotificationApi | undefined;
}

export interface Notifier {
  // True when the notification went to the desktop.
  notify(notice: Notice): Promise<boolean>;
}

export function createNotifier(deps: NotifierDeps): Notifier {
  const focus = deps.focus ?? (() => window.focus());
  const api = "api" in deps ? deps.api : globalThis.Notification;
  return {
    async notify(notice) {
      if (!api || !(await deps.enabled())) return false;
      // The shell grants the interface's own pages, so asking is answered at once.
      const permission =
        api.permission === "default" ? await api.requestPermission() : api.permission;
      if (permission !== "granted") return false;
      const shown = new api(notice.title, { body: notice.body ?? "" });
      const screen = notice.screen;
      shown.onclick = () => {
        focus();
        if (screen) deps.navigate(screen);
      };
      return true;
    },
  };
}
