#pragma once
// GET /metrics: the server's figures in Prometheus text, for a monitor. Served to loopback clients
// only unless --metrics-from-anywhere opens it: the figures name the server's units, listeners and
// load, which are no stranger's business. It needs no credential, as monitors carry none.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "local/api/api_collect.h"
#include "local/core/handler.h"
#include "local/core/intake_status.h"
#include "local/core/server_metrics.h"
#include "local/storage/db.h"

namespace local {

inline constexpr std::string_view metricsPath = "/metrics";

// The labels requests are counted under: every route of the service, the collectors' paths, the
// console, download links, /health and /metrics; each path as sent is named by one of them.
class PathLabels {
public:
    PathLabels();
    const std::vector<std::string>& names() const { return names_; }
    // The index of the path's label in names(), or names().size() for a path that is none of them.
    std::size_t indexOf(std::string_view path) const;

private:
    std::vector<std::string> names_;
    std::map<std::string, std::size_t, std::less<>> exact_;
};

// What the metrics are read from.
struct MetricsSources {
    const ServerMetrics* server = nullptr;  // null: no request figures
    Database* db = nullptr;
    const IntakeStatusSource* intake = nullptr;  // the syslog listeners
    const Collectors* collectors = nullptr;
    bool fromAnywhere = false;  // served to clients beyond loopback too
};

// 200 with the Prometheus text; 403 for a client beyond loopback unless opened, 405 for a method
// other than GET or HEAD, 503 when the database does not answer.
WireReply metricsReply(const WireRequest& request, const MetricsSources& sources);

}  // namespace local
