#pragma once
// What the server counts of itself for a monitor: requests by route and status with their latency,
// the transport's refusals, search time-outs and connections. Counting is a few relaxed atomic adds
// and no lock, so that it costs a request next to nothing; the Prometheus text is written only when
// a monitor asks for it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local {

// Upper bounds, in seconds, of the latency histogram's buckets (+Inf follows).
inline constexpr std::array<double, 12> latencyBucketSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,   0.25,   0.5,   1,    2.5,   10};

// The path label of a request refused by the transport before it reached any route.
inline constexpr std::string_view unroutedPath = "-";
// The path label of a request whose path is none of the server's routes.
inline constexpr std::string_view otherPath = "other";

// Prometheus text exposition, written a family at a time.
class PrometheusText {
public:
    using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

    // "# HELP" and "# TYPE" lines of a family; `type` is counter, gauge or histogram.
    void family(std::string_view name, std::string_view type, std::string_view help);
    // One sample line; label values are escaped as the format asks.
    void sample(std::string_view name, const Labels& labels, double value);
    void sample(std::string_view name, const Labels& labels, std::uint64_t value);

    const std::string& text() const { return text_; }

private:
    void labelsOf(std::string_view name, const Labels& labels);

    std::string text_;
};

class ServerMetrics {
public:
    // Names a request's path by the index of its label in `pathLabels` (its route, never the path as
    // sent, so that the series stay few whatever clients send); an index past the end stands for
    // otherPath.
    using PathLabelOf = std::function<std::size_t(std::string_view path)>;

    ServerMetrics(std::vector<std::string> pathLabels, PathLabelOf labelOf);
    ~ServerMetrics();
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // A request that reached the handler: its status, and how long it took from its last byte to its reply.
    void answered(std::string_view path, int status, std::chrono::nanoseconds took);
    // A request the transport refused itself (`code` is the refusal's, ServerBusy for a busy server).
    void refused(int status, std::string_view code);
    // A search stopped at its time limit, or never begun because it waited past it.
    void searchTimedOut() { searchTimeouts_.fetch_add(1, std::memory_order_relaxed); }
    // A connection accepted.
    void connectionAccepted() { connectionsAccepted_.fetch_add(1, std::memory_order_relaxed); }
    // How many connections are open now; the transport sets it once it listens.
    void setOpenConnections(std::function<std::size_t()> open) { openConnections_ = std::move(open); }

    // Requests answered with `status` under `pathLabel` so far.
    std::uint64_t requests(std::string_view pathLabel, int status) const;
    // Every family above, in Prometheus text.
    void write(PrometheusText& out) const;

private:
    struct PathSlot;
    PathSlot* slotOf(std::string_view label) const;

    std::vector<std::string> labels_;  // the routes', then otherPath, then unroutedPath
    PathLabelOf labelOf_;
    std::unique_ptr<PathSlot[]> slots_;
    std::atomic<std::uint64_t> serverBusy_{0};
    std::atomic<std::uint64_t> searchTimeouts_{0};
    std::atomic<std::uint64_t> connectionsAccepted_{0};
    std::function<std::size_t()> openConnections_;
};

}  // namespace local
