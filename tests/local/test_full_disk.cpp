// A full disk on an ordinary day: ravix-local on a small file system of its own (a tmpfs mounted in
// a private mount namespace, so nothing outside the test sees it) is filled by records until it
// refuses them; reads and deletes keep working, a delete makes room, records are taken again, and
// nothing acknowledged is lost. Then the disk is filled to the last byte by someone else.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "local/process_fixture.h"
#include "local/service_fixture.h"
#include "local/storage/db.h"

namespace local {
namespace {

using namespace local::testing;

constexpr std::size_t diskBytes = 64u << 20;

// Records shaped like an application's log, about `bytes` of them: words from a small vocabulary,
// and an id and a number that never repeat.
std::string logRecords(std::mt19937_64& random, std::size_t bytes, std::int64_t time) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string lines;
    while (lines.size() < bytes) {
        std::string words;
        for (int w = 0; w < 30; ++w) {
            std::uint64_t word = random() % 2000;
            for (int c = 0; c < 6; ++c, word /= 7) words.push_back(letters[word % 7 + c * 3]);
            words.push_back(' ');
        }
        lines += "{\"time\":" + std::to_string(time) + ",\"request\":\"" + std::to_string(random()) +
                 "\",\"latency\":" + std::to_string(random() % 100000) + ",\"message\":\"" + words + "\"}\n";
    }
    return lines;
}

// Writes a file until the file system has no byte left; the bytes written.
std::size_t fillToTheLastByte(const std::filesystem::path& file) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return 0;
    std::string block(64 * 1024, 'x');
    std::size_t written = 0;
    while (true) {
        std::size_t n = std::fwrite(block.data(), 1, block.size(), out);
        written += n;
        if (n < block.size() || std::fflush(out) != 0) break;
    }
    std::fclose(out);
    return written;
}

class FullDiskTest : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // A mount namespace of the test's own, so that the small disk is seen by this test alone.
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        disk = serverDir / "disk";
        std::filesystem::create_directories(disk);
        std::string size = "size=" + std::to_string(diskBytes);
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (local) local->stop();
        if (!disk.empty()) ::umount2(disk.c_str(), MNT_DETACH);
    }

    // ravix-local with its database on the small disk and a floor of 24 MiB.
    void startOnTheSmallDisk() {
        std::vector<std::string> flags = {"--listen", "127.0.0.1:0", "--db", (disk / "state.db").string(),
                                          "--key", std::string(ak) + ":" + sk + ":" + region,
                                          "--min-free-space", "24MiB", "--quiet"};
        local = std::make_unique<LocalProcess>(serverDir, flags);
        endpoint = local->waitForEndpoint();
        ASSERT_FALSE(endpoint.empty()) << local->err();
        port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    }
    SignedClient client() { return SignedClient(port, ak, sk, region); }

    std::string createUnit(SignedClient& c, const std::string& project, const std::string& name) {
        auto unit = c.post("/v1/unit/create", {{"projectCode", project}, {"unitName", name}});
        EXPECT_EQ(unit.status, 200) << unit.envelope.dump();
        return unit.data().value("unitCode", "");
    }
    // Records of the unit, counted by a search over every time.
    std::int64_t storedRecords(SignedClient& c, const std::string& project, const std::string& unit) {
        auto found = c.post("/v1/local/summarizeLogs", {{"projectCode", project}, {"unitCode", unit},
                                                        {"startTime", 0}, {"endTime", 4000000000}});
        EXPECT_EQ(found.status, 200) << found.envelope.dump();
        return found.data().value("total", std::int64_t{-1});
    }

    std::filesystem::path disk;
    int port = 0;
};

