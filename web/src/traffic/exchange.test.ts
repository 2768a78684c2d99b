import { describe, expect, it } from "vitest";

import { decodeBase64, exchangeUrl, formFields, parseCookies, timingPhases, viewersFor } from "./exchange";

describe("the URL in the record's form", () => {
  it.each([
    ["https on 443 has no port", "https", 443, "", "https://h/p"],
    ["HTTPS in upper case on 443 has none either", "HTTPS", 443, "", "HTTPS://h/p"],
    ["http on 443 keeps it", "http", 443, "", "http://h:443/p"],
    ["https on 80 keeps it", "https", 80, "", "https://h:80/p"],
    ["http on 80 has no port", "http", 80, "", "http://h/p"],
    ["ws takes 80 as its default", "ws", 80, "", "ws://h/p"],
    ["wss on 443 keeps it", "wss", 443, "", "wss://h:443/p"],
    ["a query follows a question mark", "http", 8080, "a=1&b", "http://h:8080/p?a=1&b"],
  ])("%s", (_name, scheme, port, queryString, url) => {
    expect(exchangeUrl({ scheme, host: "h", port, path: "/p", queryString })).toBe(url);
  });

  it("inserts an IPv6 host as stored", () => {
    expect(exchangeUrl({ scheme: "http", host: "::1", port: 8080, path: "/", queryString: "" })).toBe("http://::1:8080/");
  });
});

describe("cookies", () => {
  const h = (name: string, value: string) => ({ name, value });
  it.each([
    ["one Cookie header split at semicolons", [h("Cookie", "a=1; b=2;c=3")], [["a", "1"], ["b", "2"], ["c", "3"]], []],
    ["two Cookie headers in order, case of the name ignored", [h("cookie", "a=1"), h("COOKIE", "b=2")], [["a", "1"], ["b", "2"]], []],
    ["a value holding =", [h("Cookie", "t=a=b==")], [["t", "a=b=="]], []],
    ["a pair without = is a nameless value", [h("Cookie", "lonely; x=1")], [["", "lonely"], ["x", "1"]], []],
    ["empty parts are skipped", [h("Cookie", "; a=1;;")], [["a", "1"]], []],
    [
      "Set-Cookie headers each one cookie with its attributes",
      [h("Set-Cookie", "id=7; Path=/; HttpOnly"), h("set-cookie", "theme=dark")],
      [],
      [["id", "7", "Path=/; HttpOnly"], ["theme", "dark", ""]],
    ],
    ["other headers are no cookies", [h("Cookie2", "a=1"), h("X-Cookie", "b=2")], [], []],
  ])("%s", (_name, headers, sent, set) => {
    const got = parseCookies(headers);
    expect(got.sent.map((c) => [c.name, c.value])).toEqual(sent);
    expect(got.set.map((c) => [c.name, c.value, c.attributes])).toEqual(set);
  });
});

describe("base64 bodies", () => {
  it.each([
    ["empty", "", []],
    ["one byte, two pads", "/w==", [255]],
    ["two bytes, one pad", "AAE=", [0, 1]],
    ["three bytes, no pad", "gICA", [128, 128, 128]],
    ["every high byte survives", btoa(String.fromCharCode(0xfe, 0x00, 0x7f, 0x80)), [0xfe, 0x00, 0x7f, 0x80]],
  ])("%s", (_name, text, bytes) => {
    expect([...decodeBase64(text)]).toEqual(bytes);
  });

  it("fails on text that is no base64", () => {
    expect(() => decodeBase64("a")).toThrow();
  });
});

describe("the viewer a body opens in", () => {
  it.each([
    ["application/json; charset=utf-8", ["json", "text", "hex"]],
    ["application/problem+json", ["json", "text", "hex"]],
    ["Image/PNG", ["image", "hex"]],
    ["image/svg+xml", ["image", "hex"]],
    ["application/x-www-form-urlencoded", ["form", "text", "hex"]],
    ["text/html; charset=ISO-8859-1", ["text", "hex"]],
    ["application/javascript", ["text", "hex"]],
    ["application/atom+xml", ["text", "hex"]],
    ["application/octet-stream", ["hex", "text"]],
    [null, ["text", "hex"]],
  ])("%s", (contentType, viewers) => {
    expect(viewersFor(contentType)).toEqual(viewers);
  });
});

describe("form bodies", () => {
  it("decodes names and values in order, repeats kept", () => {
    expect(formFields("a=1&b=x+y&a=%C3%A9&flag")).toEqual([
      { name: "a", value: "1" },
      { name: "b", value: "x y" },
      { name: "a", value: "é" },
      { name: "flag", value: "" },
    ]);
  });
});

describe("timing phases", () => {
  it("keeps a phase the record lacks absent, and a zero phase zero", () => {
    const phases = timingPhases({
      startedAt: "2026-01-01T00:00:00Z",
      completedAt: null,
      durationMs: 12,
      dnsMs: null,
      connectMs: 0,
      tlsMs: null,
      ttfbMs: 9,
    });
    expect(phases.map((p) => [p.title, p.ms])).toEqual([
      ["DNS", null],
      ["Connect", 0],
      ["TLS", null],
      ["First byte", 9],
      ["Total", 12],
    ]);
  });
});
