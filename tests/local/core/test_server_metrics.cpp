// The server's counters as Prometheus text: a histogram's buckets cumulative with each bound
// inclusive, a path no label names counted as "other", and label values escaped.
#include <gtest/gtest.h>

#include "local/core/server_metrics.h"

namespace local {
namespace {

using namespace std::chrono_literals;

TEST(ServerMetricsTest, LatenciesFallInTheirBucketsCumulativelyAndUnknownPathsAreOther) {
    ServerMetrics metrics({"/a", "/b"}, [](std::string_view path) -> std::size_t {
        return path == "/a" ? 0 : path == "/b" ? 1 : 99;
    });
    metrics.answered("/a", 200, 1ms);      // exactly on the first bound: inside it
    metrics.answered("/a", 200, 30ms);     // between 0.025 and 0.05
    metrics.answered("/a", 500, 20s);      // past the last bound: +Inf only
    metrics.answered("/elsewhere", 404, 2ms);
    metrics.refused(503, "ServerBusy");
    PrometheusText out;
    metrics.write(out);
    const std::string& text = out.text();
    for (const char* line : {
             R"(ravix_local_http_request_duration_seconds_bucket{path="/a",le="0.001"} 1)",
             R"(ravix_local_http_request_duration_seconds_bucket{path="/a",le="0.025"} 1)",
             R"(ravix_local_http_request_duration_seconds_bucket{path="/a",le="0.05"} 2)",
             R"(ravix_local_http_request_duration_seconds_bucket{path="/a",le="10"} 2)",
             R"(ravix_local_http_request_duration_seconds_bucket{path="/a",le="+Inf"} 3)",
             R"(ravix_local_http_request_duration_seconds_sum{path="/a"} 20.031)",
             R"(ravix_local_http_request_duration_seconds_count{path="/a"} 3)",
             R"(ravix_local_http_requests_total{path="/a",status="500"} 1)",
             R"(ravix_local_http_requests_total{path="other",status="404"} 1)",
             R"(ravix_local_http_requests_total{path="-",status="503"} 1)",
             R"(ravix_local_busy_refusals_total{code="ServerBusy"} 1)",
             "# TYPE ravix_local_http_request_duration_seconds histogram",
         }) {
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    }
    // A route with no request has no series.
    EXPECT_EQ(text.find(R"(path="/b")"), std::string::npos) << text;
    EXPECT_EQ(metrics.requests("/a", 200), 2u);
}

TEST(ServerMetricsTest, LabelValuesAreEscaped) {
    PrometheusText out;
    out.sample("m", {{"listener", "a\"b\\c\nd"}}, std::uint64_t{1});
    EXPECT_EQ(out.text(), "m{listener=\"a\\\"b\\\\c\\nd\"} 1\n");
}

}  // namespace
}  // namespace local
