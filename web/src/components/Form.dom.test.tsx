import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";

import { failure } from "../app/failures";
import { CallFailure, CommandFailure } from "../ipc";
import { Field, Form } from "./Form";

const required = (value: string) => (value.trim() === "" ? "A name is needed." : null);

// A one-field form whose send answers with what the case says.
function mount(send: (name: string) => Promise<unknown>) {
  function Page() {
    const [name, setName] = useState("");
    return (
      <Form onSubmit={() => send(name)} submitLabel="Create" label="New session">
        <Field label="Name" name="session-name" value={name} onInput={setName} validate={required} />
      </Form>
    );
  }
  act(() => render(<Page />, document.body));
  const input = document.querySelector("input")!;
  const type = (text: string) =>
    act(() => {
      input.value = text;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const submit = async () => {
    await act(async () => {
      document.querySelector("form")!.requestSubmit();
    });
  };
  const inline = () => document.querySelector(".form-error")?.textContent ?? null;
  return { input, type, submit, inline };
}

describe("Form", () => {
  afterEach(() => {
    render(null, document.body);
    failure.value = null;
  });

  it("checks its fields before sending and shows the rule at the field", async () => {
    const send = vi.fn(() => Promise.resolve());
    const t = mount(send);
    expect(t.input.getAttribute("aria-invalid")).toBeNull();
    await t.submit();
    expect(send).not.toHaveBeenCalled();
    expect(t.input.getAttribute("aria-invalid")).toBe("true");
    const message = document.getElementById(t.input.getAttribute("aria-describedby")!);
    expect(message?.textContent).toBe("A name is needed.");
    expect(document.activeElement).toBe(t.input);

    t.type("Checkout");
    expect(t.input.getAttribute("aria-invalid")).toBeNull();
    await t.submit();
    expect(send).toHaveBeenCalledWith("Checkout");
  });

  it.each([
    ["an invalid argument", new CommandFailure("invalid_argument", "invalid session name"), "invalid session name", null],
    ["a bare failure text", new CallFailure("invalid args `name` for command `create_session`: expected a string"), "invalid args `name` for command `create_session`: expected a string", null],
    ["a store error", new CommandFailure("storage", "storage error: disk full"), null, "storage error: disk full (storage)"],
  ])("shows %s where it belongs and keeps the edits", async (_name, error, inline, banner) => {
    const t = mount(() => Promise.reject(error));
    t.type("<b>Checkout</b>");
    await t.submit();
    expect(t.inline()).toBe(inline);
    expect(failure.value).toBe(banner);
    expect(t.input.value).toBe("<b>Checkout</b>");
    // Texts stay texts.
    expect(document.querySelector("form b")).toBeNull();
    if (inline) expect(document.querySelector("form")!.getAttribute("aria-describedby")).toBe(document.querySelector(".form-error")!.id);
  });

  it("clears its message once a send succeeds", async () => {
    let answer: Promise<unknown> = Promise.reject(new CommandFailure("invalid_argument", "invalid session name"));
    const t = mount(() => answer);
    t.type("x");
    await t.submit();
    expect(t.inline()).toBe("invalid session name");
    answer = Promise.resolve();
    await t.submit();
    expect(t.inline()).toBeNull();
  });
});
