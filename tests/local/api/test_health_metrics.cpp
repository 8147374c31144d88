// /health and /metrics over a socket: no credential asked, health that follows the database, the
// metrics that count requests under their route (never under the path as sent), the transport's
// refusals, the collectors' and syslog listeners' records, and /metrics kept to loopback clients.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "local/auth/ingest_token.h"
#include "local/logs_fixture.h"
#include "support/raw_connection.h"

namespace local::testing {
namespace {

class HealthMetricsTest : public LogsFixture {
protected:
    HealthMetricsTest() : counted(labels.names(), [this](std::string_view path) { return labels.indexOf(path); }) {
        metrics = &counted;
        // One UDP listener that stored 5 records and had 2 datagrams dropped, one TCP listener.
        intake = [] {
            return std::vector<IntakeStatus>{
                {"tenant-a", "r1", Json{{"listener", "udp://127.0.0.1:5514"}, {"stored", 5}, {"kernelDropped", 2},
                                        {"received", 7}}},
                {"tenant-a", "r1", Json{{"listener", "tcp://127.0.0.1:5515"}, {"stored", 3}, {"received", 3}}}};
        };
    }

    httplib::Result get(const std::string& path) {
        httplib::Client http("127.0.0.1", server->port());
        return http.Get(path);
    }

    // The value of the one sample line that starts with `series` followed by a blank; NaN when none does.
    static double sample(const std::string& text, const std::string& series) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
        }
        return std::nan("");
    }

    PathLabels labels;
    ServerMetrics counted;
};

TEST_F(HealthMetricsTest, HealthSaysServingWithoutACredentialAndOnlyWhileTheDatabaseAnswers) {
    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "serving\n");
    EXPECT_EQ(health->get_header_value("Cache-Control"), "no-store");
    httplib::Client http("127.0.0.1", server->port());
    auto posted = http.Post("/health", "", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
    EXPECT_EQ(posted->get_header_value("Allow"), "GET, HEAD");

    // A database that no longer answers (closed under the server): health says so, and names no path.
    ASSERT_TRUE(Succeeded(db->close()));
    auto broken = get("/health");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 503);
    EXPECT_EQ(broken->body, "not serving: the database does not answer\n");
}

TEST_F(HealthMetricsTest, MetricsCountRequestsByRouteAndStatusWithTheStoreAndTheCollectors) {
    auto web = makeUnit("web", false, Json::array());
    auto c = client();
    EXPECT_EQ(c.get("/v1/project/count").status, 200);
    EXPECT_EQ(c.get("/v1/project/count").status, 200);
    // Paths no route has are counted together, whatever they are.
    EXPECT_EQ(get("/no/such/path/1")->status, 404);
    EXPECT_EQ(get("/no/such/path/2")->status, 404);
    // A request the transport refuses before routing (no Host in HTTP/1.1).
    RawConnection raw(server->port());
    raw.send("GET /v1/project/count HTTP/1.1\r\n\r\n");
    EXPECT_NE(raw.readAll().find(" 400 "), std::string::npos);
    // Three records by the bulk API, on the path that names the unit.
    httplib::Client http("127.0.0.1", server->port());
    std::string bulk;
    for (int i = 0; i < 3; ++i) bulk += "{\"index\":{}}\n{\"@timestamp\":\"2024-05-01T10:40:00Z\",\"message\":\"m\"}\n";
    auto stored = http.Post("/" + web.unit + "/_bulk", {{"Authorization", "Bearer " + ingestToken(*keys.find("AK1"))}},
                            bulk, "application/x-ndjson");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;

    auto reply = get("/metrics");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& text = reply->body;
    const std::pair<std::string, double> expected[] = {
        {R"(ravix_local_http_requests_total{path="/v1/project/count",status="200"})", 2},
        {R"(ravix_local_http_request_duration_seconds_count{path="/v1/project/count"})", 2},
        {R"(ravix_local_http_request_duration_seconds_bucket{path="/v1/project/count",le="+Inf"})", 2},
        {R"(ravix_local_http_requests_total{path="other",status="404"})", 2},
        {R"(ravix_local_http_requests_total{path="-",status="400"})", 1},
        {R"(ravix_local_http_requests_total{path="/{index}/_bulk",status="200"})", 1},
        {R"(ravix_local_ingested_records_total{protocol="bulk"})", 3},
        {R"(ravix_local_ingested_records_total{protocol="otlp"})", 0},
        {R"(ravix_local_ingested_records_total{protocol="syslog_udp"})", 5},
        {R"(ravix_local_ingested_records_total{protocol="syslog_tcp"})", 3},
        {R"(ravix_local_syslog_udp_drops_total{listener="udp://127.0.0.1:5514"})", 2},
        {R"(ravix_local_syslog_messages_received_total{listener="tcp://127.0.0.1:5515"})", 3},
        {"ravix_local_records", 3},
        {"ravix_local_background_work_pending", 0},
        {R"(ravix_local_busy_refusals_total{code="ServerBusy"})", 0},
        {"ravix_local_search_timeouts_total", 0},
    };
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(text, series), value) << series << "\n" << text;
    EXPECT_GT(sample(text, "ravix_local_database_size_bytes"), 0) << text;
    EXPECT_GE(sample(text, "ravix_local_http_connections_accepted_total"), 6) << text;
    // Neither the paths as sent, nor the unit's code in a path, become series of their own.
    EXPECT_EQ(text.find("/no/such/path"), std::string::npos);
    EXPECT_EQ(text.find(web.unit), std::string::npos);
    // Only a UDP listener has a drop count.
    EXPECT_EQ(text.find(R"(ravix_local_syslog_udp_drops_total{listener="tcp)"), std::string::npos);
}

TEST_F(HealthMetricsTest, MetricsAreServedToLoopbackClientsOnlyUnlessOpened) {
    HeaderList none;
    auto fetch = [&](std::string_view peer) {
        WireRequest request{"GET", "/metrics", "/metrics", none, "", "http://127.0.0.1", nullptr, peer};
        return front->answer(request).status;
    };
    const std::pair<const char*, int> cases[] = {
        {"127.0.0.1", 200}, {"127.8.9.10", 200}, {"::1", 200}, {"::ffff:127.0.0.1", 200},
        {"192.0.2.7", 403}, {"::ffff:192.0.2.7", 403}, {"2001:db8::1", 403}, {"", 403},
    };
    for (const auto& [peer, status] : cases) EXPECT_EQ(fetch(peer), status) << peer;

    stop();
    metricsFromAnywhere = true;
    start();
    EXPECT_EQ(fetch("192.0.2.7"), 200);
}

}  // namespace
}  // namespace local::testing
