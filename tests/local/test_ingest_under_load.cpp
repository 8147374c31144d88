// Collectors pushing into a real ravix-local as fast as it takes them: killed with SIGKILL in the
// middle, it keeps every batch it acknowledged and no part of any other; under a flood of eight,
// signed requests and the console still answer and nothing acknowledged or sent is lost. (How fast
// they answer is measured by bench/bench_flood.cpp, not here.)

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "local/auth/ingest_token.h"
#include "local/process_fixture.h"
#include "local/service_fixture.h"
#include "local/storage/db.h"
#include "support/collector_load.h"

namespace local {
namespace {

using namespace local::testing;
using testsupport::BulkCollector;
using testsupport::SyslogCollector;

// The collectors' records found in a unit: how many of each batch ("NAME BATCH"), the places of
// each syslog connection, and the records seen twice or not as they were sent.
struct Found {
    std::map<std::string, std::size_t> perBatch;
    std::map<std::string, std::set<std::uint64_t>> syslogPlaces;
    std::size_t twice = 0, unlike = 0, total = 0;
};

// "ok" from SQLite's own check of the file, and from the full-text index's check of itself.
void expectIntactDatabase(const std::filesystem::path& path) {
    auto opened = Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::string verdict;
    ASSERT_TRUE(opened->run("PRAGMA integrity_check", {}, [&](const Row& row) { verdict += row.text(0); }));
    EXPECT_EQ(verdict, "ok");
    auto ran = opened->script("INSERT INTO record_text(record_text) VALUES('integrity-check');");
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
}

class IngestUnderLoad : public ProcessTest {
protected:
    // Makes the unit, then starts ravix-local with a syslog TCP listener into it.
    void startWithListener() {
        startAndConfigure({"--quiet"});
        project = ravix({"project", "createProject", "--project_name=flood"})["data"]["projectCode"];
        unit = ravix({"logUnit", "createLogUnit", "--project_code=" + project, "--unit_name=pushed"})["data"]["unitCode"];
        ASSERT_EQ(local->stop(), 0);
        startAndConfigure({"--quiet", "--syslog-tcp", "127.0.0.1:0=" + unit});
        std::istringstream out(readFile(serverDir / "local.out"));
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("syslog: tcp://127.0.0.1:", 0) == 0) syslogPort = std::stoi(line.substr(24));
        }
        ASSERT_GT(syslogPort, 0) << readFile(serverDir / "local.out");
        httpPort = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        token = ingestToken(AccessKey{ak, sk, {region}, ""});
    }

    SignedClient client() const { return SignedClient(httpPort, ak, sk, region); }

    // What the syslog listener says it has stored, as its operator sees it.
    std::int64_t syslogStored() {
        auto work = client().get("/v1/local/listWork").data();
        if (!work.contains("syslog") || work["syslog"].empty()) return -1;
        return work["syslog"][0].value("stored", std::int64_t{-1});
    }

    // How many records a search of the unit counts, as the console's summary shows.
    std::int64_t searchTotal() {
        const std::int64_t now = std::time(nullptr);
        auto found = client().post("/v1/local/summarizeLogs", {{"projectCode", project}, {"unitCode", unit},
                                                              {"startTime", now - 3600}, {"endTime", now + 3600}});
        EXPECT_EQ(found.status, 200) << found.envelope.dump();
        return found.data().value("total", std::int64_t{-1});
    }

    // Every record of the unit, read from the database once the server has stopped: paging through
    // tens of thousands of records over HTTP takes minutes in a sanitized build.
    Found storedRecords() {
        Found found;
        std::set<std::string> seen;
        auto opened = Database::open(dbPath().string());
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
        if (!opened) return found;
        auto read = (*opened)->read([&](Connection& c) -> Result<bool> {
            auto ran = c.run("SELECT record_body(r.body) FROM records r JOIN units u ON u.id = r.unit_id WHERE u.code = ?1",
                             {std::string_view(unit)},
                             [&](const Row& row) { tally(Json::parse(row.text(0), nullptr, false), found, seen); });
            if (!ran) return storageFailure(ran.error());
            return true;
        });
        EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
        EXPECT_TRUE((*opened)->close().ok());
        return found;
    }

