// One recorded exchange as `get_exchange` answers it, and the pure readings the detail pane makes
// of it: the URL in the record's own form, cookies, stored bodies decoded from base64 and the
// viewer a body opens in.

export interface NameValue {
  name: string;
  value: string;
}

export interface BodyReference {
  id: string;
  kind: "request" | "response";
  contentType: string | null;
  sizeBytes: number;
  capturedBytes: number;
  truncated: boolean;
  sha256: string;
}

export interface CertificateView {
  subject: string;
  issuer: string;
  serial: string;
  sha256Fingerprint: string;
  notBefore: string | null;
  notAfter: string | null;
}

export interface TlsInfo {
  intercepted: boolean;
  sni: string | null;
  version: string | null;
  cipherSuite: string | null;
  alpn: string | null;
  upstreamVerified: boolean;
  certificate: CertificateView | null;
}

export interface TimingInfo {
  startedAt: string;
  completedAt: string | null;
  durationMs: number | null;
  dnsMs: number | null;
  connectMs: number | null;
  tlsMs: number | null;
  ttfbMs: number | null;
}

export interface RequestRecord {
  method: string;
  scheme: string;
  host: string;
  port: number;
  path: string;
  queryString: string;
  queryParams: NameValue[];
  httpVersion: string;
  headers: NameValue[];
  body: BodyReference | null;
  headersBytes: number;
}

export interface ResponseRecord {
  status: number;
  statusText: string;
  httpVersion: string;
  headers: NameValue[];
  body: BodyReference | null;
  headersBytes: number;
  contentType: string | null;
}

export interface ExchangeDetail {
  id: string;
  sessionId: string;
  sequence: number;
  protocol: string;
  request: RequestRecord;
  response: ResponseRecord | null;
  timing: TimingInfo;
  sizes: { uploadBytes: number; downloadBytes: number };
  tls: TlsInfo | null;
  websocket: { requested: boolean; accepted: boolean; subprotocol: string | null } | null;
  state: string;
  error: string | null;
  clientAddress: string | null;
  tags: string[];
}

export interface Base64Payload {
  dataBase64: string;
  byteLength: number;
}

// The URL as the record writes it: the scheme's default port (443 for https, 80 otherwise) left
// out, everything else as stored.
export function exchangeUrl(request: Pick<RequestRecord, "scheme" | "host" | "port" | "path" | "queryString">): string {
  const defaultPort = request.scheme.toLowerCase() === "https" ? 443 : 80;
  const port = request.port === defaultPort ? "" : `:${request.port}`;
  const query = request.queryString === "" ? "" : `?${request.queryString}`;
  return `${request.scheme}://${request.host}${port}${request.path}${query}`;
}

// The value of the first header of that name, compared without ASCII case.
export function headerValue(headers: readonly NameValue[], name: string): string | null {
  const wanted = name.toLowerCase();
  return headers.find((h) => h.name.toLowerCase() === wanted)?.value ?? null;
}

export interface Cookie {
  name: string;
  value: string;
  // The attributes of a `Set-Cookie` (Path, Expires, HttpOnly …) as written, empty for `Cookie`.
  attributes: string;
}

function pair(text: string): { name: string; value: string } | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const eq = trimmed.indexOf("=");
  // A pair without "=" is a value with an empty name, as browsers read it.
  if (eq < 0) return { name: "", value: trimmed };
  return { name: trimmed.slice(0, eq).trim(), value: trimmed.slice(eq + 1).trim() };
}

// Cookies the request sent (every `Cookie` header, each split at ";") and the response set (one
// per `Set-Cookie`), in header order.
export function parseCookies(headers: readonly NameValue[]): { sent: Cookie[]; set: Cookie[] } {
  const sent: Cookie[] = [];
  const set: Cookie[] = [];
  for (const header of headers) {
    const name = header.name.toLowerCase();
    if (name === "cookie") {
      for (const part of header.value.split(";")) {
        const p = pair(part);
        if (p) sent.push({ ...p, attributes: "" });
      }
    } else if (name === "set-cookie") {
      const semi = header.value.indexOf(";");
      const p = pair(semi < 0 ? header.value : header.value.slice(0, semi));
      if (p) set.push({ ...p, attributes: semi < 0 ? "" : header.value.slice(semi + 1).trim() });
    }
  }
  return { sent, set };
}

interface Base64Decoder {
  fromBase64?: (text: string) => Uint8Array;
}

// The stored bytes, decoded once; the engine's own decoder when it has one.
export function decodeBase64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as Base64Decoder).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export type ViewerKind = "json" | "text" | "image" | "form" | "hex";

export const VIEWER_TITLES: Record<ViewerKind, string> = {
  json: "JSON",
  text: "Text",
  image: "Image",
  form: "Form",
  hex: "Hex",
};

// The media type alone, lower case: "Text/HTML; charset=x" gives "text/html".
export function mediaType(contentType: string | null | undefined): string {
  return (contentType ?? "").split(";")[0]!.trim().toLowerCase();
}

// Which viewers fit a body of this content type, the first being the one it opens in. Hex fits
// anything; an image viewer only for images (SVG included, shown only as an image).
export function viewersFor(contentType: string | null | undefined): ViewerKind[] {
  const type = mediaType(contentType);
  if (type.startsWith("image/")) return ["image", "hex"];
  if (type === "application/json" || type.endsWith("+json") || type === "application/graphql-response+json")
    return ["json", "text", "hex"];
  if (type === "application/x-www-form-urlencoded") return ["form", "text", "hex"];
  if (
    type.startsWith("text/") ||
    type.endsWith("+xml") ||
    ["application/xml", "application/javascript", "application/ecmascript", "application/graphql"].includes(type)
  )
    return ["text", "hex"];
  if (type === "") return ["text", "hex"];
  return ["hex", "text"];
}

// A body's "kind" for remembering the viewer the user picked: its media type's family.
export function viewerChoiceKey(contentType: string | null | undefined): string {
  return viewersFor(contentType)[0]!;
}

// The name/value pairs of a form body, in order, decoded.
export function formFields(text: string): NameValue[] {
  return [...new URLSearchParams(text)].map(([name, value]) => ({ name, value }));
}

export interface TimingPhase {
  key: "dnsMs" | "connectMs" | "tlsMs" | "ttfbMs" | "durationMs";
  title: string;
  ms: number | null;
}

// The phases in the order they happen; a phase the record does not have stays null.
export function timingPhases(timing: TimingInfo): TimingPhase[] {
  return [
    { key: "dnsMs", title: "DNS", ms: timing.dnsMs },
    { key: "connectMs", title: "Connect", ms: timing.connectMs },
    { key: "tlsMs", title: "TLS", ms: timing.tlsMs },
    { key: "ttfbMs", title: "First byte", ms: timing.ttfbMs },
    { key: "durationMs", title: "Total", ms: timing.durationMs },
  ];
}
