// Usage: mounted once by the app; `showFailure(error)` from app/failures puts a failure that
// belongs to no form here, and the close button dismisses it.

import { dismissFailure, failure } from "../app/failures";

export function FailureBanner() {
  if (!failure.value) return null;
  return (
    <div class="failure" role="alert">
      <span class="failure-text">{failure.value}</span>
      <button type="button" class="failure-close" onClick={dismissFailure} aria-label="Dismiss">
        ×
      </button>
    </div>
  );
}
