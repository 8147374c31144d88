#pragma once
// The command line of ravix-local.

#include <string>
#include <vector>

#include "local/downloads/downloads.h"
#include "expected/expected.h"
#include "local/auth/auth.h"
#include "local/auth/keys.h"
#include "local/core/memory_account.h"
#include "local/storage/disk_room.h"
#include "local/intake/syslog_listener.h"
#include "local/wire/server.h"

namespace local {

// A file of records to load into a unit before serving.
struct RecordLoad {
    std::string unitCode;
    std::string path;
    bool plainText = false;  // one record a line of text, not a JSON object a line
};

// Everything ravix-local is told at start.
struct Options {
    ListenOptions listen;
    std::string databasePath = "ravix-local.db";
    KeyRing keys;
    DownloadOptions downloads;  // an empty directory stands for the default beside the database
    std::vector<RecordLoad> loads;
    std::vector<SyslogListen> syslogListeners;
    SyslogLimits syslogLimits;
    std::string syslogClientCa;  // client certificates of TLS listeners must chain to these CAs
    std::uint64_t minFreeBytes = defaultMinFreeBytes;   // below this free, nothing more is added
    std::int64_t requestsPerKey = defaultRequestsPerKey;  // signed requests one key may make in the window
    std::uint64_t searchMemoryLimit = defaultSearchMemoryLimit;  // memory one search or summary may hold
    std::uint64_t searchMemoryTotal = defaultSearchMemoryTotal;  // memory all of them may hold together
    std::size_t maxRecordBytes = 1 << 20;  // one record a collector sends, as stored
    std::string printIngestToken;  // an ak: print its ingestion token and exit
    bool tlsSelfSigned = false;  // make a CA and a server certificate beside the database
    bool metricsFromAnywhere = false;  // serve /metrics to every address, not only loopback
    bool help = false;
};

// Parses the arguments after the program name ("--flag value" or "--flag=value"); error text
// when a flag is unknown, a value is malformed or no access key is given.
ravix::Expected<Options> parseOptions(const std::vector<std::string>& arguments);

// Splits "HOST:PORT" or "[IPV6]:PORT"; error text when malformed.
ravix::Expected<std::pair<std::string, int>> parseListenAddress(const std::string& text);

}  // namespace local
