import { describe, expect, it } from "vitest";

import { charsetParameter, chooseCharset, decodeText } from "./charset";

describe("charset choice", () => {
  it.each([
    ["no content type", undefined, null, "utf-8"],
    ["no parameter", "text/html", null, "utf-8"],
    ["a plain label", "text/html; charset=ISO-8859-1", "ISO-8859-1", "windows-1252"],
    ["quoted, other parameters around", 'text/plain; format=flowed; Charset="Shift_JIS"; x=1', "Shift_JIS", "shift_jis"],
    ["spaces around the label", "text/plain;charset = utf-16le ", "utf-16le", "utf-16le"],
    ["an unknown label", "text/plain; charset=klingon", "klingon", "utf-8"],
    ["a label the decoder turns into replacement", "text/plain; charset=iso-2022-kr", "iso-2022-kr", "utf-8"],
    ["an empty label", "text/plain; charset=", null, "utf-8"],
    ["charset as the media type is no parameter", "charset=latin1", null, "utf-8"],
  ])("%s", (_name, contentType, label, charset) => {
    expect(charsetParameter(contentType)).toBe(label);
    expect(chooseCharset(contentType)).toBe(charset);
  });

  it.each([
    ["valid UTF-8", [0x68, 0xc3, 0xa9, 0x21], "utf-8", "hé!"],
    ["a lone continuation byte", [0x61, 0x80, 0x62], "utf-8", "a\uFFFDb"],
    ["a truncated sequence at the end", [0x61, 0xe2, 0x82], "utf-8", "a\uFFFD"],
    ["an overlong encoding", [0xc0, 0xaf], "utf-8", "\uFFFD\uFFFD"],
    ["Latin-1 read as windows-1252", [0x63, 0x61, 0x66, 0xe9], "windows-1252", "café"],
    ["Shift_JIS", [0x93, 0xfa, 0x96, 0x7b], "shift_jis", "日本"],
    ["UTF-16LE with an odd byte left", [0x68, 0x00, 0x69], "utf-16le", "h\uFFFD"],
  ])("%s", (_name, bytes, charset, expected) => {
    expect(decodeText(new Uint8Array(bytes), charset)).toBe(expected);
  });
});