    // Collectors that each send `batches` of `recordsPerBatch` records, or `messages` messages: few
    // enough that reading every record back stays quick in a sanitized build.
    std::vector<std::unique_ptr<BulkCollector>> bulkCollectors(int count, std::size_t recordsPerBatch,
                                                               std::uint64_t batches) {
        std::vector<std::unique_ptr<BulkCollector>> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(std::make_unique<BulkCollector>("b" + std::to_string(i), httpPort, token, unit,
                                                           recordsPerBatch, batches));
        }
        return made;
    }
    std::vector<std::unique_ptr<SyslogCollector>> syslogCollectors(int count, std::uint64_t messages) {
        std::vector<std::unique_ptr<SyslogCollector>> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(std::make_unique<SyslogCollector>("s" + std::to_string(i), syslogPort, messages));
        }
        return made;
    }

    // Each acknowledged batch is there whole, and so is every other batch found (all or nothing).
    static void expectWholeBatches(const std::vector<std::unique_ptr<BulkCollector>>& collectors, const Found& found) {
        for (const auto& collector : collectors) {
            for (auto batch : collector->acknowledged()) {
                auto at = found.perBatch.find(collector->name() + " " + std::to_string(batch));
                EXPECT_TRUE(at != found.perBatch.end()) << collector->name() << " batch " << batch << " was acknowledged";
            }
        }
        for (const auto& [batch, count] : found.perBatch) {
            if (batch[0] == 'b') {
                EXPECT_EQ(count, collectors.front()->recordsPerBatch()) << "batch " << batch;
            }
        }
    }

    // A syslog connection's records are stored in the order they came: what is there is the first
    // messages of the connection, with none missing between them.
    static void expectSyslogPrefixes(const Found& found) {
        for (const auto& [name, places] : found.syslogPlaces) {
            ASSERT_FALSE(places.empty());
            EXPECT_EQ(*places.rbegin() + 1, places.size()) << name << " has a gap";
        }
    }

    // Stops the server and reads what it stored: the database is sound, the search counts what is
    // there, no record is malformed or twice, every batch found is whole, and each syslog connection's
    // records are its first ones.
    void stopAndReadStored(const std::vector<std::unique_ptr<BulkCollector>>& bulk, Found& found) {
        const std::int64_t searched = searchTotal();
        ASSERT_EQ(local->stop(), 0) << local->err();
        expectIntactDatabase(dbPath());
        found = storedRecords();
        EXPECT_EQ(static_cast<std::int64_t>(found.total), searched);
        EXPECT_EQ(found.unlike, 0u);
        EXPECT_EQ(found.twice, 0u);
        expectWholeBatches(bulk, found);
        expectSyslogPrefixes(found);
    }

    std::string project, unit, token;
    int httpPort = 0, syslogPort = 0;

private:
    // Counts a record by its message "flood NAME BATCH PLACE"; a bulk record's members must agree.
    static void tally(const Json& record, Found& found, std::set<std::string>& seen) {
        ++found.total;
        if (!record.is_object()) {
            ++found.unlike;
            return;
        }
        std::istringstream words(record.value("message", ""));
        std::string flood, name;
        std::uint64_t batch = 0, place = 0;
        if (!(words >> flood >> name >> batch >> place) || flood != "flood") {
            ++found.unlike;
            return;
        }
        if (!seen.insert(name + " " + std::to_string(batch) + " " + std::to_string(place)).second) ++found.twice;
        ++found.perBatch[name + " " + std::to_string(batch)];
        if (name[0] == 's') {
            found.syslogPlaces[name].insert(place);
        } else if (record.value("collector", "") != name || record.value("batch", -1) != static_cast<int>(batch) ||
                   record.value("place", -1) != static_cast<int>(place)) {
            ++found.unlike;
        }
    }
};

