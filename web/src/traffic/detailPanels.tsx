// The detail pane's tabs for one loaded exchange: overview, request, response, timing and
// connection, and the body viewer both halves share. Everything captured is shown as text, an
// image only through an object URL.

import { signal } from "@preact/signals";
import { Fragment } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";

import { failureText } from "../app/failures";
import { useServices } from "../app/services";
import { chooseCharset, decodeText } from "../components/charset";
import { HexViewer } from "../components/HexViewer";
import { ImageViewer } from "../components/ImageViewer";
import { JsonViewer } from "../components/JsonViewer";
import { KeyValueTable } from "../components/KeyValueTable";
import { TextViewer } from "../components/TextViewer";
import {
  type Base64Payload,
  type BodyReference,
  type Cookie,
  decodeBase64,
  type ExchangeDetail,
  formFields,
  type NameValue,
  parseCookies,
  timingPhases,
  VIEWER_TITLES,
  type ViewerKind,
  viewerChoiceKey,
  viewersFor,
} from "./exchange";
import { formatBytes, formatTime } from "./format";

// The viewer the user last picked for each kind of body, for the next body of that kind.
const viewerChoice = signal<ReadonlyMap<string, ViewerKind>>(new Map());

type Loaded = { bodyId: string; bytes: Uint8Array } | { bodyId: string; error: string };

function BodyViewer({ body, label }: { body: BodyReference; label: string }) {
  const { ipc } = useServices();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  useEffect(() => {
    // The router cannot cancel a call: an answer for a body no longer shown is dropped.
    let live = true;
    ipc
      .invoke<Base64Payload>("read_exchange_body", { bodyId: body.id })
      .then((payload) => live && setLoaded({ bodyId: body.id, bytes: decodeBase64(payload.dataBase64) }))
      .catch((error: unknown) => live && setLoaded({ bodyId: body.id, error: failureText(error) }));
    return () => {
      live = false;
    };
  }, [body.id]);

  const viewers = viewersFor(body.contentType);
  const key = viewerChoiceKey(body.contentType);
  const picked = viewerChoice.value.get(key);
  const viewer = picked && viewers.includes(picked) ? picked : viewers[0]!;
  const current = loaded?.bodyId === body.id ? loaded : null;
  const choose = (kind: ViewerKind) => {
    const next = new Map(viewerChoice.value);
    next.set(key, kind);
    viewerChoice.value = next;
  };

  return (
    <div
      class="traffic-body-view"
      data-body={body.id}
      data-viewer={viewer}
      data-state={current === null ? "loading" : "error" in current ? "failed" : "shown"}
    >
      <div class="traffic-body-head">
        <span class="traffic-body-type mono">{body.contentType ?? "no content type"}</span>
        <span class="traffic-body-size">{formatBytes(body.sizeBytes)}</span>
        <span class="spacer" />
        <div class="traffic-body-viewers" role="group" aria-label={`${label} viewer`}>
          {viewers.map((kind) => (
            <button
              key={kind}
              type="button"
              name={`viewer-${kind}`}
              aria-pressed={kind === viewer}
              onClick={() => choose(kind)}
            >
              {VIEWER_TITLES[kind]}
            </button>
          ))}
        </div>
      </div>
      {body.truncated && (
        <p class="traffic-body-cut" data-cut="true">
          Cut at the capture limit: {formatBytes(body.capturedBytes)} of {formatBytes(body.sizeBytes)} stored.
        </p>
      )}
      {current === null ? (
        <p class="traffic-body-loading">Loading the body…</p>
      ) : "error" in current ? (
        <p class="traffic-body-error">The body could not be read: {current.error}</p>
      ) : (
        <ShownBody viewer={viewer} bytes={current.bytes} contentType={body.contentType} label={label} />
      )}
    </div>
  );
}

