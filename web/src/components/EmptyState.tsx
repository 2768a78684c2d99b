// Usage: `<EmptyState title="No exchanges" next="Start capture and send a request." />`: what is
// missing and one sentence on what to do next, in place of a list or pane with nothing to show.

export function EmptyState({ title, next }: { title?: string; next: string }) {
  return (
    <div class="empty-state">
      {title && <p class="empty-state-title">{title}</p>}
      <p class="empty-state-next">{next}</p>
    </div>
  );
}
