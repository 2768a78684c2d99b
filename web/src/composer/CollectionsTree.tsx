// The tree of collections and saved requests in their sort order, requests of no collection at
// the top. Drag an item onto another to put it there (onto a collection's title: to its end), or
// move it with Alt+↑/↓; Edit renames it or moves it to another collection.

import { useState } from "preact/hooks";

import { showFailure } from "../app/failures";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Form } from "../components/Form";
import type { ComposerController } from "./controller";
import { buildTree, type Collection, type SavedRequest } from "./model";

const DRAG_REQUEST = "application/x-tamberlow-saved-request";
const DRAG_COLLECTION = "application/x-tamberlow-collection";

type Asking = { kind: "request"; record: SavedRequest } | { kind: "collection"; record: Collection };

function EditRequest({ controller, record, onDone }: { controller: ComposerController; record: SavedRequest; onDone: () => void }) {
  const [name, setName] = useState(record.name);
  const [collectionId, setCollectionId] = useState(record.collectionId ?? "");
  return (
    <Form
      class="composer-tree-edit"
      label={`Edit ${record.name}`}
      name="edit-request"
      submitLabel="Save"
      onSubmit={async () => {
        const target = collectionId || null;
        if (target === record.collectionId) {
          await controller.updateSaved({ ...record, name });
        } else {
          // A move puts it at the end of the other list.
          const end = (controller.saved.value ?? []).filter((s) => s.collectionId === target).length;
          await controller.updateSaved({ ...record, name });
          await controller.placeSaved(record.id, target, end);
        }
        onDone();
      }}
    >
      <input name="request-name" aria-label="Name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      <select name="request-collection" aria-label="Collection" value={collectionId} onChange={(e) => setCollectionId(e.currentTarget.value)}>
        <option value="">No collection</option>
        {(controller.collections.value ?? []).map((c) => (
          <option key={c.id} value={c.id}>
            {c.name}
          </option>
        ))}
      </select>
      <button type="button" onClick={onDone}>
        Cancel
      </button>
    </Form>
  );
}

function NameForm({ initial, label, name, submitLabel, onSave, onDone }: { initial: string; label: string; name: string; submitLabel: string; onSave: (name: string) => Promise<unknown>; onDone: () => void }) {
  const [value, setValue] = useState(initial);
  return (
    <Form
      class="composer-tree-edit"
      label={label}
      name={name}
      submitLabel={submitLabel}
      onSubmit={async () => {
        await onSave(value);
        onDone();
      }}
    >
      <input name="collection-name" aria-label="Collection name" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      <button type="button" onClick={onDone}>
        Cancel
      </button>
    </Form>
  );
}

