// The stand-in's tables. A migration is never edited once released: add a new one at the end.

#include "local/storage/db.h"
#include "local/storage/record_store.h"
#include "local/storage/unit_keys.h"

namespace local {

const std::vector<Migration>& schemaMigrations() {
    static const std::vector<Migration> migrations = {
        // 1: projects, log units, their field indexes and the service instances.
        {R"sql(
CREATE TABLE projects (
    id          INTEGER PRIMARY KEY,
    tenant      TEXT NOT NULL,
    region      TEXT NOT NULL,
    code        TEXT NOT NULL UNIQUE,
    name        TEXT NOT NULL,
    alias_name  TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL,
    UNIQUE (tenant, region, name)
);
CREATE TABLE units (
    id          INTEGER PRIMARY KEY,
    project_id  INTEGER NOT NULL REFERENCES projects (id) ON DELETE RESTRICT,
    code        TEXT NOT NULL UNIQUE,
    name        TEXT NOT NULL,
    alias_name  TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    ttl_days    INTEGER NOT NULL,
    tags        TEXT NOT NULL DEFAULT '{}',
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL,
    UNIQUE (project_id, name)
);
CREATE INDEX units_by_name ON units (name);
CREATE TABLE unit_indexes (
    unit_id    INTEGER PRIMARY KEY REFERENCES units (id) ON DELETE CASCADE,
    full_text  INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE index_fields (
    unit_id    INTEGER NOT NULL REFERENCES unit_indexes (unit_id) ON DELETE CASCADE,
    position   INTEGER NOT NULL,
    field_name TEXT NOT NULL,
    data_type  TEXT NOT NULL CHECK (data_type IN ('double', 'text')),
    PRIMARY KEY (unit_id, position),
    UNIQUE (unit_id, field_name)
);
CREATE TABLE instances (
    tenant      TEXT NOT NULL,
    region      TEXT NOT NULL,
    instance_id TEXT NOT NULL UNIQUE,
    status      TEXT NOT NULL,
    opened_at   INTEGER NOT NULL,
    PRIMARY KEY (tenant, region)
);
)sql"},
        // 2: log records with their full-text index, data-download tasks and the server's secrets.
        {R"sql(
CREATE TABLE counters (
    name  TEXT PRIMARY KEY,
    value INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO counters (name, value) VALUES ('arrival', 0);
-- id orders records by time: (milliseconds since 1970 << 20) | sequence within the millisecond.
-- arrival numbers the ingestion batch, so that a search can pin what existed when it began.
CREATE TABLE records (
    id      INTEGER PRIMARY KEY,
    unit_id INTEGER NOT NULL REFERENCES units (id) ON DELETE CASCADE,
    arrival INTEGER NOT NULL,
    body    TEXT NOT NULL
);
CREATE INDEX records_by_unit ON records (unit_id, id);
-- Contentless: the words live in records.body; unit holds one token naming the record's unit.
CREATE VIRTUAL TABLE record_text USING fts5 (unit, text, content = '');
INSERT INTO record_text (record_text, rank) VALUES ('automerge', 16);
CREATE TABLE download_tasks (
    id           INTEGER PRIMARY KEY,
    code         TEXT NOT NULL UNIQUE,
    unit_id      INTEGER NOT NULL REFERENCES units (id) ON DELETE CASCADE,
    from_time    INTEGER NOT NULL,
    to_time      INTEGER NOT NULL,
    query        TEXT NOT NULL,
    format       TEXT NOT NULL CHECK (format IN ('json', 'csv')),
    reverse      INTEGER NOT NULL,
    log_limit    INTEGER NOT NULL,
    arrival      INTEGER NOT NULL,
    status       TEXT NOT NULL CHECK (status IN ('queued', 'running', 'finished', 'failed')),
    progress     INTEGER NOT NULL DEFAULT 0,
    record_count INTEGER NOT NULL DEFAULT 0,
    file_bytes   INTEGER NOT NULL DEFAULT 0,
    message      TEXT NOT NULL DEFAULT '',
    created_at   INTEGER NOT NULL,
    finished_at  INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX download_tasks_by_unit ON download_tasks (unit_id, id);
CREATE INDEX download_tasks_by_status ON download_tasks (status, id);
CREATE TABLE secrets (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;
)sql"},
        // 3: request ids spent within the signature window, kept across restarts.
        {R"sql(
CREATE TABLE spent_request_ids (
    id      TEXT PRIMARY KEY,
    expires INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX spent_request_ids_by_expiry ON spent_request_ids (expires);
)sql"},
        // 4: the values of indexed fields, so that a search finds a rare value or range without
        // reading every record: numbers of double fields, whole texts of text fields.
        {R"sql(
CREATE TABLE field_numbers (
    unit_id   INTEGER NOT NULL,
    field     TEXT NOT NULL,
    value     REAL NOT NULL,
    record_id INTEGER NOT NULL,
    PRIMARY KEY (unit_id, field, value, record_id)
) WITHOUT ROWID;
CREATE TABLE field_texts (
    unit_id   INTEGER NOT NULL,
    field     TEXT NOT NULL,
    value     TEXT NOT NULL,
    record_id INTEGER NOT NULL,
    PRIMARY KEY (unit_id, field, value, record_id)
) WITHOUT ROWID;
)sql"},
        // (Migration 4 once filled these tables here; migration 5 replaces them and fills the new
        // ones, which is all a database still below 4 needs.)
        // 5: smaller indexes for the same searches. A field's values are kept as packed lists of
        // record keys, one row for up to 128 records with the same value, and name the
        // field by its position in the unit's index; records_by_unit goes, as every record's unit
        // token in the full text lists a unit's records in the same order; the full text keeps no
        // per-record sizes, which nothing ranks by.
        {R"sql(
DROP TABLE field_numbers;
DROP TABLE field_texts;
CREATE TABLE field_numbers (
    unit_id  INTEGER NOT NULL,
    field    INTEGER NOT NULL,
    value    REAL NOT NULL,
    first_id INTEGER NOT NULL,
    ids      BLOB NOT NULL,
    PRIMARY KEY (unit_id, field, value, first_id)
) WITHOUT ROWID;
CREATE TABLE field_texts (
    unit_id  INTEGER NOT NULL,
    field    INTEGER NOT NULL,
    value    TEXT NOT NULL,
    first_id INTEGER NOT NULL,
    ids      BLOB NOT NULL,
    PRIMARY KEY (unit_id, field, value, first_id)
) WITHOUT ROWID;
DROP INDEX records_by_unit;
DROP TABLE record_text;
CREATE VIRTUAL TABLE record_text USING fts5 (unit, text, content = '', columnsize = 0);
INSERT INTO record_text (record_text, rank) VALUES ('automerge', 16);
)sql",
         reindexAllRecords},
        // 6: long work done in the background, a short transaction at a time, each step recorded in
        // the transaction that does it. A field's number in the value tables (position) stays
        // with it for as long as the index keeps it, so that an index update rebuilds only the
        // fields it adds; list_order is the field's place in the index as shown. A deleted unit
        // moves at once to the project with empty tenant and code, which no caller sees, while its
        // records are removed behind.
        {R"sql(
ALTER TABLE index_fields ADD COLUMN list_order INTEGER NOT NULL DEFAULT 0;
UPDATE index_fields SET list_order = position;
CREATE TABLE background_work (
    id          INTEGER PRIMARY KEY,
    kind        TEXT NOT NULL CHECK (kind IN ('removeUnit', 'indexField', 'dropField')),
    unit_id     INTEGER NOT NULL,
    tenant      TEXT NOT NULL,
    region      TEXT NOT NULL,
    unit_code   TEXT NOT NULL,
    field       INTEGER NOT NULL DEFAULT -1,
    field_name  TEXT NOT NULL DEFAULT '',
    arrival     INTEGER NOT NULL DEFAULT 0,
    next_key    INTEGER NOT NULL DEFAULT 0,
    done        INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL
);
CREATE INDEX background_work_by_unit ON background_work (unit_id, field);
INSERT INTO projects (tenant, region, code, name, created_at, updated_at) VALUES ('', '', '', '', 0, 0);
)sql"},
        // 7: the full text names the words' column first. A position list is shorter for words of
        // the first column, and every record has many more words than its one unit token. Each unit
        // gets a dictionary, trained from its first records, to compress the later ones with; its id
        // names it in every frame, and is never reused.
        {R"sql(
CREATE TABLE record_dictionaries (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    unit_id INTEGER NOT NULL UNIQUE REFERENCES units (id) ON DELETE CASCADE,
    bytes   BLOB NOT NULL
);
DROP TABLE record_text;
CREATE VIRTUAL TABLE record_text USING fts5 (text, unit, content = '', columnsize = 0);
INSERT INTO record_text (record_text, rank) VALUES ('automerge', 16);
)sql",
         reindexAllText},
        // 8: the number of records each unit holds, kept as records arrive, so that a list of units can
        // say it without counting them.
        {R"sql(
ALTER TABLE units ADD COLUMN record_count INTEGER NOT NULL DEFAULT 0;
UPDATE units SET record_count = counted.n
    FROM (SELECT unit_id, count(*) AS n FROM records GROUP BY unit_id) AS counted
    WHERE counted.unit_id = units.id;
)sql"},
        // 9: the full text gathers up to 16 MiB of words in memory before it writes them out, so
        // that a large load makes fewer, larger pieces of index to merge later (faster, and smaller
        // on disk), where the default of 1 MiB makes many.
        {R"sql(
INSERT INTO record_text (record_text, rank) VALUES ('hashsize', 16777216);
)sql"},
        // 10: the keys of each unit's records as packed lists, each within an hour of its first key,
        // so that a search reads a unit's records in a range from a few rows, where walking the
        // unit's token in the full text costs many times more a record.
        {R"sql(
CREATE TABLE unit_keys (
    unit_id  INTEGER NOT NULL,
    first_id INTEGER NOT NULL,
    ids      BLOB NOT NULL,
    PRIMARY KEY (unit_id, first_id)
) WITHOUT ROWID;
)sql",
         indexAllUnitKeys},
        // 11: the full text merges its pieces a bounded share at a time, within the writes that add
        // them. At the default of 16 pieces on one level it also merged the whole level at once in the
        // write that made the 16th: each short step removing a deleted unit's words adds a piece, and
        // one of those steps then rewrote most of the index, holding every other writer for seconds.
        // A level is merged at once now only when the bounded merging has fallen 64 pieces behind.
        {R"sql(
INSERT INTO record_text (record_text, rank) VALUES ('crisismerge', 64);
)sql"},
        // 12: a list of a field value's records keeps within an hour of its first record, as the lists
        // of a unit's keys do, so that a search reads only the lists near its range rather than every
        // list since the value was first seen; older lists that reach further are written again.
        {"", boundAllValueLists},
        // 13: a finished task's file is removed once it is kept long enough; the task stays, and
        // says when its file went.
        {R"sql(
ALTER TABLE download_tasks ADD COLUMN expired_at INTEGER NOT NULL DEFAULT 0;
)sql"},
    };
    return migrations;
}

}  // namespace local
