import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";

import { showFailure } from "../app/failures";
import { acceptDrops, saveFile } from "../app/files";
import { useServices } from "../app/services";
import { FileButton, ImportOutcome } from "../composer/ComposerScreen";
import { fileNameFor } from "../composer/model";
import type { TrafficController } from "./controller";
import {
  CONTENTS,
  type ExchangeFacets,
  type ExchangeFilter,
  type FacetCount,
  type SavedFilter,
  type SearchSuggestion,
  type Session,
  STATUSES,
  TRANSPORTS,
} from "./model";

const SUGGEST_DELAY_MS = 150;

function label(value: string, count: number | undefined): string {
  return count === undefined ? value : `${value} (${count})`;
}

function Choice(props: {
  name: string;
  title: string;
  value: string | null | undefined;
  values: readonly string[];
  counts: Record<string, number> | undefined;
  onPick: (value: string | null) => void;
}) {
  return (
    <label class="traffic-filter-choice">
      <span>{props.title}</span>
      <select
        name={props.name}
        value={props.value ?? "all"}
        onChange={(e) => {
          const value = (e.target as HTMLSelectElement).value;
          props.onPick(value === "all" ? null : value);
        }}
      >
        <option value="all">All</option>
        {props.values.map((v) => (
          <option key={v} value={v}>
            {label(v, props.counts?.[v])}
          </option>
        ))}
      </select>
    </label>
  );
}

function FacetChoice(props: {
  name: string;
  title: string;
  value: string | null | undefined;
  facets: FacetCount[] | undefined;
  onPick: (value: string | null) => void;
}) {
  const entries = props.facets ?? [];
  const current = props.value ?? null;
  const listed = current === null || entries.some((f) => f.value === current);
  return (
    <label class="traffic-filter-choice">
      <span>{props.title}</span>
      <select
        name={props.name}
        value={current ?? ""}
        onChange={(e) => {
          const value = (e.target as HTMLSelectElement).value;
          props.onPick(value === "" ? null : value);
        }}
      >
        <option value="">All</option>
        {!listed && <option value={current!}>{current}</option>}
        {entries.map((f) => (
          <option key={f.value} value={f.value}>
            {label(f.value, f.count)}
          </option>
        ))}
      </select>
    </label>
  );
}