export function CollectionsTree({ controller }: { controller: ComposerController }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [asking, setAsking] = useState<Asking | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const collections = controller.collections.value;
  const saved = controller.saved.value;
  if (collections === null || saved === null) {
    return <p class="composer-muted">{controller.listError.value ? "The saved requests could not be read." : "Reading the saved requests…"}</p>;
  }
  const tree = buildTree(collections, saved);
  const openTab = controller.tabs.value.find((t) => t.id === controller.active.value)?.savedId;

  const dropOn = (event: DragEvent, collectionId: string | null, index: number) => {
    const requestId = event.dataTransfer?.getData(DRAG_REQUEST);
    const movedCollection = event.dataTransfer?.getData(DRAG_COLLECTION);
    setOver(null);
    if (requestId) {
      event.preventDefault();
      void controller.placeSaved(requestId, collectionId, index);
    } else if (movedCollection && collectionId !== null && index < 0) {
      event.preventDefault();
      const at = tree.collections.findIndex((c) => c.collection.id === collectionId);
      void controller.placeCollection(movedCollection, at);
    }
  };
  const allowDrop = (event: DragEvent, key: string) => {
    const types = event.dataTransfer?.types ?? [];
    if (!types.includes(DRAG_REQUEST) && !types.includes(DRAG_COLLECTION)) return;
    event.preventDefault();
    setOver(key);
  };

  const item = (record: SavedRequest, index: number, siblings: number) => (
    <li
      key={record.id}
      class={`composer-tree-item${over === record.id ? " composer-drop-target" : ""}${openTab === record.id ? " open" : ""}`}
      data-request-id={record.id}
      data-sort-order={record.sortOrder}
      draggable={editing !== record.id}
      onDragStart={(e) => {
        e.dataTransfer?.setData(DRAG_REQUEST, record.id);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      }}
      onDragOver={(e) => allowDrop(e, record.id)}
      onDragLeave={() => setOver(null)}
      onDrop={(e) => {
        e.stopPropagation();
        dropOn(e, record.collectionId, index);
      }}
    >
      {editing === record.id ? (
        <EditRequest controller={controller} record={record} onDone={() => setEditing(null)} />
      ) : (
        <>
          <button
            type="button"
            name="open-saved"
            class="composer-tree-open"
            title="Open (Alt+↑/↓ moves it)"
            onClick={() => void controller.openSaved(record.id)}
            onKeyDown={(e) => {
              if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
              e.preventDefault();
              const to = index + (e.key === "ArrowUp" ? -1 : 1);
              if (to >= 0 && to < siblings) void controller.placeSaved(record.id, record.collectionId, to);
            }}
          >
            <span class="composer-tree-method mono">{record.request.method.trim().toUpperCase()}</span>
            <span class="composer-tree-name">{record.name}</span>
          </button>
          <button type="button" name="edit-saved" aria-label={`Edit ${record.name}`} onClick={() => setEditing(record.id)}>
            Edit
          </button>
          <button type="button" name="delete-saved" aria-label={`Delete ${record.name}`} onClick={() => setAsking({ kind: "request", record })}>
            ×
          </button>
        </>
      )}
    </li>
  );

  const list = (requests: SavedRequest[]) => requests.map((r, i) => item(r, i, requests.length));

  return (
    <div class="composer-tree" data-collections={collections.length} data-saved={saved.length}>
      <div class="composer-row composer-tree-head">
        <h2>Saved requests</h2>
        <span class="spacer" />
        <button type="button" name="new-collection" onClick={() => setCreating(true)}>
          New collection
        </button>
      </div>
      {creating && (
        <NameForm
          initial=""
          label="New collection"
          name="new-collection"
          submitLabel="Create"
          onSave={(name) => controller.saveCollection(name)}
          onDone={() => setCreating(false)}
        />
      )}
      {saved.length === 0 && collections.length === 0 && (
        <p class="composer-muted">Nothing saved yet: Save keeps the open request here, in a collection or on its own.</p>
      )}
      <ul
        class={`composer-tree-list${over === "loose" ? " composer-drop-target" : ""}`}
        data-collection=""
        aria-label="Requests of no collection"
        onDragOver={(e) => allowDrop(e, "loose")}
        onDrop={(e) => dropOn(e, null, tree.loose.length)}
      >
        {list(tree.loose)}
      </ul>
      {tree.collections.map(({ collection, requests }, at) => (
        <section key={collection.id} class="composer-tree-collection" data-collection-id={collection.id} data-sort-order={collection.sortOrder}>
          <div
            class={`composer-row composer-tree-title${over === collection.id ? " composer-drop-target" : ""}`}
            draggable={editing !== collection.id}
            onDragStart={(e) => e.dataTransfer?.setData(DRAG_COLLECTION, collection.id)}
            onDragOver={(e) => allowDrop(e, collection.id)}
            onDragLeave={() => setOver(null)}
            onDrop={(e) => dropOn(e, collection.id, e.dataTransfer?.types.includes(DRAG_REQUEST) ? requests.length : -1)}
          >
            {editing === collection.id ? (
              <NameForm
                initial={collection.name}
                label={`Rename ${collection.name}`}
                name="rename-collection"
                submitLabel="Rename"
                onSave={(name) => controller.saveCollection(name, collection)}
                onDone={() => setEditing(null)}
              />
            ) : (
              <>
                <h3
                  class="composer-tree-collection-name"
                  tabIndex={0}
                  title="Alt+↑/↓ moves the collection"
                  onKeyDown={(e) => {
                    if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
                    e.preventDefault();
                    const to = at + (e.key === "ArrowUp" ? -1 : 1);
                    if (to >= 0 && to < tree.collections.length) void controller.placeCollection(collection.id, to);
                  }}
                >
                  {collection.name}
                </h3>
                <span class="composer-muted">{requests.length}</span>
                <span class="spacer" />
                <button type="button" name="rename-collection" aria-label={`Rename ${collection.name}`} onClick={() => setEditing(collection.id)}>
                  Rename
                </button>
                <button type="button" name="delete-collection" aria-label={`Delete ${collection.name}`} onClick={() => setAsking({ kind: "collection", record: collection })}>
                  ×
                </button>
              </>
            )}
          </div>
          <ul class="composer-tree-list" data-collection={collection.id} aria-label={`Requests of ${collection.name}`}>
            {requests.length === 0 ? <li class="composer-muted composer-tree-empty">Empty: drag a request here or save one into it.</li> : list(requests)}
          </ul>
        </section>
      ))}
      {asking && (
        <ConfirmDialog
          title={asking.kind === "request" ? "Delete this saved request?" : "Delete this collection?"}
          message={
            asking.kind === "request"
              ? `${asking.record.name} is deleted; an open tab of it stays open, unsaved.`
              : `${asking.record.name} is deleted; its saved requests stay, with no collection.`
          }
          action={asking.kind === "request" ? "Delete request" : "Delete collection"}
          onConfirm={() => {
            const target = asking;
            setAsking(null);
            const done = target.kind === "request" ? controller.deleteSaved(target.record.id) : controller.deleteCollection(target.record.id);
            void done.catch(showFailure);
          }}
          onCancel={() => setAsking(null)}
        />
      )}
    </div>
  );
}
