// The stand-in's tables. A migration is never edited once released: add a new one at the end.

#include "local/db.h"

namespace local {

// Gives the migrations in the order they apply. One entry may hold several statements, as the
// first does, so whoever runs it must execute the whole text and not just its first statement.
const std::vector<const char*>& schemaMigrations() {
    // Built once, on the first call; later calls get the same list. With foreign keys enforced, a
    // project that still has units cannot be deleted, while deleting a unit removes its
    // unit_indexes row and, through that row, its index_fields. A field row therefore needs the
    // unit_indexes row to exist first. Names are unique within their parent only: two projects may
    // each have a unit of the same name, but codes are unique across the table.
    static const std::vector<const char*> migrations = {
        // 1: projects, log units, their field indexes and the service instances.
        R"sql(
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
)sql",
    };
    return migrations;
}

}  // namespace local
