// Usage: `<ImageViewer bytes={body} contentType="image/png" label="Response body" />` shows the
// bytes as an image from an object URL, revoked when the bytes change or the view goes, with
// the image's natural size. An SVG is only ever an image here: its scripts do not run.

import { useEffect, useState } from "preact/hooks";

type Size = { width: number; height: number } | "failed" | null;

export function ImageViewer({ bytes, contentType, label }: { bytes: Uint8Array; contentType: string | null; label: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const [size, setSize] = useState<Size>(null);
  useEffect(() => {
    const made = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: (contentType ?? "").split(";")[0]!.trim().toLowerCase() }));
    setUrl(made);
    setSize(null);
    return () => URL.revokeObjectURL(made);
  }, [bytes, contentType]);
  return (
    <div class="image-view">
      {url && (
        <img
          src={url}
          alt={label}
          onLoad={(e) => {
            const img = e.currentTarget;
            setSize({ width: img.naturalWidth, height: img.naturalHeight });
          }}
          onError={() => setSize("failed")}
        />
      )}
      <p
        class="image-size"
        data-width={size && size !== "failed" ? size.width : undefined}
        data-height={size && size !== "failed" ? size.height : undefined}
      >
        {size === null ? "Loading the image…" : size === "failed" ? "The bytes are no image this view can show." : `${size.width} × ${size.height} px`}
      </p>
    </div>
  );
}
