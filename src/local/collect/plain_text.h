#pragma once
// Plain text lines, one record each, as --load reads them when told the file is text: the time from
// a stamp the line starts with (RFC 3339, or a syslog "Mmm dd hh:mm:ss"), or the stamp of a common
// log format line ("[10/Oct/2024:13:55:36 -0700]" among its first fields), otherwise the load time.

#include <cstdint>
#include <string>
#include <string_view>

#include "local/collect/collected.h"

namespace local {

// The record of one text line: {"time": ..., "message": the line}; `loadNanos` is the load time,
// which also gives a syslog stamp its year (the previous one when the stamp would be more than a
// day ahead of it, as at the turn of a year). Syslog stamps carry no zone and are read as UTC.
Json plainTextRecord(std::string_view line, std::int64_t loadNanos);

}  // namespace local