// The search field is a combobox: its suggestions are a list box that the arrow keys walk,
// Enter picks the active one (or searches when none is), Escape closes it.
function SearchBox({ controller }: { controller: TrafficController }) {
  const { invoke } = useServices().ipc;
  const text = useSignal(controller.filter.value.search ?? "");
  const suggestions = useSignal<SearchSuggestion[]>([]);
  const active = useSignal(-1);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const asked = useRef(0);

  useEffect(() => {
    text.value = controller.filter.value.search ?? "";
  }, [controller.filter.value.search]);
  useEffect(() => () => clearTimeout(timer.current), []);

  const show = (found: SearchSuggestion[]) => {
    suggestions.value = found;
    active.value = -1;
  };

  const ask = (prefix: string) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      const ticket = ++asked.current;
      try {
        const found = await invoke<SearchSuggestion[]>("search_exchange_suggestions", {
          prefix,
          sessionId: controller.filter.value.sessionId ?? null,
          limit: 10,
        });
        // Answers may come out of order: only the latest question's is shown.
        if (ticket === asked.current) show(found);
      } catch (error) {
        showFailure(error);
      }
    }, SUGGEST_DELAY_MS);
  };

  const pick = (s: SearchSuggestion) => {
    show([]);
    text.value = "";
    controller.setFilter(s.kind === "host" ? { domain: s.value, search: null } : { app: s.value, search: null });
  };

  const list = suggestions.value;
  const open = list.length > 0;
  const optionId = (i: number) => `search-suggestion-${i}`;
  return (
    <div class="traffic-search">
      <input
        type="text"
        name="search"
        role="combobox"
        aria-label="Search traffic"
        aria-autocomplete="list"
        aria-expanded={open}
        aria-controls="search-suggestions"
        aria-activedescendant={open && active.value >= 0 ? optionId(active.value) : undefined}
        placeholder="Search method, host, path, status…"
        value={text.value}
        onInput={(e) => {
          text.value = (e.target as HTMLInputElement).value;
          ask(text.value);
        }}
        onBlur={() => show([])}
        onKeyDown={(e) => {
          if ((e.key === "ArrowDown" || e.key === "ArrowUp") && open && !e.ctrlKey) {
            e.preventDefault();
            // Past either end the field itself is active again.
            const next = active.value + (e.key === "ArrowDown" ? 1 : -1);
            active.value = next >= list.length ? -1 : next < -1 ? list.length - 1 : next;
          } else if (e.key === "Enter") {
            const chosen = open && active.value >= 0 ? list[active.value] : undefined;
            if (chosen) {
              pick(chosen);
              return;
            }
            clearTimeout(timer.current);
            asked.current++;
            show([]);
            controller.setFilter({ search: text.value });
          } else if (e.key === "Escape" && open) {
            e.preventDefault();
            show([]);
          }
        }}
      />
      <ul id="search-suggestions" class="traffic-suggestions" role="listbox" aria-label="Suggestions" hidden={!open}>
        {list.map((s, i) => (
          <li
            key={`${s.kind}:${s.value}`}
            id={optionId(i)}
            role="option"
            aria-selected={i === active.value}
            class={i === active.value ? "traffic-suggestion active" : "traffic-suggestion"}
            data-kind={s.kind}
            data-value={s.value}
            // Keeps the focus in the field, so the click is not lost to its blur.
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => pick(s)}
          >
            <span class="traffic-suggestion-kind">{s.kind === "host" ? "Host" : "Client"}</span>
            <span class="traffic-suggestion-value">{s.value}</span>
            <span class="traffic-suggestion-count">{s.count}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

// The chosen session's HAR export, and HAR import (the file picker, or a file dropped anywhere on
// the screen): the import's outcome shows under the bar, and the app store reloads the sessions.
function SessionMenu({ session }: { session: Session | undefined }) {
  const { composer, ipc, traffic } = useServices();
  const open = useSignal(false);
  const saved = useSignal<string | null>(null);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const screen = menu.current?.closest<HTMLElement>("[data-screen]");
    return screen ? acceptDrops(screen, (files) => void composer.importHar(files[0]!)) : undefined;
  }, []);

  const exportHar = async () => {
    open.value = false;
    if (!session) return;
    saved.value = `Exporting ${session.name}…`;
    try {
      const har = await ipc.invoke<string>("export_session_har", { sessionId: session.id });
      const outcome = await saveFile(fileNameFor(session.name, "har"), new Blob([har], { type: "application/json" }));
      saved.value =
        outcome.status === "saved" ? `Saved ${outcome.name}.` : outcome.status === "cancelled" ? "The export was not saved." : `Saving failed: ${outcome.message}`;
    } catch (error) {
      // The core's limits (256 MiB, 5,000 exchanges) answer here with their message.
      saved.value = null;
      showFailure(error);
    }
  };

  return (
    <>
      <div class="traffic-session-menu" ref={menu}>
        <button type="button" name="session-menu" aria-haspopup="menu" aria-expanded={open.value} onClick={() => (open.value = !open.value)}>
          HAR ▾
        </button>
        {open.value && (
          <div class="traffic-session-menu-items" role="menu" onKeyDown={(e) => e.key === "Escape" && (open.value = false)}>
            <button
              type="button"
              role="menuitem"
              name="export-session-har"
              disabled={!session}
              title={session ? undefined : "Choose a session first"}
              onClick={() => void exportHar()}
            >
              {session ? `Export ${session.name} as HAR` : "Export session as HAR (choose a session first)"}
            </button>
            <FileButton name="import-har" label="Import HAR file…" accept=".har,application/json" onFile={(f) => {
              open.value = false;
              void composer.importHar(f);
            }} />
          </div>
        )}
        {saved.value && <span class="traffic-session-menu-outcome" data-outcome={saved.value}>{saved.value}</span>}
      </div>
      <div class="traffic-session-import">
        <ImportOutcome
          state={composer.harImport.value}
          kind="har"
          onShowSession={(id) => traffic.setFilter({ sessionId: id })}
          onDismiss={() => (composer.harImport.value = { state: "idle" })}
        />
      </div>
    </>
  );
}

// The sessions are the app store's: it reloads them after every command that changes them.
function SessionControls({ controller }: { controller: TrafficController }) {
  const { ipc, store } = useServices();
  const { invoke } = ipc;
  const sessions: Session[] = store.sessions.value ?? [];
  const naming = useSignal(false);
  const name = useSignal("");
  const selected = controller.filter.value.sessionId ?? "";

  const load = () => void store.reloadSessions();

  const create = async () => {
    try {
      const made = await invoke<Session>("create_session", { name: name.value });
      naming.value = false;
      name.value = "";
      await store.reloadSessions();
      controller.setFilter({ sessionId: made.id });
    } catch (error) {
      showFailure(error);
    }
  };

  const end = async () => {
    if (!selected) return;
    try {
      await invoke<Session>("end_session", { sessionId: selected });
    } catch (error) {
      showFailure(error);
    }
  };

  const current = sessions.find((s) => s.id === selected);
  return (
    <div class="traffic-sessions">
      <label class="traffic-filter-choice">
        <span>Session</span>
        <select
          name="session"
          value={selected}
          onFocus={load}
          onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            controller.setFilter({ sessionId: id === "" ? null : id });
          }}
        >
          <option value="">All sessions</option>
          {sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.endedAt ? s.name : `${s.name} (open)`}
            </option>
          ))}
        </select>
      </label>
      {naming.value ? (
        <span class="traffic-inline-form">
          <input
            name="session-name"
            placeholder="Session name"
            value={name.value}
            onInput={(e) => (name.value = (e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && void create()}
          />
          <button type="button" name="create-session" onClick={() => void create()}>
            Create
          </button>
          <button type="button" onClick={() => (naming.value = false)}>
            Cancel
          </button>
        </span>
      ) : (
        <button type="button" name="new-session" onClick={() => (naming.value = true)}>
          New session
        </button>
      )}
      <button type="button" name="end-session" disabled={!current || current.endedAt !== null} onClick={() => void end()}>
        End session
      </button>
      <SessionMenu session={current} />
    </div>
  );
}

