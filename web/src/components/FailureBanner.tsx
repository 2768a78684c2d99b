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
