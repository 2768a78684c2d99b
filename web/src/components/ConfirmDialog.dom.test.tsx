import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ConfirmDialog } from "./ConfirmDialog";

function key(target: Element, key: string, shiftKey = false): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
}

// A page with a button that opens the dialog, as a screen would.
function open() {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  const host = document.createElement("div");
  const opener = document.createElement("button");
  opener.textContent = "Clear traffic";
  document.body.append(opener, host);
  opener.focus();
  const show = (shown: boolean) =>
    act(() =>
      render(
        shown ? (
          <ConfirmDialog
            title="Clear all traffic?"
            message="Every captured exchange is deleted."
            action="Clear traffic"
            onConfirm={onConfirm}
            onCancel={onCancel}
          />
        ) : null,
        host,
      ),
    );
  show(true);
  const dialog = host.querySelector('[role="alertdialog"]')!;
  const [cancel, confirm] = [...dialog.querySelectorAll("button")];
  return { onConfirm, onCancel, opener, dialog, cancel: cancel!, confirm: confirm!, show };
}

describe("ConfirmDialog", () => {
  afterEach(() => {
    document.body.replaceChildren();
  });

  it("is a modal question named by its title, the confirming button named by what it does", () => {
    const t = open();
    expect(t.dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(t.dialog.getAttribute("aria-labelledby")!)?.textContent).toBe("Clear all traffic?");
    expect(document.getElementById(t.dialog.getAttribute("aria-describedby")!)?.textContent).toBe("Every captured exchange is deleted.");
    expect(t.confirm.textContent).toBe("Clear traffic");
    expect(t.cancel.textContent).toBe("Cancel");
    // The safe choice starts with the focus.
    expect(document.activeElement).toBe(t.cancel);
  });

  it("keeps Tab and Shift+Tab inside the dialog", () => {
    const t = open();
    t.confirm.focus();
    expect(key(t.confirm, "Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(t.cancel);
    expect(key(t.cancel, "Tab", true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(t.confirm);
    // Between the two the browser moves the focus itself.
    t.cancel.focus();
    expect(key(t.cancel, "Tab").defaultPrevented).toBe(false);
  });

  it.each([
    ["Escape", (t: ReturnType<typeof open>) => key(t.confirm, "Escape"), "cancel"],
    ["Cancel", (t: ReturnType<typeof open>) => t.cancel.click(), "cancel"],
    ["the action", (t: ReturnType<typeof open>) => t.confirm.click(), "confirm"],
  ] as const)("%s answers %s, once", (_name, answer, expected) => {
    const t = open();
    act(() => void answer(t));
    expect(t.onCancel).toHaveBeenCalledTimes(expected === "cancel" ? 1 : 0);
    expect(t.onConfirm).toHaveBeenCalledTimes(expected === "confirm" ? 1 : 0);
  });

  it("gives the focus back to what opened it", () => {
    const t = open();
    t.show(false);
    expect(document.activeElement).toBe(t.opener);
  });
});