TEST_F(FullDiskTest, AdditionsStopAtTheFloorWhileReadsAndDeletesWorkAndNothingAcknowledgedIsLost) {
    startOnTheSmallDisk();
    auto c = client();
    auto project = c.post("/v1/project/create", {{"projectName", "fill"}}).data().value("projectCode", "");
    auto kept = createUnit(c, project, "kept");
    auto filled = createUnit(c, project, "filled");
    std::mt19937_64 random(7);
    auto putRecords = [&](const std::string& unit, std::size_t bytes, std::int64_t time) {
        std::string lines = logRecords(random, bytes, time);
        auto put = c.send("POST", "/v1/local/putLogs", "unitCode=" + unit, lines);
        return std::make_pair(put, std::int64_t(std::count(lines.begin(), lines.end(), '\n')));
    };

    // A unit to keep, and a download task whose file lies on the same disk.
    std::int64_t acknowledged = 0;
    for (int batch = 0; batch < 16; ++batch) {
        auto [put, records] = putRecords(kept, 256 * 1024, 100 + batch);
        ASSERT_EQ(put.status, 200) << put.envelope.dump();
        acknowledged += records;
    }
    auto task = c.post("/v1/dataDownload/create", {{"unitCode", kept}, {"from", 0}, {"to", 4000000000}});
    ASSERT_EQ(task.status, 200) << task.envelope.dump();
    const std::string taskCode = task.data().value("taskCode", "");
    for (int wait = 0; wait < 600; ++wait) {
        if (c.get("/v1/dataDownload/query", {{"taskCode", taskCode}}).data().value("status", "") == "finished") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(c.get("/v1/dataDownload/query", {{"taskCode", taskCode}}).data().value("status", ""), "finished");

    // Fill: every batch is acknowledged or refused as a whole, and the refusal says why and when.
    Answer refused;
    for (int batch = 0; batch < 800 && refused.status == 0; ++batch) {
        auto [put, records] = putRecords(filled, 128 * 1024, 1000 + batch);
        if (put.status != 200) refused = put;
    }
    ASSERT_EQ(refused.status, 507) << refused.envelope.dump();
    EXPECT_EQ(refused.code(), "InsufficientStorage");
    auto retryAfter = refused.headers.find("Retry-After");
    ASSERT_NE(retryAfter, refused.headers.end());
    EXPECT_EQ(retryAfter->second, "60");
    EXPECT_EQ(c.post("/v1/dataDownload/create", {{"unitCode", kept}, {"from", 0}, {"to", 10}}).status, 507);

    // Reads keep working; deleting the task's file makes room at once, and records are taken again.
    EXPECT_EQ(storedRecords(c, project, kept), acknowledged);
    EXPECT_EQ(c.post("/v1/dataDownload/delete", {{"taskCode", taskCode}}).status, 200);
    auto [again, records] = putRecords(kept, 64 * 1024, 5000);
    ASSERT_EQ(again.status, 200) << again.envelope.dump();
    acknowledged += records;
    EXPECT_EQ(storedRecords(c, project, kept), acknowledged);

    // Deleting a unit works below the floor too, and its removal runs to its end.
    EXPECT_EQ(c.post("/v1/unit/delete", {{"projectCode", project}, {"unitCode", filled}}).status, 200);
    Json work;
    for (int wait = 0; wait < 600; ++wait) {
        work = c.get("/v1/local/listWork").data();
        if (work.value("total", -1) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(work.value("total", -1), 0) << work.dump();

    // Someone else takes the last byte: signed reads still answer (the spent request id stays in
    // memory), and a refusal for want of room is a 507, never a 500.
    auto filler = disk / "filler";
    ASSERT_GT(fillToTheLastByte(filler), 0u);
    EXPECT_EQ(storedRecords(c, project, kept), acknowledged);
    EXPECT_EQ(c.get("/v1/project/count").status, 200);
    EXPECT_EQ(putRecords(kept, 64 * 1024, 6000).first.status, 507);
    EXPECT_NE(local->err().find("kept in memory only"), std::string::npos) << local->err();
    std::filesystem::remove(filler);

    // Once stopped, the database is whole and holds what was acknowledged.
    ASSERT_EQ(local->stop(), 0) << local->err();
    auto db = *Database::open((disk / "state.db").string());
    std::string integrity;
    std::int64_t stored = -1;
    ASSERT_TRUE(db->read([&](Connection& conn) -> Result<bool> {
        if (auto ran = conn.run("PRAGMA integrity_check", {}, [&](const Row& row) { integrity += row.text(0); }); !ran) {
            return storageFailure(ran.error());
        }
        if (auto ran = conn.run("SELECT count(*) FROM records", {}, [&](const Row& row) { stored = row.integer(0); });
            !ran) {
            return storageFailure(ran.error());
        }
        return true;
    }).ok());
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(stored, acknowledged);
    ASSERT_TRUE(db->close().ok());
}

}  // namespace
}  // namespace local
