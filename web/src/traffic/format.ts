// The list's column texts for one row, computed once per row.

import type { ExchangeSummary } from "./model";

export const COLUMNS = [
  { key: "method", title: "Method", width: 72 },
  { key: "status", title: "Status", width: 72 },
  { key: "host", title: "Host", width: 220 },
  { key: "path", title: "Path and query", width: 360 },
  { key: "kind", title: "Kind", width: 84 },
  { key: "size", title: "Size", width: 80 },
  { key: "duration", title: "Duration", width: 84 },
  { key: "time", title: "Time", width: 104 },
  { key: "client", title: "Client", width: 120 },
] as const;

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function formatTime(startedAt: string): string {
  const date = new Date(startedAt);
  if (Number.isNaN(date.getTime())) return startedAt;
  const ms = String(date.getMilliseconds()).padStart(3, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${ms}`;
}

export function statusText(row: ExchangeSummary): string {
  if (row.state !== "completed" && row.statusCode === null) return row.state;
  return row.statusCode === null ? "" : String(row.statusCode);
}

const cache = new WeakMap<ExchangeSummary, string[]>();

export function rowTexts(row: ExchangeSummary): string[] {
  let texts = cache.get(row);
  if (!texts) {
    texts = [
      row.method,
      statusText(row),
      row.host,
      row.queryString === "" ? row.path : `${row.path}?${row.queryString}`,
      row.isWebsocket ? "websocket" : row.contentKind,
      formatBytes(row.downloadBytes),
      row.durationMs === null ? "" : `${row.durationMs} ms`,
      formatTime(row.startedAt),
      row.clientApp ?? "",
    ];
    cache.set(row, texts);
  }
  return texts;
}
