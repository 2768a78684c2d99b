import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { HexViewer } from "./HexViewer";
import { JsonViewer, STEPPED_AFTER, VIRTUAL_AFTER } from "./JsonViewer";
import { KeyValueTable } from "./KeyValueTable";
import { TextViewer } from "./TextViewer";

const HOSTILE = '<img src=x onerror="alert(1)"><svg onload="alert(2)"></svg><script>alert(3)</script>';
const bytes = (s: string) => new TextEncoder().encode(s);

function show(element: preact.JSX.Element): HTMLElement {
  act(() => render(element, document.body));
  vi.advanceTimersToNextFrame();
  return document.body;
}

// Captured data reaches the page as text: none of its markup becomes an element.
function expectNoMarkup(root: HTMLElement) {
  expect(root.querySelector("img, svg, script, iframe, object")).toBeNull();
}

describe("viewers of captured data", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => {
    act(() => render(null, document.body));
    vi.useRealTimers();
  });

  it.each([
    ["the text viewer", () => <TextViewer bytes={bytes(HOSTILE)} contentType="text/html; charset=utf-8" label="Body" />],
    ["the hex viewer", () => <HexViewer bytes={bytes(HOSTILE)} label="Body" />],
    ["the JSON viewer", () => <JsonViewer text={JSON.stringify({ [HOSTILE]: [HOSTILE] })} label="Body" />],
    ["the JSON viewer on text that is no JSON", () => <JsonViewer text={HOSTILE} label="Body" />],
    ["the key/value table", () => <KeyValueTable entries={[[HOSTILE, HOSTILE]]} label="Headers" />],
  ])("%s shows markup as its characters", (_name, element) => {
    const root = show(element());
    expectNoMarkup(root);
    expect(root.textContent).toContain(_name === "the hex viewer" ? '<img src=x onerr' : "<img src=x");
  });

  it("keeps header order and repeated names", () => {
    const root = show(
      <KeyValueTable
        entries={[
          ["Set-Cookie", "a=1"],
          ["Content-Type", "text/plain"],
          ["Set-Cookie", "b=2"],
        ]}
        label="Response headers"
      />,
    );
    expect([...root.querySelectorAll("tr")].map((r) => [...r.children].map((c) => c.textContent))).toEqual([
      ["Set-Cookie", "a=1"],
      ["Content-Type", "text/plain"],
      ["Set-Cookie", "b=2"],
    ]);
  });

  it("folds JSON from its toggles and draws a long document on the virtual list", () => {
    let root = show(<JsonViewer text='{"a":[1,2],"b":3}' label="Body" />);
    expect(root.querySelector(".json-view")!.getAttribute("data-lines")).toBe("7");
    act(() => (root.querySelectorAll<HTMLButtonElement>(".json-toggle")[1]!).click());
    expect(root.querySelector(".json-view")!.getAttribute("data-lines")).toBe("4");
    expect(root.textContent).toContain('"a": […],  2 items');

    const long = JSON.stringify(Array.from({ length: VIRTUAL_AFTER * 3 }, (_, i) => i));
    root = show(<JsonViewer text={long} label="Body" />);
    const rows = root.querySelectorAll(".json-line");
    // Only a pool of rows, not one element a line.
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(100);
    const first = [...rows].find((r) => (r as HTMLElement).style.transform === "translateY(0px)")!;
    expect(first.textContent).toBe("▾[");
    act(() => (first.querySelector("button") as HTMLButtonElement).click());
    vi.advanceTimersToNextFrame();
    // Folded to one line, the document is small again and drawn plainly.
    expect(root.querySelector(".json-view")!.getAttribute("data-lines")).toBe("1");
  });

  it("reads a large document in steps, showing lines as they come and folding once it is whole", () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    const items = Array.from({ length: 40000 }, (_, i) => ({ i, name: `item-${i}` }));
    const text = JSON.stringify(items);
    expect(text.length).toBeGreaterThan(STEPPED_AFTER);
    act(() => render(<JsonViewer text={text} label="Body" />, document.body));
    const root = document.body;
    expect(root.querySelector(".json-progress")?.textContent).toBe("Formatting the document…");
    // Time moves on at each look at the clock, so each step stops after a few of them.
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += 1));
    act(() => {
      vi.advanceTimersToNextTimer();
    });
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    const progress = root.querySelector(".json-progress")?.textContent ?? "";
    const sofar = Number(progress.replace(/[^0-9]/g, ""));
    expect(sofar).toBeGreaterThan(0);
    expect(sofar).toBeLessThan(items.length * 4 + 2);
    const first = () => [...root.querySelectorAll<HTMLElement>(".json-line")].find((r) => r.style.transform === "translateY(0px)")!;
    expect(first().textContent).toBe("▾[");
    // Nothing folds before the document is whole.
    const drawnRows = [...root.querySelectorAll<HTMLElement>(".json-line")].filter((r) => r.style.display !== "none");
    expect(drawnRows.length).toBeGreaterThan(1);
    expect(drawnRows.map((r) => r.querySelector("button")!.style.visibility)).toEqual(drawnRows.map(() => "hidden"));

    act(() => {
      vi.runAllTimers();
    });
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(root.querySelector(".json-progress")).toBeNull();
    expect(first().querySelector("button")!.style.visibility).toBe("");
    act(() => first().querySelector("button")!.click());
    vi.advanceTimersToNextFrame();
    expect(root.querySelector(".json-view")!.getAttribute("data-lines")).toBe("1");
    expect(root.textContent).toContain("[…]  40000 items");
  });
});