TEST_F(IngestUnderLoad, AKillDuringIngestionKeepsEveryAcknowledgedBatchWholeAndNoPartOfAnother) {
    startWithListener();
    constexpr std::uint64_t messages = 20000;
    auto bulk = bulkCollectors(2, 100, 1000);
    auto syslog = syslogCollectors(2, messages);
    for (auto& c : bulk) c->start();
    for (auto& c : syslog) c->start();
    // Killed once every collector has been taken in a few times, while they go on pushing.
    auto busy = [&] {
        for (auto& c : bulk) {
            if (c->acknowledged().size() < 2) return false;
        }
        return syslogStored() >= 500;
    };
    for (int i = 0; i < 600 && !busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(busy()) << local->err();
    const std::int64_t syslogStoredBefore = syslogStored();
    local->killNow();
    ASSERT_LT(syslogStoredBefore, static_cast<std::int64_t>(2 * messages)) << "the kill came after the syslog messages";
    for (auto& c : bulk) c->stop();
    for (auto& c : syslog) c->stop();
    for (auto& c : bulk) EXPECT_GT(c->statuses()[0], 0u) << c->name() << " never met the kill";

    startAndConfigure({"--quiet"});
    httpPort = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    Found found;
    ASSERT_NO_FATAL_FAILURE(stopAndReadStored(bulk, found));
    std::size_t syslogFound = 0;
    for (const auto& [name, places] : found.syslogPlaces) syslogFound += places.size();
    EXPECT_GE(static_cast<std::int64_t>(syslogFound), syslogStoredBefore);
}

TEST_F(IngestUnderLoad, UnderAFloodOfEightCollectorsRequestsAndTheConsoleAnswerAndNothingIsLost) {
    startWithListener();
    auto bulk = bulkCollectors(4, 200, 20);
    auto syslog = syslogCollectors(4, 5000);
    auto signedProbe = [this, c = std::make_shared<SignedClient>(httpPort, ak, sk, region), n = 0]() mutable {
        const std::int64_t now = std::time(nullptr);
        const Json range = {{"projectCode", project}, {"unitCode", unit}, {"startTime", now - 3600}, {"endTime", now + 60}};
        Json page = range;
        page["limit"] = 20;
        switch (n++ % 3) {
            case 0: return c->post("/v1/content/getLogs", page).status;
            case 1: return c->post("/v1/local/summarizeLogs", range).status;
            default: return c->get("/v1/project/count").status;
        }
    };
    auto consoleProbe = [http = std::make_shared<httplib::Client>("127.0.0.1", httpPort), n = 0]() mutable {
        auto reply = http->Get(n++ % 2 ? "/console/main.js" : "/console/");
        return reply ? reply->status : 0;
    };
    testsupport::Prober signedRequests("signed", signedProbe, std::chrono::milliseconds(50));
    testsupport::Prober console("console", consoleProbe, std::chrono::milliseconds(50));
    for (auto& c : bulk) c->start();
    for (auto& c : syslog) c->start();
    signedRequests.start();
    console.start();
    auto flooding = [&] {
        for (const auto& c : bulk) {
            if (!c->finished()) return true;
        }
        for (const auto& c : syslog) {
            if (!c->finished()) return true;
        }
        return false;
    };
    for (int i = 0; i < 1200 && flooding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    signedRequests.stop();
    console.stop();
    for (auto& c : bulk) c->stop();
    for (auto& c : syslog) c->stop();

    for (const auto* prober : {&signedRequests, &console}) {
        auto answers = prober->answers();
        EXPECT_GE(answers.size(), 3u) << prober->name();
        for (const auto& answer : answers) EXPECT_EQ(answer.status, 200) << prober->name();
    }
    // Collectors are pushed back (429, 503), never failed.
    for (const auto& c : bulk) {
        EXPECT_EQ(c->acknowledged().size(), 20u) << c->name();
        for (const auto& [status, count] : c->statuses()) {
            EXPECT_TRUE(status == 200 || status == 429 || status == 503) << c->name() << ": " << count << " answered " << status;
        }
    }
    std::uint64_t syslogSent = 0;
    for (const auto& c : syslog) {
        EXPECT_EQ(c->sent(), 5000u) << c->name() << " lost its connection";
        syslogSent += c->sent();
    }
    for (int i = 0; i < 600 && syslogStored() < static_cast<std::int64_t>(syslogSent); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(syslogStored(), static_cast<std::int64_t>(syslogSent));
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitized build's memory says nothing of the real one's.
    EXPECT_LT(local->memoryKiB("VmHWM"), 256 * 1024);
#endif
    Found found;
    ASSERT_NO_FATAL_FAILURE(stopAndReadStored(bulk, found));
    for (const auto& c : syslog) EXPECT_EQ(found.syslogPlaces[c->name()].size(), c->sent()) << c->name();
}

}  // namespace
}  // namespace local
