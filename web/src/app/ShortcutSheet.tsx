import { useEffect, useRef } from "preact/hooks";

import { useServices } from "./services";

// The list of keyboard shortcuts, opened with "?": a modal dialog that keeps the focus, closed
// by Escape, "?" or its button, giving the focus back to where it was.
export function ShortcutSheet() {
  const { shortcuts } = useServices();
  const open = shortcuts.sheetOpen.value;
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    close.current?.focus();
    return () => before?.focus();
  }, [open]);

  if (!open) return null;
  void shortcuts.version.value;
  const hide = () => (shortcuts.sheetOpen.value = false);
  return (
    <div class="app-sheet-backdrop" onClick={(e) => e.target === e.currentTarget && hide()}>
      <div
        ref={dialog}
        class="app-sheet"
        role="dialog"
        aria-modal="true"
        aria-labelledby="shortcut-sheet-title"
        data-dialog="shortcuts"
        onKeyDown={(e) => {
          if (e.key === "Escape" || e.key === "?") {
            e.preventDefault();
            e.stopPropagation();
            hide();
          } else if (e.key === "Tab") {
            // One control inside: the focus stays on it.
            e.preventDefault();
            close.current?.focus();
          }
        }}
      >
        <h2 id="shortcut-sheet-title">Keyboard shortcuts</h2>
        <table class="app-sheet-table">
          <tbody>
            {shortcuts.list().map((s) => (
              <tr key={s.title}>
                <td>
                  {s.keys.map((k, i) => (
                    <span key={k}>
                      {i > 0 && " or "}
                      <kbd>{k}</kbd>
                    </span>
                  ))}
                </td>
                <td>{s.title}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <button type="button" ref={close} name="close-shortcuts" onClick={hide}>
          Close
        </button>
      </div>
    </div>
  );
}
