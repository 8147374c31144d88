/*
 * Writes the server's figures as Prometheus text and maps request paths to a fixed set of labels
 * to count them under. metricsReply tests the method and then the client's address before it reads
 * the database, so a refused request costs no query. It then collects the store's gauges and the
 * listeners' statuses and passes one PrometheusText through the writers in turn. The database is
 * the one source that must be set; the others may be null, and their samples are then left out or,
 * for syslog records by transport, written as zero.
 */
#include "local/api/api_metrics.h"

#include "local/api/api_health.h"
#include "local/api/console_assets.h"
#include "local/api/routes.h"
#include "local/core/loopback.h"
#include "local/downloads/downloads.h"
#include "local/storage/store_gauges.h"

namespace local {

namespace {

constexpr const char* prometheusType = "text/plain; version=0.0.4; charset=utf-8";
// Download links differ by task, so they share this one label; otherwise each new task would add a
// label of its own.
const std::string downloadLinkLabel = std::string(downloadLinkPath) + "{task}";

// extraHeaders is appended as it stands, so it must consist of whole header lines, each ending in
// \r\n. The no-store line keeps caches from answering a later scrape with old figures.
WireReply textReply(int status, std::string contentType, std::string body, std::string extraHeaders = {}) {
    WireReply reply;
    reply.status = status;
    reply.contentType = std::move(contentType);
    reply.extraHeaders = "Cache-Control: no-store\r\n" + extraHeaders;
    reply.body = std::move(body);
    return reply;
}

// The syslog listeners' own counts, as their status replies show them, under the listener's address.
void writeSyslog(PrometheusText& out, const std::vector<IntakeStatus>& listeners) {
    struct Count {
        std::string_view name, member, help;
    };
    static constexpr Count counts[] = {
        {"ravix_local_syslog_messages_received_total", "received", "Syslog messages read, by listener."},
        {"ravix_local_syslog_records_lost_total", "lost", "Syslog records the store refused for good (their unit was deleted), by listener."},
        {"ravix_local_syslog_udp_drops_total", "kernelDropped", "UDP datagrams the socket's buffer had no room for, by listener."},
        {"ravix_local_syslog_frames_refused_total", "refusedFrames", "Syslog frames past --syslog-max-message or unreadable, by listener."},
        {"ravix_local_syslog_connections_refused_total", "refusedConnections", "Syslog connections refused past --syslog-max-connections, by listener."},
    };
    // The outer loop runs over the counts, not the listeners, because the text format wants the
    // samples of one family together under its header.
    for (const Count& count : counts) {
        out.family(count.name, "counter", count.help);
        for (const auto& listener : listeners) {
            std::string address = listener.view.value("listener", "");
            // Only a UDP listener drops datagrams.
            if (count.member == "kernelDropped" && address.rfind("udp://", 0) != 0) continue;
            // A count missing from a listener's view is reported as 0.
            out.sample(count.name, {{"listener", address}}, listener.view.value(count.member, std::uint64_t{0}));
        }
    }
}

// Records stored by each protocol: the collectors' own counts, and the syslog listeners' by transport.
void writeIngested(PrometheusText& out, const std::vector<IntakeStatus>& listeners, const Collectors* collectors) {
    const char* name = "ravix_local_ingested_records_total";
    out.family(name, "counter", "Records stored from collectors, by protocol.");
    if (collectors) {
        // The index is cast straight to the enum, so collectorProtocolNames must list its names in
        // the order of CollectorProtocol's values.
        for (std::size_t i = 0; i < collectorProtocolNames.size(); ++i) {
            out.sample(name, {{"protocol", collectorProtocolNames[i]}},
                       collectors->stored(static_cast<CollectorProtocol>(i)));
        }
    }
    for (std::string_view transport : {"udp", "tcp", "tls"}) {
        std::uint64_t stored = 0;
        for (const auto& listener : listeners) {
            std::string address = listener.view.value("listener", "");
            if (address.rfind(std::string(transport) + "://", 0) == 0) stored += listener.view.value("stored", std::uint64_t{0});
        }
        out.sample(name, {{"protocol", "syslog_" + std::string(transport)}}, stored);
    }
}

void writeStore(PrometheusText& out, const StoreGauges& gauges) {
    out.family("ravix_local_records", "gauge", "Records stored, in every log unit.");
    out.sample("ravix_local_records", {}, static_cast<std::uint64_t>(gauges.records));
    out.family("ravix_local_background_work_pending", "gauge",
               "Pieces of background work not yet done (a deleted unit's records, an indexed field's values).");
    out.sample("ravix_local_background_work_pending", {}, static_cast<std::uint64_t>(gauges.pendingWork));
    out.family("ravix_local_database_size_bytes", "gauge", "Bytes of the database file and its write-ahead log.");
    out.sample("ravix_local_database_size_bytes", {}, static_cast<std::uint64_t>(gauges.databaseBytes));
}

}  // namespace

PathLabels::PathLabels() {
    auto add = [this](std::string_view label) {
        // The size of names_ before the push is the new label's position, which keeps the map and
        // the list in step. A path routed under two methods is added once, as the second
        // try_emplace inserts nothing.
        if (exact_.try_emplace(std::string(label), names_.size()).second) names_.emplace_back(label);
    };
    const Router router = serviceRouter();
    for (const auto& route : router.routes()) add(route.path);
    for (auto label : collectorPathLabels()) add(label);
    add(healthPath);
    add(metricsPath);
    add(consolePath);
    add(downloadLinkLabel);
}

std::size_t PathLabels::indexOf(std::string_view path) const {
    // Variable paths are first folded to their shared label, then looked up exactly. The label
    // folded to must have been added in the constructor, or its requests would count as unknown.
    if (isConsolePath(path)) path = consolePath;
    else if (path.substr(0, downloadLinkPath.size()) == downloadLinkPath) path = downloadLinkLabel;
    else if (auto collector = collectorPathLabel(path); !collector.empty()) path = collector;
    auto found = exact_.find(path);
    return found == exact_.end() ? names_.size() : found->second;
}

WireReply metricsReply(const WireRequest& request, const MetricsSources& sources) {
    const std::string text = "text/plain; charset=utf-8";
    if (request.method != "GET" && request.method != "HEAD") {
        return textReply(405, text, "method not allowed: /metrics takes GET\n", "Allow: GET, HEAD\r\n");
    }
    if (!sources.fromAnywhere && !isLoopbackHost(std::string(request.peer))) {
        return textReply(403, text,
                         "/metrics is served to loopback clients only; start ravix-local with "
                         "--metrics-from-anywhere to serve it to every address\n");
    }
    // A database that does not answer fails the whole scrape, even though the request figures
    // could still be written.
    auto gauges = storeGauges(*sources.db);
    if (!gauges) return textReply(503, text, "not serving: the database does not answer\n");
    std::vector<IntakeStatus> listeners;
    // Both the pointer and the function behind it may be empty, which leaves no listeners. The
    // statuses are fetched once, so both writers below work from the same counts.
    if (sources.intake && *sources.intake) listeners = (*sources.intake)();
    PrometheusText out;
    if (sources.server) sources.server->write(out);
    writeStore(out, *gauges);
    writeIngested(out, listeners, sources.collectors);
    writeSyslog(out, listeners);
    return textReply(200, prometheusType, out.text());
}

}  // namespace local