export function ShownBody({
  viewer,
  bytes,
  contentType,
  label,
}: {
  viewer: ViewerKind;
  bytes: Uint8Array;
  contentType: string | null;
  label: string;
}) {
  const text = useMemo(
    () => (viewer === "json" || viewer === "form" ? decodeText(bytes, chooseCharset(contentType)) : ""),
    [viewer, bytes, contentType],
  );
  switch (viewer) {
    case "json":
      return <JsonViewer text={text} label={label} />;
    case "form":
      return <KeyValueTable entries={formFields(text).map((f) => [f.name, f.value] as const)} label={label} empty="No fields" />;
    case "image":
      return <ImageViewer bytes={bytes} contentType={contentType} label={label} />;
    case "hex":
      return <HexViewer bytes={bytes} label={label} />;
    case "text":
      return <TextViewer bytes={bytes} contentType={contentType} label={label} />;
  }
}

export function BodySection({ body, label }: { body: BodyReference | null; label: string }) {
  return (
    <section class="traffic-detail-section" aria-label={label}>
      <h3>Body</h3>
      {body === null ? <p class="traffic-body-none">No body stored.</p> : <BodyViewer body={body} label={label} />}
    </section>
  );
}

function Headers({ headers, label }: { headers: readonly NameValue[]; label: string }) {
  return (
    <section class="traffic-detail-section">
      <h3>Headers</h3>
      <KeyValueTable entries={headers.map((h) => [h.name, h.value] as const)} label={label} empty="No headers" />
    </section>
  );
}

