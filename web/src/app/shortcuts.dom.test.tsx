import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import { type Services, ServicesContext } from "./services";
import { ShortcutSheet } from "./ShortcutSheet";
import { keyText, Shortcuts } from "./shortcuts";

const key = (k: string, mods: Partial<Record<"ctrlKey" | "altKey" | "metaKey" | "shiftKey", boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});

function press(target: EventTarget, k: string, mods: Parameters<typeof key>[1] = {}): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { ...key(k, mods), bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
}

describe("keyboard shortcuts", () => {
  afterEach(() => {
    render(null, document.body);
    document.body.innerHTML = "";
  });

  it.each([
    [key("f", { ctrlKey: true }), "Ctrl+F"],
    [key("F", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+F"],
    [key("e", { metaKey: true }), "Ctrl+E"],
    [key("j"), "J"],
    [key("?", { shiftKey: true }), "?"],
    [key("/"), "/"],
    [key("ArrowDown", { ctrlKey: true }), "Ctrl+ArrowDown"],
    [key("Tab", { shiftKey: true }), "Shift+Tab"],
    [key(" "), "Space"],
  ])("names %o %s", (event, text) => {
    expect(keyText(event)).toBe(text);
  });

  it("acts on bare keys only outside text fields, and on combinations anywhere", () => {
    const shortcuts = new Shortcuts();
    const ran: string[] = [];
    let shown = true;
    const remove = shortcuts.add([
      { keys: ["J"], title: "Next", run: () => ran.push("next") },
      { keys: ["Ctrl+F", "/"], title: "Search", enabled: () => shown, run: () => ran.push("search") },
    ]);
    const stop = shortcuts.listen();
    document.body.innerHTML = `<input name="search" /><button>b</button><input type="checkbox" />`;
    const [field, button, box] = [...document.body.children] as HTMLElement[];
    expect(press(field!, "j").defaultPrevented).toBe(false);
    press(field!, "/");
    press(field!, "f", { ctrlKey: true });
    press(button!, "j");
    press(box!, "/");
    expect(ran).toEqual(["search", "next", "search"]);
    shown = false;
    expect(press(button!, "/").defaultPrevented).toBe(false);
    remove();
    press(button!, "j");
    stop();
    shown = true;
    press(button!, "/");
    expect(ran).toEqual(["search", "next", "search"]);
  });

  it("lists the shortcuts in a sheet opened with ? that gives the focus back when it closes", () => {
    const shortcuts = new Shortcuts();
    shortcuts.add([
      { keys: ["Ctrl+E"], title: "Start or stop capture", run: () => {} },
      { keys: ["O"], title: "Hidden now", enabled: () => false, run: () => {} },
    ]);
    const stop = shortcuts.listen();
    const root = document.createElement("div");
    const before = document.createElement("button");
    document.body.append(before, root);
    before.focus();
    act(() =>
      render(
        <ServicesContext.Provider value={{ shortcuts } as Services}>
          <ShortcutSheet />
        </ServicesContext.Provider>,
        root,
      ),
    );
    act(() => void press(before, "?", { shiftKey: true }));
    const dialog = document.querySelector('[role="dialog"]');
    expect(dialog?.getAttribute("aria-modal")).toBe("true");
    const rows = [...dialog!.querySelectorAll("tr")].map((r) => r.textContent);
    expect(rows).toEqual(["?Show keyboard shortcuts", "Ctrl+EStart or stop capture"]);
    expect(document.activeElement?.getAttribute("name")).toBe("close-shortcuts");
    act(() => void press(document.activeElement!, "Tab"));
    expect(document.activeElement?.getAttribute("name")).toBe("close-shortcuts");
    act(() => void press(document.activeElement!, "Escape"));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(before);
    stop();
  });
});
