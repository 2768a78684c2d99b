// Usage: `<KeyValueTable entries={[["Accept", "*/*"], ...]} label="Request headers" />` shows
// name/value pairs in their order, repeated names as repeated rows, all as text.

export function KeyValueTable({
  entries,
  label,
  empty = "None",
}: {
  entries: ReadonlyArray<readonly [string, string]>;
  label: string;
  empty?: string;
}) {
  if (entries.length === 0) return <p class="kv-empty">{empty}</p>;
  return (
    <table class="kv-table" aria-label={label}>
      <tbody>
        {entries.map(([name, value], i) => (
          // Position is the identity: names repeat and order matters.
          <tr key={i}>
            <th scope="row" class="kv-name">
              {name}
            </th>
            <td class="kv-value">{value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
