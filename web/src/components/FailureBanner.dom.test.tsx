import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import { failure } from "../app/failures";
import { FailureBanner } from "./FailureBanner";

describe("FailureBanner", () => {
  afterEach(() => {
    render(null, document.body);
    failure.value = null;
  });

  it("shows the failure as text and dismisses it", () => {
    act(() => render(<FailureBanner />, document.body));
    expect(document.querySelector('[role="alert"]')).toBeNull();

    // Markup in a failure is shown as its characters, never parsed.
    act(() => {
      failure.value = "<img src=x onerror=alert(1)> refused";
    });
    const alert = document.querySelector('[role="alert"]');
    expect(alert?.textContent).toContain("<img src=x onerror=alert(1)> refused");
    expect(alert?.querySelector("img")).toBeNull();

    act(() => (document.querySelector("button") as HTMLButtonElement).click());
    expect(failure.value).toBeNull();
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });
});
