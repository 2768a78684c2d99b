#include "tamberlow/traffic_storage/migrations.hpp"

// The migration texts are part of every existing database's ledger (their SHA-384 is stored when
// applied): never edit a text once released; add a new version instead.
namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kInitial = R"sql(PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  exchange_count INTEGER NOT NULL DEFAULT 0,
  notes TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_started_at ON sessions (started_at DESC);

CREATE TABLE IF NOT EXISTS traffic_exchanges (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL DEFAULT 0,
  method TEXT NOT NULL,
  scheme TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  path TEXT NOT NULL,
  query_string TEXT NOT NULL DEFAULT '',
  query_params_json TEXT NOT NULL DEFAULT '[]',
  http_version TEXT NOT NULL DEFAULT 'HTTP/1.1',
  response_http_version TEXT,
  protocol TEXT NOT NULL DEFAULT 'http/1.1',
  status_code INTEGER,
  status_text TEXT,
  request_body_id TEXT,
  response_body_id TEXT,
  client_address TEXT,
  upload_bytes INTEGER NOT NULL DEFAULT 0,
  download_bytes INTEGER NOT NULL DEFAULT 0,
  request_headers_bytes INTEGER NOT NULL DEFAULT 0,
  response_headers_bytes INTEGER NOT NULL DEFAULT 0,
  tls_json TEXT,
  timing_json TEXT NOT NULL,
  websocket_json TEXT,
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  content_type TEXT,
  is_websocket INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  started_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_host ON traffic_exchanges (host);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_method ON traffic_exchanges (method);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_status ON traffic_exchanges (status_code);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_started_at ON traffic_exchanges (started_at DESC);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_session ON traffic_exchanges (session_id, sequence);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_protocol ON traffic_exchanges (protocol);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_state ON traffic_exchanges (state);

CREATE TRIGGER IF NOT EXISTS trg_traffic_exchange_insert
AFTER INSERT ON traffic_exchanges
BEGIN
  UPDATE sessions SET exchange_count = exchange_count + 1 WHERE id = NEW.session_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_traffic_exchange_delete
AFTER DELETE ON traffic_exchanges
BEGIN
  UPDATE sessions SET exchange_count = MAX(exchange_count - 1, 0) WHERE id = OLD.session_id;
END;

CREATE TABLE IF NOT EXISTS traffic_headers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  exchange_id TEXT NOT NULL REFERENCES traffic_exchanges (id) ON DELETE CASCADE,
  direction TEXT NOT NULL CHECK (direction IN ('request', 'response')),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_traffic_headers_exchange
  ON traffic_headers (exchange_id, direction, position);

CREATE TABLE IF NOT EXISTS traffic_bodies (
  id TEXT PRIMARY KEY NOT NULL,
  exchange_id TEXT NOT NULL REFERENCES traffic_exchanges (id) ON DELETE CASCADE,
  direction TEXT NOT NULL CHECK (direction IN ('request', 'response')),
  file_path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  captured_bytes INTEGER NOT NULL,
  truncated INTEGER NOT NULL DEFAULT 0,
  content_type TEXT,
  sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (exchange_id, direction)
);
CREATE INDEX IF NOT EXISTS idx_traffic_bodies_exchange ON traffic_bodies (exchange_id);

CREATE TABLE IF NOT EXISTS traffic_tags (
  exchange_id TEXT NOT NULL REFERENCES traffic_exchanges (id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (exchange_id, tag)
);

CREATE TABLE IF NOT EXISTS saved_filters (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  filter_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS websocket_sessions (
  id TEXT PRIMARY KEY NOT NULL,
  exchange_id TEXT NOT NULL REFERENCES traffic_exchanges (id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  protocol TEXT,
  status TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  close_code INTEGER,
  close_reason TEXT,
  frame_count INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_websocket_sessions_exchange ON websocket_sessions (exchange_id);

CREATE TABLE IF NOT EXISTS websocket_frames (
  id TEXT PRIMARY KEY NOT NULL,
  websocket_session_id TEXT NOT NULL REFERENCES websocket_sessions (id) ON DELETE CASCADE,
  direction TEXT NOT NULL CHECK (direction IN ('incoming', 'outgoing')),
  frame_type TEXT NOT NULL,
  payload_size INTEGER NOT NULL,
  captured_bytes INTEGER NOT NULL DEFAULT 0,
  payload_file TEXT,
  payload_preview TEXT,
  truncated INTEGER NOT NULL DEFAULT 0,
  timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_websocket_frames_session
  ON websocket_frames (websocket_session_id, timestamp);

CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS saved_requests (
  id TEXT PRIMARY KEY NOT NULL,
  collection_id TEXT REFERENCES collections (id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  headers_json TEXT NOT NULL DEFAULT '[]',
  body TEXT,
  body_type TEXT,
  auth_json TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_saved_requests_collection
  ON saved_requests (collection_id, sort_order);

CREATE TABLE IF NOT EXISTS environments (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS environment_variables (
  id TEXT PRIMARY KEY NOT NULL,
  environment_id TEXT NOT NULL REFERENCES environments (id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  is_secret INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (environment_id, key)
);

CREATE TABLE IF NOT EXISTS proxy_rules (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  priority INTEGER NOT NULL DEFAULT 100,
  match_json TEXT NOT NULL,
  actions_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_proxy_rules_priority ON proxy_rules (enabled, priority);

CREATE TABLE IF NOT EXISTS breakpoints (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  phase TEXT NOT NULL CHECK (phase IN ('request', 'response')),
  match_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ai_analyses (
  id TEXT PRIMARY KEY NOT NULL,
  exchange_id TEXT NOT NULL REFERENCES traffic_exchanges (id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  severity TEXT NOT NULL,
  confidence REAL NOT NULL,
  analysis_json TEXT NOT NULL,
  redaction_profile_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_analyses_exchange ON ai_analyses (exchange_id);

CREATE TABLE IF NOT EXISTS redaction_profiles (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  rules_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mcp_audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  client_name TEXT,
  arguments_json TEXT,
  outcome TEXT NOT NULL,
  approved INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_mcp_audit_log_timestamp ON mcp_audit_log (timestamp DESC);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kTrafficClient =
    R"sql(ALTER TABLE traffic_exchanges ADD COLUMN user_agent TEXT;
ALTER TABLE traffic_exchanges ADD COLUMN client_app TEXT;
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_client ON traffic_exchanges (client_app);
)sql";

constexpr std::string_view kContentTypes =
    R"sql(ALTER TABLE traffic_exchanges ADD COLUMN request_content_type TEXT;
ALTER TABLE traffic_exchanges ADD COLUMN response_content_type TEXT;
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_request_content_type
  ON traffic_exchanges (request_content_type);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_response_content_type
  ON traffic_exchanges (response_content_type);
)sql";

constexpr std::string_view kScripts = R"sql(CREATE TABLE IF NOT EXISTS scripts (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  priority INTEGER NOT NULL DEFAULT 100,
  phase TEXT NOT NULL CHECK (phase IN ('request', 'response', 'both')),
  code TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_scripts_order ON scripts (enabled, priority, name);
)sql";

constexpr std::string_view kWebsocketSequence =
    R"sql(ALTER TABLE websocket_frames ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_websocket_frames_sequence
  ON websocket_frames (websocket_session_id, sequence);
)sql";

constexpr std::string_view kScriptSharedState =
    R"sql(CREATE TABLE IF NOT EXISTS script_shared_state (
  id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kComposerRequests =
    R"sql(ALTER TABLE saved_requests ADD COLUMN query_json TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr std::string_view kMcpApprovals = R"sql(CREATE TABLE IF NOT EXISTS mcp_approval_requests (
  id TEXT PRIMARY KEY NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  client_name TEXT,
  tool_name TEXT NOT NULL,
  arguments_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  approved INTEGER,
  result_json TEXT,
  error TEXT,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_mcp_approval_status ON mcp_approval_requests (status, created_at);
)sql";

constexpr std::string_view kAiSettings = R"sql(CREATE TABLE IF NOT EXISTS ai_provider_settings (
  id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
  settings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The backfill follows the write-time content classifier rule for rule; trim() removes only
// spaces here, where the writer trims all Unicode white space.
constexpr std::string_view kExchangeScale =
    R"sql(ALTER TABLE traffic_exchanges ADD COLUMN content_kind TEXT NOT NULL DEFAULT 'other';
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_content_kind ON traffic_exchanges (content_kind);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_client_app ON traffic_exchanges (client_app);
CREATE INDEX IF NOT EXISTS idx_traffic_exchanges_session_started
  ON traffic_exchanges (session_id, started_at DESC, sequence DESC);

UPDATE traffic_exchanges
SET content_kind = classified.kind
FROM (
  SELECT id,
    CASE
      WHEN instr(req, 'x-www-form-urlencoded') > 0 OR instr(req, 'multipart/form-data') > 0
        OR instr(resp, 'x-www-form-urlencoded') > 0 OR instr(resp, 'multipart/form-data') > 0
        OR instr(summary, 'x-www-form-urlencoded') > 0 OR instr(summary, 'multipart/form-data') > 0
        THEN 'form'
      WHEN instr(req, 'graphql') > 0 OR instr(resp, 'graphql') > 0 OR instr(summary, 'graphql') > 0
        THEN 'graphql'
      WHEN instr(path_query, 'graphql') > 0
        AND (instr(resp, 'json') > 0 OR instr(summary, 'json') > 0
             OR (req = '' AND resp = '' AND summary = ''))
        THEN 'graphql'
      WHEN instr(primary_type, 'json') > 0 THEN 'json'
      WHEN instr(primary_type, 'xhtml') > 0 THEN 'document'
      WHEN instr(primary_type, 'xml') > 0 THEN 'xml'
      WHEN instr(primary_type, 'javascript') > 0 OR instr(primary_type, 'ecmascript') > 0 THEN 'js'
      WHEN primary_type = 'text/css' THEN 'css'
      WHEN substr(primary_type, 1, 9) = 'text/html'
        OR primary_type IN ('application/pdf', 'application/rtf')
        OR instr(primary_type, 'msword') > 0 OR instr(primary_type, 'officedocument') > 0
        THEN 'document'
      WHEN substr(primary_type, 1, 6) IN ('image/', 'audio/', 'video/') THEN 'media'
      ELSE 'other'
    END AS kind
  FROM (
    SELECT id, req, resp, summary, path_query,
      CASE WHEN resp <> '' THEN resp WHEN req <> '' THEN req ELSE summary END AS primary_type
    FROM (
      SELECT id,
        trim(CASE WHEN instr(lower(coalesce(request_content_type, '')), ';') > 0
             THEN substr(lower(request_content_type), 1,
                         instr(lower(request_content_type), ';') - 1)
             ELSE lower(coalesce(request_content_type, '')) END, ' ') AS req,
        trim(CASE WHEN instr(lower(coalesce(response_content_type, '')), ';') > 0
             THEN substr(lower(response_content_type), 1,
                         instr(lower(response_content_type), ';') - 1)
             ELSE lower(coalesce(response_content_type, '')) END, ' ') AS resp,
        trim(CASE WHEN instr(lower(coalesce(content_type, '')), ';') > 0
             THEN substr(lower(content_type), 1, instr(lower(content_type), ';') - 1)
             ELSE lower(coalesce(content_type, '')) END, ' ') AS summary,
        lower(path || '?' || coalesce(query_string, '')) AS path_query
      FROM traffic_exchanges
    )
  )
) AS classified
WHERE traffic_exchanges.id = classified.id;
)sql";

constexpr std::string_view kInterceptors = R"sql(CREATE TABLE IF NOT EXISTS interceptor_state (
  id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS interceptor_rules (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  action TEXT NOT NULL CHECK (action IN ('allow', 'block')),
  host_pattern TEXT NOT NULL,
  path_prefix TEXT,
  method TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_interceptor_rules_action ON interceptor_rules (action, host_pattern);
)sql";

// Exchanges per session and per combination of the columns the list filters and facets read, so
// a page's facets and the total of a filter without a search read these groups instead of the
// rows. The group columns have no declared type, so each holds its row's value exactly as
// stored, and a group matches a row by IS (NULLs are one group, as in GROUP BY). The triggers
// keep the counts in the statement that changes a row, whoever writes it.
constexpr std::string_view kTrafficListCounts =
    R"sql(CREATE TABLE IF NOT EXISTS traffic_list_counts (
  session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app, host,
  exchanges INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_traffic_list_counts_group ON traffic_list_counts
  (session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app, host);

CREATE TRIGGER IF NOT EXISTS trg_traffic_list_counts_insert AFTER INSERT ON traffic_exchanges
BEGIN
  UPDATE traffic_list_counts SET exchanges = exchanges + 1
  WHERE session_id IS new.session_id AND scheme IS new.scheme AND is_websocket IS new.is_websocket
    AND protocol IS new.protocol AND status_code IS new.status_code AND state IS new.state
    AND content_kind IS new.content_kind AND client_app IS new.client_app AND host IS new.host;
  INSERT INTO traffic_list_counts
    (session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app, host,
     exchanges)
  SELECT new.session_id, new.scheme, new.is_websocket, new.protocol, new.status_code, new.state,
    new.content_kind, new.client_app, new.host, 1
  WHERE changes() = 0;
END;

CREATE TRIGGER IF NOT EXISTS trg_traffic_list_counts_delete AFTER DELETE ON traffic_exchanges
BEGIN
  UPDATE traffic_list_counts SET exchanges = exchanges - 1
  WHERE session_id IS old.session_id AND scheme IS old.scheme AND is_websocket IS old.is_websocket
    AND protocol IS old.protocol AND status_code IS old.status_code AND state IS old.state
    AND content_kind IS old.content_kind AND client_app IS old.client_app AND host IS old.host;
  DELETE FROM traffic_list_counts
  WHERE session_id IS old.session_id AND scheme IS old.scheme AND is_websocket IS old.is_websocket
    AND protocol IS old.protocol AND status_code IS old.status_code AND state IS old.state
    AND content_kind IS old.content_kind AND client_app IS old.client_app AND host IS old.host
    AND exchanges <= 0;
END;

CREATE TRIGGER IF NOT EXISTS trg_traffic_list_counts_update
AFTER UPDATE OF session_id, scheme, is_websocket, protocol, status_code, state, content_kind,
  client_app, host ON traffic_exchanges
WHEN old.session_id IS NOT new.session_id OR old.scheme IS NOT new.scheme
  OR old.is_websocket IS NOT new.is_websocket OR old.protocol IS NOT new.protocol
  OR old.status_code IS NOT new.status_code OR old.state IS NOT new.state
  OR old.content_kind IS NOT new.content_kind OR old.client_app IS NOT new.client_app
  OR old.host IS NOT new.host
BEGIN
  UPDATE traffic_list_counts SET exchanges = exchanges - 1
  WHERE session_id IS old.session_id AND scheme IS old.scheme AND is_websocket IS old.is_websocket
    AND protocol IS old.protocol AND status_code IS old.status_code AND state IS old.state
    AND content_kind IS old.content_kind AND client_app IS old.client_app AND host IS old.host;
  DELETE FROM traffic_list_counts
  WHERE session_id IS old.session_id AND scheme IS old.scheme AND is_websocket IS old.is_websocket
    AND protocol IS old.protocol AND status_code IS old.status_code AND state IS old.state
    AND content_kind IS old.content_kind AND client_app IS old.client_app AND host IS old.host
    AND exchanges <= 0;
  UPDATE traffic_list_counts SET exchanges = exchanges + 1
  WHERE session_id IS new.session_id AND scheme IS new.scheme AND is_websocket IS new.is_websocket
    AND protocol IS new.protocol AND status_code IS new.status_code AND state IS new.state
    AND content_kind IS new.content_kind AND client_app IS new.client_app AND host IS new.host;
  INSERT INTO traffic_list_counts
    (session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app, host,
     exchanges)
  SELECT new.session_id, new.scheme, new.is_websocket, new.protocol, new.status_code, new.state,
    new.content_kind, new.client_app, new.host, 1
  WHERE changes() = 0;
END;

INSERT INTO traffic_list_counts
    (session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app, host,
     exchanges)
SELECT session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app,
  host, COUNT(*)
FROM traffic_exchanges
GROUP BY session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app,
  host;
)sql";

// An index in list order behind the content filter, so its pages are read newest first and stop
// when full instead of sorting every exchange of the kind (0.8 s at 1,000,000 rows). The same on
// the host or the client is left out: a host's page sorts only that host's rows, and a client
// filter matches enough rows to fill its page early from the start-time index.
constexpr std::string_view kListOrderIndexes =
    R"sql(CREATE INDEX IF NOT EXISTS idx_list_kind_order
  ON traffic_exchanges (content_kind, started_at DESC, sequence DESC);
)sql";

// Trigrams of the searched columns of each exchange that is no longer pending (A-Z folded as
// lower() does), for finding the few rows that can hold a search term of three or more
// characters. It only narrows: the index keeps no positions, and every candidate is tested
// against the row itself. A window that crosses from one column to the next holds the joining
// space, and searches use only windows without a space, so each column's text is indexed once
// (a content type repeated in the next column is left out).
//
// Saves do not index: an index write per save transaction cost a third of the save rate (each
// commit wrote a small segment of its own). The triggers queue a finished row in
// traffic_search_queue, and the writer indexes the queue in one transaction once it has grown
// (`index_search_queue`); queued and pending rows are candidates of every search by themselves.
// A final save only queues its row (trg_traffic_search_finish); the index itself is touched by a
// save only when a finished row's searched text changes.
// Segments are merged 16 at a time rather than 4: fewer merges for the writer, a few more
// segments for a search to read.
// A contentless delete must repeat the indexed text, which the triggers rebuild from the old
// row; rowids tie the tables, so nothing may renumber traffic_exchanges' rowids while it has
// rows (VACUUM does; clear indexes again after it).
constexpr std::string_view kTrafficSearch = R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS traffic_search
  USING fts5(text, content = '', detail = none, columnsize = 0,
    tokenize = 'trigram case_sensitive 1');
INSERT INTO traffic_search (traffic_search, rank) VALUES ('automerge', 16);
CREATE TABLE IF NOT EXISTS traffic_search_queue (id INTEGER PRIMARY KEY NOT NULL);

CREATE TRIGGER IF NOT EXISTS trg_traffic_search_insert AFTER INSERT ON traffic_exchanges
WHEN new.state <> 'pending'
BEGIN
  INSERT OR IGNORE INTO traffic_search_queue (id) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS trg_traffic_search_delete AFTER DELETE ON traffic_exchanges
WHEN old.state <> 'pending'
BEGIN
  INSERT INTO traffic_search (traffic_search, rowid, text)
  SELECT 'delete', old.rowid,
    lower(old.method || ' ' || old.host || ' ' || old.path || ' ' || old.query_string || ' ' ||
    coalesce(old.client_app, '') || ' ' || coalesce(old.content_type, '') || ' ' ||
    CASE WHEN old.request_content_type IS old.content_type THEN ''
      ELSE coalesce(old.request_content_type, '') END || ' ' ||
    CASE WHEN old.response_content_type IS old.content_type
      OR old.response_content_type IS old.request_content_type THEN ''
      ELSE coalesce(old.response_content_type, '') END || ' ' ||
    coalesce(cast(old.status_code AS text), ''))
  WHERE NOT EXISTS (SELECT 1 FROM traffic_search_queue WHERE id = old.rowid);
  DELETE FROM traffic_search_queue WHERE id = old.rowid;
END;

CREATE TRIGGER IF NOT EXISTS trg_traffic_search_finish AFTER UPDATE OF state ON traffic_exchanges
WHEN old.state = 'pending' AND new.state <> 'pending'
BEGIN
  INSERT OR IGNORE INTO traffic_search_queue (id) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS trg_traffic_search_update
AFTER UPDATE OF state, method, host, path, query_string, client_app, content_type,
  request_content_type, response_content_type, status_code ON traffic_exchanges
WHEN old.state <> 'pending' AND (new.state = 'pending'
  OR lower(old.method || ' ' || old.host || ' ' || old.path || ' ' || old.query_string || ' ' ||
    coalesce(old.client_app, '') || ' ' || coalesce(old.content_type, '') || ' ' ||
    CASE WHEN old.request_content_type IS old.content_type THEN ''
      ELSE coalesce(old.request_content_type, '') END || ' ' ||
    CASE WHEN old.response_content_type IS old.content_type
      OR old.response_content_type IS old.request_content_type THEN ''
      ELSE coalesce(old.response_content_type, '') END || ' ' ||
    coalesce(cast(old.status_code AS text), ''))
  IS NOT lower(new.method || ' ' || new.host || ' ' || new.path || ' ' || new.query_string || ' ' ||
    coalesce(new.client_app, '') || ' ' || coalesce(new.content_type, '') || ' ' ||
    CASE WHEN new.request_content_type IS new.content_type THEN ''
      ELSE coalesce(new.request_content_type, '') END || ' ' ||
    CASE WHEN new.response_content_type IS new.content_type
      OR new.response_content_type IS new.request_content_type THEN ''
      ELSE coalesce(new.response_content_type, '') END || ' ' ||
    coalesce(cast(new.status_code AS text), '')))
BEGIN
  INSERT INTO traffic_search (traffic_search, rowid, text)
  SELECT 'delete', old.rowid,
    lower(old.method || ' ' || old.host || ' ' || old.path || ' ' || old.query_string || ' ' ||
    coalesce(old.client_app, '') || ' ' || coalesce(old.content_type, '') || ' ' ||
    CASE WHEN old.request_content_type IS old.content_type THEN ''
      ELSE coalesce(old.request_content_type, '') END || ' ' ||
    CASE WHEN old.response_content_type IS old.content_type
      OR old.response_content_type IS old.request_content_type THEN ''
      ELSE coalesce(old.response_content_type, '') END || ' ' ||
    coalesce(cast(old.status_code AS text), ''))
  WHERE NOT EXISTS (SELECT 1 FROM traffic_search_queue WHERE id = old.rowid);
  DELETE FROM traffic_search_queue WHERE id = old.rowid;
  INSERT INTO traffic_search_queue (id) SELECT new.rowid WHERE new.state <> 'pending';
END;

INSERT INTO traffic_search (rowid, text)
SELECT rowid, lower(method || ' ' || host || ' ' || path || ' ' || query_string || ' ' ||
  coalesce(client_app, '') || ' ' || coalesce(content_type, '') || ' ' ||
  CASE WHEN request_content_type IS content_type THEN ''
    ELSE coalesce(request_content_type, '') END || ' ' ||
  CASE WHEN response_content_type IS content_type
    OR response_content_type IS request_content_type THEN ''
    ELSE coalesce(response_content_type, '') END || ' ' ||
  coalesce(cast(status_code AS text), ''))
FROM traffic_exchanges
WHERE state <> 'pending';
)sql";

constexpr Migration kMigrations[] = {
    {1, "initial", kInitial},
    {2, "traffic client", kTrafficClient},
    {3, "content types", kContentTypes},
    {4, "scripts", kScripts},
    {5, "websocket sequence", kWebsocketSequence},
    {6, "script shared state", kScriptSharedState},
    {7, "composer requests", kComposerRequests},
    {8, "mcp approvals", kMcpApprovals},
    {9, "ai settings", kAiSettings},
    {10, "exchange scale", kExchangeScale},
    {11, "interceptors", kInterceptors},
    {12, "traffic list counts", kTrafficListCounts},
    {13, "traffic list order", kListOrderIndexes},
    {14, "traffic search", kTrafficSearch},
};

}  // namespace

std::span<const Migration> builtin_migrations() {
  return kMigrations;
}

}  // namespace tamberlow::traffic_storage
