// A desktop notification for each answer that brings new paused messages, held requests or MCP
// approval requests while the window is not focused: nothing else announces them. One answer
// gives one notification, whatever number of entries it brings; a click opens their screen.
//
//   const unbind = bindWaitingNotices(waiting, notifier, () => windowFocused(invoke));

import type { Invoke } from "../ipc";
import type { Notice, Notifier } from "./notify";
import type { Arrival, WaitingLists } from "./poller";

export async function windowFocused(invoke: Invoke): Promise<boolean> {
  try {
    return (await invoke<boolean>("plugin:window.is_focused")) === true;
  } catch {
    // A shell without the window plugin: the page's own view of it.
    return document.hasFocus();
  }
}

function more(count: number): string {
  return count > 1 ? ` and ${count - 1} more` : "";
}

export function noticeOf(arrival: Arrival): Notice {
  const count = arrival.entries.length;
  switch (arrival.list) {
    case "breakpoints": {
      const first = arrival.entries[0]!;
      const phase = first.phase === "response" ? "Response" : "Request";
      return {
        title: count > 1 ? `${count} messages paused at breakpoints` : `${phase} paused at a breakpoint`,
        body: `${first.method} ${first.url}${more(count)}`,
        screen: "breakpoints",
      };
    }
    case "interceptor": {
      const first = arrival.entries[0]!;
      return {
        title: count > 1 ? `${count} requests held by the interceptor` : "Request held by the interceptor",
        body: `${first.method} ${first.url}${more(count)}`,
        screen: "interceptor",
      };
    }
    case "mcp": {
      const first = arrival.entries[0]!;
      return {
        title: count > 1 ? `${count} MCP actions waiting for approval` : "MCP action waiting for approval",
        body: `${first.toolName} from ${first.clientName ?? "an unnamed MCP client"}${more(count)}`,
        screen: "mcp",
      };
    }
  }
}

export function bindWaitingNotices(
  waiting: WaitingLists,
  notifier: Notifier,
  focused: () => Promise<boolean>,
): () => void {
  return waiting.onArrival((arrival) => {
    void (async () => {
      try {
        if (!(await focused())) await notifier.notify(noticeOf(arrival));
      } catch {
        // A notification that could not be shown leaves the sidebar's count to tell.
      }
    })();
  });
}
