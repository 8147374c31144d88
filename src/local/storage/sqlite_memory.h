#pragma once
// SQLite's own allocations counted to the memory account of the request whose thread makes them
// (a prefix term's merged lists are the large ones), so that a search's limit covers the database's
// work for it as well as its key sets.

namespace local {

// Puts the counting allocator under SQLite, once per process and before its first use; when SQLite
// was already started by then, its memory goes uncounted and standard error says so.
void countSqliteMemory();

}  // namespace local
