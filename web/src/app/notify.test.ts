import { describe, expect, it } from "vitest";

import { type NotificationApi, createNotifier } from "./notify";
import type { SectionId } from "./route";

// A scripted Notification: its permission, the answer to a request, and what was shown.
function fakeApi(permission: NotificationPermission, answer: NotificationPermission = permission) {
  const shown: Array<{ title: string; body: string | undefined; click: () => void }> = [];
  let requests = 0;
  class Fake {
    static permission = permission;
    static async requestPermission() {
      requests++;
      Fake.permission = answer;
      return answer;
    }
    onclick: ((event: Event) => void) | null = null;
    constructor(title: string, options?: NotificationOptions) {
      shown.push({ title, body: options?.body, click: () => this.onclick?.(new Event("click")) });
    }
  }
  return { api: Fake as unknown as NotificationApi, shown, requests: () => requests };
}

function notifier(api: NotificationApi | undefined, enabled: () => boolean | Promise<boolean>) {
  const went: SectionId[] = [];
  let focused = 0;
  const n = createNotifier({
    enabled,
    api,
    navigate: (screen) => went.push(screen),
    focus: () => focused++,
  });
  return { n, went, focused: () => focused };
}

describe("notify", () => {
  it.each<[string, () => boolean | Promise<boolean>]>([
    ["off", () => false],
    ["off, read asynchronously", async () => false],
  ])("shows nothing and asks nothing while the setting is %s", async (_, enabled) => {
    const fake = fakeApi("default", "granted");
    const { n } = notifier(fake.api, enabled);
    expect(await n.notify({ title: "Paused" })).toBe(false);
    expect(fake.shown).toEqual([]);
    expect(fake.requests()).toBe(0);
  });

  it.each<[NotificationPermission, NotificationPermission, boolean, number]>([
    ["granted", "granted", true, 0],
    ["default", "granted", true, 1],
    ["default", "denied", false, 1],
    ["denied", "denied", false, 0],
  ])("with permission %s (asked: %s) shows: %s", async (permission, answer, shows, requests) => {
    const fake = fakeApi(permission, answer);
    const { n } = notifier(fake.api, () => true);
    expect(await n.notify({ title: "Paused", body: "GET /" })).toBe(shows);
    expect(fake.shown.map((s) => [s.title, s.body])).toEqual(shows ? [["Paused", "GET /"]] : []);
    expect(fake.requests()).toBe(requests);
  });

  it("a click focuses the window on the screen the notification names", async () => {
    const fake = fakeApi("granted");
    const { n, went, focused } = notifier(fake.api, () => true);
    await n.notify({ title: "Request paused", screen: "breakpoints" });
    await n.notify({ title: "Capture stopped" });
    fake.shown[0]!.click();
    expect([went, focused()]).toEqual([["breakpoints"], 1]);
    fake.shown[1]!.click();
    expect([went, focused()]).toEqual([["breakpoints"], 2]);
  });

  it("does nothing where there are no notifications", async () => {
    const { n } = notifier(undefined, () => true);
    expect(await n.notify({ title: "Paused" })).toBe(false);
  });
});
