/*
 * Counts requests as they end and renders the totals as Prometheus text on demand. A request adds
 * to one slot of an array that runs parallel to the path labels: the routes first, then one slot
 * for unknown paths and one for requests refused before routing. Recording threads and the writer
 * share these slots without a lock, which works because labels and slots are laid out in the
 * constructor and keep their size afterwards. The writer reads counter by counter while requests
 * go on, so its output is not a snapshot of one instant.
 */
#include "local/core/server_metrics.h"

#include <charconv>
#include <algorithm>
#include <cmath>

#include "local/core/memory_account.h"

namespace local {

namespace {

// Statuses from 100 to 599 each have a counter of their own; one outside them is counted as 100.
constexpr int lowestStatus = 100;
constexpr std::size_t statusCount = 500;

// 404 gives index 304 and 599 gives 499. The range is checked before the cast, since a negative
// difference would become a huge index. Reads use the same mapping, so asking for 700 returns the
// count kept for 100.
std::size_t statusIndex(int status) {
    if (status < lowestStatus || status >= lowestStatus + static_cast<int>(statusCount)) return 0;
    return static_cast<std::size_t>(status - lowestStatus);
}

// A number as Prometheus reads it, in the shortest form that reads back (1, 0.25, 2.5e-05).
std::string numberText(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // to_chars writes no terminating null, so the string is built from the range up to `end`. A
    // double's shortest form takes at most 24 characters, which fits the buffer.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, error == std::errc() ? end : buffer);
}

// A raw quote would end the label value early and a raw line break would split the sample line.
void appendEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

}  // namespace

// `help` is appended unescaped, so it must hold no line break. Call this before the family's
// samples.
void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void PrometheusText::labelsOf(std::string_view name, const Labels& labels) {
    text_ += name;
    if (labels.empty()) {
        text_ += ' ';
        return;
    }
    // The brace opens the first label and a comma each later one, as in
    // name{path="/a",status="200"}.
    char separator = '{';
    for (const auto& [label, value] : labels) {
        text_ += separator;
        text_ += label;
        text_ += "=\"";
        appendEscaped(text_, value);
        text_ += '"';
        separator = ',';
    }
    text_ += "} ";
}

void PrometheusText::sample(std::string_view name, const Labels& labels, double value) {
    labelsOf(name, labels);
    text_ += numberText(value);
    text_ += '\n';
}

// Counters use this overload to stay exact above 2^53, where a double begins to skip integers.
void PrometheusText::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
    labelsOf(name, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

// One route's counters: requests by status, and the latency histogram (each bucket counted alone,
// made cumulative when written).
struct ServerMetrics::PathSlot {
    std::array<std::atomic<std::uint64_t>, statusCount> byStatus{};
    // The extra last bucket holds what took longer than the highest bound.
    std::array<std::atomic<std::uint64_t>, latencyBucketSeconds.size() + 1> buckets{};
    // Kept apart from byStatus because refused() counts a status without any latency.
    std::atomic<std::uint64_t> timed{0};
    std::atomic<std::uint64_t> nanoseconds{0};
};

// The order of the two appended labels matters: answered() and refused() find their slots by
// counting back from the end. The slots come last, once the number of labels is final, and start
// at zero.
ServerMetrics::ServerMetrics(std::vector<std::string> pathLabels, PathLabelOf labelOf)
    : labels_(std::move(pathLabels)), labelOf_(std::move(labelOf)) {
    labels_.emplace_back(otherPath);
    labels_.emplace_back(unroutedPath);
    slots_ = std::make_unique<PathSlot[]>(labels_.size());
}

// Defined here because deleting the slots needs the complete PathSlot, which the header only
// declares.
ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::answered(std::string_view path, int status, std::chrono::nanoseconds took) {
    // With three routes labels_ has five entries, and the index is capped at 3, otherPath. A
    // missing labelOf_ or too large an index therefore ends there and cannot reach the unrouted
    // slot at 4.
    std::size_t index = labelOf_ ? labelOf_(path) : labels_.size();
    PathSlot& slot = slots_[std::min(index, labels_.size() - 2)];  // past the routes: otherPath
    slot.byStatus[statusIndex(status)].fetch_add(1, std::memory_order_relaxed);
    double seconds = std::chrono::duration<double>(took).count();
    // Bounds are inclusive: 0.03 s and exactly 0.05 s both stop at bucket 5 (0.05), while 12 s
    // runs past every bound to bucket 12.
    std::size_t bucket = 0;
    while (bucket < latencyBucketSeconds.size() && seconds > latencyBucketSeconds[bucket]) ++bucket;
    slot.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    slot.timed.fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds zero; cast as it is, it would add nearly 2^64.
    slot.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())),
                               std::memory_order_relaxed);
}

