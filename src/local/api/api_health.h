#pragma once
// GET /health: whether the server is serving, for a service manager or a monitor. It needs no
// credential and reads no record: it only asks the database for its schema.

#include <string_view>

#include "local/core/handler.h"
#include "local/storage/db.h"

namespace local {

inline constexpr std::string_view healthPath = "/health";

// 200 "serving" when the database answers, 503 "not serving" when it does not; 405 for a method
// other than GET or HEAD.
WireReply healthReply(Database& db, std::string_view method);

}  // namespace local