function SavedFilters({ controller }: { controller: TrafficController }) {
  const { invoke } = useServices().ipc;
  const list = useSignal<SavedFilter[]>([]);
  const chosen = useSignal("");
  const name = useSignal("");

  const load = async () => {
    try {
      list.value = await invoke<SavedFilter[]>("list_saved_filters");
    } catch (error) {
      showFailure(error);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const save = async () => {
    const f = controller.filter.value;
    try {
      const saved = await invoke<SavedFilter>("save_saved_filter", {
        input: {
          name: name.value,
          filter: {
            search: f.search ?? "",
            transport: f.transport ?? "all",
            content: f.content ?? "all",
            status: f.status ?? "all",
            app: f.app ?? null,
            domain: f.domain ?? null,
          },
        },
      });
      name.value = "";
      await load();
      chosen.value = saved.id;
    } catch (error) {
      showFailure(error);
    }
  };

  const apply = () => {
    const saved = list.value.find((s) => s.id === chosen.value);
    if (!saved) return;
    const f = saved.filter;
    controller.setFilter({
      search: f.search === "" ? null : f.search,
      transport: f.transport === "all" ? null : f.transport,
      content: f.content === "all" ? null : f.content,
      status: f.status === "all" ? null : f.status,
      app: f.app,
      domain: f.domain,
    });
  };

  const remove = async () => {
    if (!chosen.value) return;
    try {
      await invoke<boolean>("delete_saved_filter", { filterId: chosen.value });
      chosen.value = "";
      await load();
    } catch (error) {
      showFailure(error);
    }
  };

  return (
    <div class="traffic-saved-filters">
      <select name="saved-filter" value={chosen.value} onChange={(e) => (chosen.value = (e.target as HTMLSelectElement).value)}>
        <option value="">Saved filters</option>
        {list.value.map((s) => (
          <option key={s.id} value={s.id}>
            {s.name}
          </option>
        ))}
      </select>
      <button type="button" name="apply-filter" disabled={!chosen.value} onClick={apply}>
        Apply
      </button>
      <button type="button" name="delete-filter" disabled={!chosen.value} onClick={() => void remove()}>
        Delete
      </button>
      <input
        name="filter-name"
        placeholder="Save current as…"
        value={name.value}
        onInput={(e) => (name.value = (e.target as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === "Enter" && void save()}
      />
      <button type="button" name="save-filter" onClick={() => void save()}>
        Save
      </button>
    </div>
  );
}

export function FiltersBar({ controller }: { controller: TrafficController }) {
  void controller.version.value;
  const facets: ExchangeFacets | null = controller.window.facets;
  const f: ExchangeFilter = controller.filter.value;
  const set = (change: Partial<ExchangeFilter>) => controller.setFilter(change);
  const active = Object.entries(f).some(([key, v]) => key !== "sessionId" && v !== null && v !== undefined && v !== "");
  return (
    <div class="traffic-filters">
      <div class="traffic-filters-row">
        <SessionControls controller={controller} />
        <SearchBox controller={controller} />
      </div>
      <div class="traffic-filters-row">
        <Choice name="transport" title="Transport" value={f.transport} values={TRANSPORTS} counts={facets?.transports} onPick={(v) => set({ transport: v })} />
        <Choice name="content" title="Content" value={f.content} values={CONTENTS} counts={facets?.contents} onPick={(v) => set({ content: v })} />
        <Choice name="status" title="Status" value={f.status} values={STATUSES} counts={facets?.statuses} onPick={(v) => set({ status: v })} />
        <FacetChoice name="client" title="Client" value={f.app} facets={facets?.apps} onPick={(v) => set({ app: v })} />
        <FacetChoice name="host" title="Host" value={f.domain} facets={facets?.domains} onPick={(v) => set({ domain: v })} />
        <button
          type="button"
          name="clear-filters"
          disabled={!active}
          onClick={() => set({ search: null, transport: null, content: null, status: null, app: null, domain: null })}
        >
          Clear filters
        </button>
        <SavedFilters controller={controller} />
      </div>
    </div>
  );
}
