// Usage: `<RuleList label rules columns={[{ title, cell }]} onEnable onEdit onDelete empty />`: a
// dense table of saved rules with an enabled switch, Edit, and Delete (which asks first). Cells
// are text: rule fields are the user's, but shown as text nodes all the same.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

import { ConfirmDialog } from "./ConfirmDialog";
import { EmptyState } from "./EmptyState";

export interface RuleColumn<R> {
  title: string;
  cell: (rule: R) => ComponentChildren;
}

export function RuleList<R extends { id: string; name: string; enabled: boolean }>({
  label,
  rules,
  columns,
  empty,
  onEnable,
  onEdit,
  onDelete,
}: {
  label: string;
  rules: R[] | null;
  columns: RuleColumn<R>[];
  // One sentence for an empty list.
  empty: string;
  onEnable: (rule: R, enabled: boolean) => void;
  onEdit: (rule: R) => void;
  onDelete: (rule: R) => void;
}) {
  const [deleting, setDeleting] = useState<R | null>(null);
  if (rules === null) return <EmptyState next="Loading the rules…" />;
  if (rules.length === 0) return <EmptyState next={empty} />;
  return (
    <>
      <table class="rule-list" aria-label={label}>
        <thead>
          <tr>
            <th scope="col">On</th>
            <th scope="col">Name</th>
            {columns.map((c) => (
              <th key={c.title} scope="col">
                {c.title}
              </th>
            ))}
            <th scope="col">
              <span class="visually-hidden">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rules.map((rule) => (
            <tr key={rule.id} data-rule={rule.id} data-enabled={String(rule.enabled)}>
              <td>
                <input
                  type="checkbox"
                  name="rule-enabled"
                  checked={rule.enabled}
                  aria-label={`${rule.name} enabled`}
                  onChange={(e) => onEnable(rule, (e.currentTarget as HTMLInputElement).checked)}
                />
              </td>
              <td class="rule-list-name">{rule.name}</td>
              {columns.map((c) => (
                <td key={c.title}>{c.cell(rule)}</td>
              ))}
              <td class="rule-list-actions">
                <button type="button" name="rule-edit" onClick={() => onEdit(rule)}>
                  Edit
                </button>
                <button type="button" name="rule-delete" class="danger" onClick={() => setDeleting(rule)}>
                  Delete
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {deleting && (
        <ConfirmDialog
          title="Delete rule"
          message={`Delete the rule “${deleting.name}”? This cannot be undone.`}
          action="Delete rule"
          onConfirm={() => {
            const rule = deleting;
            setDeleting(null);
            onDelete(rule);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
    </>
  );
}
