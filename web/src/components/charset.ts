// Usage: `decodeText(bytes, chooseCharset(contentType))`: the content type's `charset` when the
// decoder knows it, else UTF-8; bytes the charset cannot read become U+FFFD.

export const DEFAULT_CHARSET = "utf-8";

// The charset label a content type names, or null (no parameter, or an empty one).
export function charsetParameter(contentType: string | null | undefined): string | null {
  if (!contentType) return null;
  for (const part of contentType.split(";").slice(1)) {
    const eq = part.indexOf("=");
    if (eq < 0 || part.slice(0, eq).trim().toLowerCase() !== "charset") continue;
    let value = part.slice(eq + 1).trim();
    if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1).trim();
    return value === "" ? null : value;
  }
  return null;
}

// The decoder's own name of the charset to use: an unknown label falls back to UTF-8. "replacement"
// (what some legacy labels map to) would decode every body as one U+FFFD, so it falls back too.
export function chooseCharset(contentType: string | null | undefined): string {
  const label = charsetParameter(contentType);
  if (label === null) return DEFAULT_CHARSET;
  try {
    const encoding = new TextDecoder(label).encoding;
    return encoding === "replacement" ? DEFAULT_CHARSET : encoding;
  } catch {
    return DEFAULT_CHARSET;
  }
}

export function decodeText(bytes: Uint8Array, charset: string): string {
  return new TextDecoder(charset, { fatal: false }).decode(bytes);
}
