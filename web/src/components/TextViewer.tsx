// Usage: `<TextViewer bytes={body} contentType={type} />` shows a body as text in the charset its
// content type names (UTF-8 otherwise); bytes the charset cannot read show as U+FFFD.

import { useMemo } from "preact/hooks";

import { chooseCharset, decodeText } from "./charset";

export function TextViewer({ bytes, contentType, label }: { bytes: Uint8Array; contentType?: string | null; label: string }) {
  const charset = chooseCharset(contentType);
  const text = useMemo(() => decodeText(bytes, charset), [bytes, charset]);
  return (
    <div class="text-view">
      <div class="text-view-charset" data-charset={charset}>
        {charset}
      </div>
      <pre class="text-view-body mono" tabIndex={0} aria-label={label}>
        {text}
      </pre>
    </div>
  );
}
