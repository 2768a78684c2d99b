import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import { SplitPane, splitStore } from "./SplitPane";
import { Tabs } from "./Tabs";

function key(target: Element, key: string, shiftKey = false) {
  act(() => void target.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true })));
}

describe("SplitPane", () => {
  afterEach(() => {
    render(null, document.body);
    localStorage.clear();
  });

  it("moves its separator from the keyboard and remembers size and orientation", () => {
    const split = splitStore("test.split", { orientation: "row", size: 320 });
    act(() => render(<SplitPane split={split} label="Detail pane size" first={<p>list</p>} second={<p>detail</p>} />, document.body));
    const handle = document.querySelector('[role="separator"]')!;
    expect(handle.getAttribute("aria-valuenow")).toBe("320");
    key(handle, "ArrowLeft");
    key(handle, "ArrowLeft", true);
    expect(handle.getAttribute("aria-valuenow")).toBe("400");
    expect((document.querySelector(".split-second") as HTMLElement).style.width).toBe("400px");
    act(() => split.setOrientation("column"));
    expect(document.querySelector(".split")!.getAttribute("data-orientation")).toBe("column");
    expect((document.querySelector(".split-second") as HTMLElement).style.height).toBe("400px");

    // A new page reads back what this one chose.
    expect(splitStore("test.split", { orientation: "row", size: 320 }).state.value).toEqual({ orientation: "column", size: 400 });
    expect(splitStore("other.split", { orientation: "row", size: 320 }).state.value).toEqual({ orientation: "row", size: 320 });
  });
});

describe("Tabs", () => {
  afterEach(() => render(null, document.body));

  it("shows one panel and moves along the tabs with the arrows, Home and End", () => {
    const tabs = ["Headers", "Body", "Timing"].map((title) => ({ id: title.toLowerCase(), title, panel: () => <p>{title} panel</p> }));
    act(() => render(<Tabs label="Response" tabs={tabs} />, document.body));
    const panel = () => document.querySelector('[role="tabpanel"]')!;
    const selected = () => document.querySelector('[aria-selected="true"]')!;
    expect(panel().textContent).toBe("Headers panel");
    expect([...document.querySelectorAll('[role="tab"]')].map((t) => t.getAttribute("tabindex"))).toEqual(["0", "-1", "-1"]);

    key(selected(), "ArrowLeft");
    expect(selected().textContent).toBe("Timing");
    expect(document.activeElement).toBe(selected());
    key(selected(), "ArrowRight");
    key(selected(), "ArrowRight");
    expect(panel().textContent).toBe("Body panel");
    expect(panel().getAttribute("aria-labelledby")).toBe(selected().id);
    key(selected(), "End");
    expect(selected().textContent).toBe("Timing");
    key(selected(), "Home");
    expect(selected().textContent).toBe("Headers");
  });
});
