/*
 * Defines the program's whole help text as one constant string, built from adjacent literals that
 * are joined at compile time, so reading it needs no formatting and no setup.
 */
#include "local/usage.h"

namespace local {

// The header's extern declaration gives this constant external linkage; without it, a const at
// namespace scope would be visible in this file alone. Literals are joined with nothing between
// them, so each line must carry its own \n. Descriptions start at column 25, counted from 0, and
// continuation lines are indented by 25 spaces: the longest flag, "--search-time-limit S", takes 2
// + 21 characters and leaves a gap of two. Defaults such as 1048576 are plain text here, so they
// do not follow a change made elsewhere.
const char* const usageText =
    "ravix-local: a local stand-in of the Varno Log Service for trying and testing ravix\n"
    "\n"
    "Usage: ravix-local --key AK:SK:REGION[,REGION...][:TENANT] [flags]\n"
    "\n"
    "Flags:\n"
    "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --db PATH              SQLite database file (default ravix-local.db; :memory: keeps nothing)\n"
    "  --key KEY              an accepted access key AK:SK:REGIONS[:TENANT]; repeat for more\n"
    "  --key-file PATH        access keys, one KEY a line (# comments); must be chmod 600\n"
    "  --tls-cert PATH        serve HTTPS with this PEM certificate (needs --tls-key)\n"
    "  --tls-key PATH         the PEM private key of --tls-cert\n"
    "  --tls-self-signed      serve HTTPS with a CA and a certificate for 127.0.0.1 and localhost\n"
    "                         made in the database path + .tls; prints the CA file to trust\n"
    "  --public-url URL       the address download links use, when clients reach the server\n"
    "                         through a proxy or another name (default: the listen address)\n"
    "  --max-body-bytes N     largest request body accepted, decoded (default 1048576; larger: 413)\n"
    "  --search-time-limit S  seconds one search may take from its arrival, waiting for a worker\n"
    "                         included, before it is stopped (default 10)\n"
    "  --load UNIT=FILE       before serving, store the records of FILE (one JSON object a line,\n"
    "                         with a \"time\" member) in the log unit with code UNIT; repeat for more\n"
    "  --download-dir PATH    where download-task files go (default: the database path + .downloads;\n"
    "                         a temporary directory with :memory:)\n"
    "  --link-lifetime SECS   how long a download link works (default 3600)\n"
    "  --quiet                no access log on standard error\n"
    "  -h, --help             this text\n";

}  // namespace local
