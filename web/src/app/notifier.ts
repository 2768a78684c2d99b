// The application's notifier: `await notifier.notify({ title, body, screen })` shows a desktop
// notification unless `general.notifications` is off.

import { invoke } from "../ipc";
import { createNotifier } from "./notify";
import { navigate } from "./route";

interface NotificationSetting {
  settings: { general: { notifications: boolean } };
}

// The setting is read from the start-up answer when a notification is due, until the app store
// keeps the settings.
export const notifier = createNotifier({
  enabled: async () =>
    (await invoke<NotificationSetting>("get_bootstrap")).settings.general.notifications,
  navigate,
});