function Cookies({ cookies, label, attributes }: { cookies: Cookie[]; label: string; attributes: boolean }) {
  if (cookies.length === 0) return null;
  return (
    <section class="traffic-detail-section">
      <h3>{label}</h3>
      <table class="kv-table traffic-cookies" aria-label={label}>
        <tbody>
          {cookies.map((c, i) => (
            <tr key={i}>
              <th scope="row" class="kv-name">
                {c.name}
              </th>
              <td class="kv-value">{c.value}</td>
              {attributes && <td class="kv-value traffic-cookie-attributes">{c.attributes}</td>}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function Facts({ facts }: { facts: ReadonlyArray<readonly [string, string | null, string?]> }) {
  return (
    <dl>
      {facts.map(([title, value, name]) => (
        <Fragment key={title}>
          <dt>{title}</dt>
          <dd data-fact={name} class={value === null ? "absent" : undefined}>
            {value ?? "not recorded"}
          </dd>
        </Fragment>
      ))}
    </dl>
  );
}

export function OverviewPanel({ exchange, url }: { exchange: ExchangeDetail; url: string }) {
  const response = exchange.response;
  const upgrade = exchange.websocket;
  return (
    <div class="traffic-detail-overview">
      <Facts
        facts={[
          ["URL", url, "url"],
          ["Status", response ? `${response.status} ${response.statusText}`.trim() : "no response", "status"],
          ["State", exchange.state, "state"],
          ...(exchange.error !== null ? [["Error", exchange.error, "error"] as const] : []),
          ["Protocol", exchange.protocol, "protocol"],
          ["Started", formatTime(exchange.timing.startedAt), "started"],
          ["Duration", exchange.timing.durationMs === null ? null : `${exchange.timing.durationMs} ms`, "duration"],
          [
            "Sent / received",
            `${formatBytes(exchange.sizes.uploadBytes)} / ${formatBytes(exchange.sizes.downloadBytes)}`,
            "sizes",
          ],
          ["Client address", exchange.clientAddress, "client-address"],
          ["Secured", exchange.tls === null ? "no TLS" : exchange.tls.intercepted ? "TLS, intercepted" : "TLS, tunnelled", "secured"],
          ...(upgrade
            ? [
                [
                  "WebSocket",
                  `${upgrade.accepted ? "upgrade accepted" : upgrade.requested ? "upgrade refused" : "no upgrade"}${
                    upgrade.subprotocol ? `, subprotocol ${upgrade.subprotocol}` : ""
                  }`,
                  "websocket",
                ] as const,
              ]
            : []),
          ["Tags", exchange.tags.length === 0 ? "none" : exchange.tags.join(", "), "tags"],
        ]}
      />
    </div>
  );
}

export function RequestPanel({ exchange }: { exchange: ExchangeDetail }) {
  const request = exchange.request;
  const target = `${request.path}${request.queryString === "" ? "" : `?${request.queryString}`}`;
  const cookies = parseCookies(request.headers).sent;
  return (
    <div class="traffic-detail-request">
      <p class="traffic-start-line mono" data-line="request">
        {request.method} {target} {request.httpVersion}
      </p>
      <Headers headers={request.headers} label="Request headers" />
      <section class="traffic-detail-section">
        <h3>Query parameters</h3>
        <KeyValueTable
          entries={request.queryParams.map((q) => [q.name, q.value] as const)}
          label="Query parameters"
          empty="No query parameters"
        />
      </section>
      <Cookies cookies={cookies} label="Cookies sent" attributes={false} />
      <BodySection body={request.body} label="Request body" />
    </div>
  );
}

export function ResponsePanel({ exchange }: { exchange: ExchangeDetail }) {
  const response = exchange.response;
  if (!response) return <p class="traffic-detail-none">No response was recorded{exchange.error ? `: ${exchange.error}` : "."}</p>;
  const cookies = parseCookies(response.headers).set;
  return (
    <div class="traffic-detail-response">
      <p class="traffic-start-line mono" data-line="response">
        {response.httpVersion} {response.status} {response.statusText}
      </p>
      <Headers headers={response.headers} label="Response headers" />
      <Cookies cookies={cookies} label="Cookies set" attributes={true} />
      <BodySection body={response.body} label="Response body" />
    </div>
  );
}

export function TimingPanel({ exchange }: { exchange: ExchangeDetail }) {
  const phases = timingPhases(exchange.timing);
  const longest = Math.max(1, ...phases.map((p) => p.ms ?? 0));
  return (
    <div class="traffic-detail-timing">
      <table class="traffic-timing-bars" aria-label="Timing">
        <tbody>
          {phases.map((phase) => (
            <tr key={phase.key} data-phase={phase.key} data-ms={phase.ms ?? "absent"}>
              <th scope="row">{phase.title}</th>
              <td class="traffic-timing-bar-cell">
                {phase.ms !== null && <span class="traffic-timing-bar" style={{ width: `${(phase.ms / longest) * 100}%` }} />}
              </td>
              <td class={phase.ms === null ? "traffic-timing-ms absent" : "traffic-timing-ms"}>
                {phase.ms === null ? "not measured" : `${phase.ms} ms`}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Facts
        facts={[
          ["Started", exchange.timing.startedAt, "started-at"],
          ["Completed", exchange.timing.completedAt, "completed-at"],
        ]}
      />
    </div>
  );
}

export function ConnectionPanel({ exchange }: { exchange: ExchangeDetail }) {
  const tls = exchange.tls;
  const yesNo = (b: boolean) => (b ? "yes" : "no");
  return (
    <div class="traffic-detail-connection">
      <Facts
        facts={[
          ["Client address", exchange.clientAddress, "client-address"],
          ["Upstream", `${exchange.request.host}:${exchange.request.port}`, "upstream"],
        ]}
      />
      {tls === null ? (
        <p class="traffic-tls-none">No TLS on this exchange.</p>
      ) : (
        <>
          <h3>TLS</h3>
          <Facts
            facts={[
              ["Intercepted", yesNo(tls.intercepted), "intercepted"],
              ["SNI", tls.sni, "sni"],
              ["Version", tls.version, "version"],
              ["Cipher suite", tls.cipherSuite, "cipher"],
              ["ALPN", tls.alpn, "alpn"],
              ["Upstream verified", yesNo(tls.upstreamVerified), "upstream-verified"],
            ]}
          />
          <h3>Certificate</h3>
          {tls.certificate === null ? (
            <p class="traffic-certificate-none">No certificate was recorded.</p>
          ) : (
            <Facts
              facts={[
                ["Subject", tls.certificate.subject, "subject"],
                ["Issuer", tls.certificate.issuer, "issuer"],
                ["Serial", tls.certificate.serial, "serial"],
                ["SHA-256 fingerprint", tls.certificate.sha256Fingerprint, "fingerprint"],
                ["Not before", tls.certificate.notBefore, "not-before"],
                ["Not after", tls.certificate.notAfter, "not-after"],
              ]}
            />
          )}
        </>
      )}
    </div>
  );
}
