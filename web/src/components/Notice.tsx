// Usage: `{notice && <Notice text={notice} onDismiss={() => setNotice(null)} />}`: a one-line note
// about the last action (an entry that went away before it was decided), announced politely and
// dismissed by the user.

export function Notice({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <p class="notice" role="status" data-notice="gone">
      <span class="notice-text">{text}</span>
      <button type="button" class="notice-close" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </p>
  );
}