void ServerMetrics::refused(int status, std::string_view code) {
    slots_[labels_.size() - 1].byStatus[statusIndex(status)].fetch_add(1, std::memory_order_relaxed);
    if (code == "ServerBusy") serverBusy_.fetch_add(1, std::memory_order_relaxed);
}

ServerMetrics::PathSlot* ServerMetrics::slotOf(std::string_view label) const {
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (labels_[i] == label) return &slots_[i];
    }
    return nullptr;
}

std::uint64_t ServerMetrics::requests(std::string_view pathLabel, int status) const {
    PathSlot* slot = slotOf(pathLabel);
    return slot ? slot->byStatus[statusIndex(status)].load(std::memory_order_relaxed) : 0;
}

void ServerMetrics::write(PrometheusText& out) const {
    out.family("ravix_local_http_requests_total", "counter",
               "HTTP requests answered, by route (\"-\": refused by the transport before any route) and status.");
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        for (std::size_t s = 0; s < statusCount; ++s) {
            std::uint64_t count = slots_[i].byStatus[s].load(std::memory_order_relaxed);
            // Without this, each label would yield 500 lines, nearly all zero.
            if (count == 0) continue;
            // Labels holds only views, so this string must live until sample() returns.
            std::string status = std::to_string(lowestStatus + static_cast<int>(s));
            out.sample("ravix_local_http_requests_total", {{"path", labels_[i]}, {"status", status}}, count);
        }
    }
    out.family("ravix_local_http_request_duration_seconds", "histogram",
               "Time from a request's last byte to its reply being ready, by route.");
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        const PathSlot& slot = slots_[i];
        std::uint64_t timed = slot.timed.load(std::memory_order_relaxed);
        if (timed == 0) continue;
        // Buckets holding 2, 1, 0 and 4 are written as 2, 3, 3 and 7.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= latencyBucketSeconds.size(); ++b) {
            cumulative += slot.buckets[b].load(std::memory_order_relaxed);
            std::string bound = b < latencyBucketSeconds.size() ? numberText(latencyBucketSeconds[b]) : "+Inf";
            out.sample("ravix_local_http_request_duration_seconds_bucket", {{"path", labels_[i]}, {"le", bound}},
                       // The buckets are read one by one while requests go on: +Inf is never below them.
                       b < latencyBucketSeconds.size() ? cumulative : std::max(cumulative, timed));
        }
        out.sample("ravix_local_http_request_duration_seconds_sum", {{"path", labels_[i]}},
                   static_cast<double>(slot.nanoseconds.load(std::memory_order_relaxed)) / 1e9);
        // The same expression as for the +Inf bucket, since the format wants the two equal.
        out.sample("ravix_local_http_request_duration_seconds_count", {{"path", labels_[i]}},
                   std::max(cumulative, timed));
    }
    out.family("ravix_local_busy_refusals_total", "counter",
               "Requests refused for a busy server: ServerBusy (every worker busy and the queue full, or the "
               "request bodies in flight at their budget), SearchMemoryBusy (searches at --search-memory-total).");
    out.sample("ravix_local_busy_refusals_total", {{"code", "ServerBusy"}}, serverBusy_.load(std::memory_order_relaxed));
    out.sample("ravix_local_busy_refusals_total", {{"code", "SearchMemoryBusy"}},
               MemoryBudget::searches().refusedForTotal());
    out.family("ravix_local_search_timeouts_total", "counter",
               "Searches stopped at their time limit (--search-time-limit), or not begun for having waited past it.");
    out.sample("ravix_local_search_timeouts_total", {}, searchTimeouts_.load(std::memory_order_relaxed));
    out.family("ravix_local_http_connections_accepted_total", "counter", "HTTP connections accepted.");
    out.sample("ravix_local_http_connections_accepted_total", {},
               connectionsAccepted_.load(std::memory_order_relaxed));
    out.family("ravix_local_http_connections", "gauge", "HTTP connections open now.");
    out.sample("ravix_local_http_connections", {},
               static_cast<std::uint64_t>(openConnections_ ? openConnections_() : 0));
}

}  // namespace local
