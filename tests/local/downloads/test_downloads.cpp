// Data-download tasks over HTTP, in process: JSON and CSV files fetched through signed links,
// links refused when altered or expired, tasks that wait through a restart, paging, refusals, a
// deleted unit taking its records, tasks and files with it, and the limits: tasks per tenant, bytes
// of the task files, and how long a finished file is kept.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local/logs_fixture.h"
#include "support/raw_connection.h"
#include "local/records/record.h"
#include "local/storage/record_store.h"

namespace local::testing {
namespace {

using namespace std::chrono_literals;

// Runs download tasks end to end against a server in this process: a signed client makes a task,
// the test waits for it to end, asks for its link, and fetches that link with a plain HTTP client.
// Server, database, options and directory come from the base fixture and are shared by the
// helpers. Options are changed between stop() and start(), so that the restarted server takes them
// up. Stopping the downloads object alone rests the task runner while HTTP requests are still
// answered, which keeps new tasks queued for as long as a test needs.
class DownloadsTest : public LogsFixture {
protected:
    // A status of 0 means that no HTTP response came at all. The envelope is filled from the same
    // body, and is a discarded JSON value when that body is not JSON, as with a CSV file.
    struct Fetched {
        int status = 0;
        std::string body, contentType, sniffing, policy;
        Json envelope;
    };

    // Fetches a link (or anything on this server) by its full URL, with no signature of ours.
    Fetched fetch(const std::string& url, const std::string& method = "GET") {
        // The scheme and host are cut off, so the request goes to the test server whatever address
        // the link names. A string without the downloads path is used whole as the target.
        auto at = url.find("/downloads/");
        httplib::Client http("127.0.0.1", server->port());
        // The link is sent byte for byte: encoding its query again could change what was signed.
        http.set_url_encode(false);
        std::string target = at == std::string::npos ? url : url.substr(at);
        auto result = method == "GET" ? http.Get(target) : http.Post(target, "", "text/plain");
        if (!result) return {};
        return {result->status, result->body, result->get_header_value("Content-Type"),
                result->get_header_value("X-Content-Type-Options"), result->get_header_value("Content-Security-Policy"),
                Json::parse(result->body, nullptr, false)};
    }

    // Members of extra replace the defaults of the same name, so a test can override even the unit
    // or the time range. Without overrides the task covers baseTime to baseTime + 100, and records
    // made by the tests below keep their times within it.
    Answer create(const UnitCodes& codes, const Json& extra = Json::object()) {
        Json body = {{"unitCode", codes.unit}, {"from", baseTime}, {"to", baseTime + 100}};
        for (const auto& [key, value] : extra.items()) body[key] = value;
        return client().post("/v1/dataDownload/create", body);
    }

    // Uses EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void
    // function. After a failure here the test goes on, possibly with an empty task code.
    std::string finishedTask(const UnitCodes& codes, const Json& extra = Json::object()) {
        auto created = create(codes, extra);
        EXPECT_EQ(created.status, 200) << created.envelope.dump();
        std::string code = created.data().value("taskCode", "");
        EXPECT_EQ(waitForTask(code).value("status", ""), "finished");
        return code;
    }

    // Signs anew at each call, so the link's lifetime runs from the server's clock at that moment.
    // Tests that want an old link must keep the string.
    std::string linkOf(const std::string& task) {
        auto signedUrl = client().get("/v1/dataDownload/getSignUrl", {{"taskCode", task}});
        EXPECT_EQ(signedUrl.status, 200) << signedUrl.envelope.dump();
        return signedUrl.data().value("url", "");
    }

    // Lists the folder that holds the task files, which lies inside the configured download
    // directory. The iterator gives names in no set order; the callers compare against one name or
    // none, so a test expecting several would have to sort them first.
    std::vector<std::string> filesInDownloads() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(downloads->directory())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

// In this raw string the backslashes belong to the JSON. The record is therefore a single line
// when sent, while its decoded msg holds real quotes and a real line break, which the CSV export
// has to quote.
const std::string trickyRecord = R"({"time":1714560007,"n":7,"msg":"a, \"quoted\"\nline","path":"/x"})";

TEST_F(DownloadsTest, ExportsJsonAndCsvThroughSignedLinks) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + trickyRecord + "\n").status, 200);

    // Newest first, the query's matches cut to the number asked for, each line byte for byte.
    auto json = finishedTask(codes, {{"query", "conn*"}, {"reverse", true}, {"customLogNum", 2}});
    auto view = client().get("/v1/dataDownload/query", {{"taskCode", json}}).data();
    EXPECT_EQ(view["recordCount"], 2);
    EXPECT_EQ(view["progress"], 100);
    EXPECT_EQ(view["format"], "json");
    const std::string url = linkOf(json);
    // rfind with position 0 tests for a prefix: the link must begin with the server's address and
    // the task's path, with the signed query after them.
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(server->port()) + "/downloads/" + json + "?", 0), 0u)
        << url;
    auto file = fetch(url);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.contentType, "application/x-ndjson");
    // Records 0, 3 and 5 match conn*. Newest first gives 5, 3, 0, and the limit of two drops 0.
    // Record 5 is dated 12:40:06.5 at +02:00, which is 10:40:06.5 UTC, so the order follows the
    // instant and not the text of the time.
    EXPECT_EQ(file.body, sampleRecords[5] + "\n" + sampleRecords[3] + "\n");
    EXPECT_EQ(view["fileBytes"], file.body.size());

    // CSV: one column per member in the order members first occur; texts as they are, other
    // values as JSON; quoted where a comma, quote or line break needs it.
    auto csv = finishedTask(codes, {{"format", "csv"}});
    auto table = fetch(linkOf(csv));
    EXPECT_EQ(table.contentType, "text/csv; charset=utf-8");
    // Files carry record text as it came: a browser must neither guess another type for them nor
    // run anything in them, even when one is opened in place of being saved.
    for (const Fetched* served : {&file, &table}) {
        EXPECT_EQ(served->sniffing, "nosniff") << served->contentType;
        EXPECT_EQ(served->policy, "sandbox; default-src 'none'") << served->contentType;
    }
    // A member that a record lacks leaves an empty field, so the row with n = 6 has nothing under
    // level, path and http. Rows end in CRLF, while the line break inside the last msg stays a
    // bare newline within its quotes.
    EXPECT_EQ(table.body,
              "time,n,level,msg,status,path,latency,http\r\n"
              "1714560001,1,error,connection reset by peer,500,/api/users,120.5,\"{\"\"method\"\":\"\"POST\"\"}\"\r\n"
              "1714560002,2,info,request done,200,/api/orders,20,\"{\"\"method\"\":\"\"GET\"\"}\"\r\n"
              "1714560003.25,3,warn,Timeout while reading,504,/health,3000,\r\n"
              "1714560004,4,info,reset connection pool,500,/api/users/7,,\r\n"
              "2024-05-01T10:40:05Z,5,error,\"disk full, write failed\",,/static,,\r\n"
              "2024-05-01T12:40:06.500+02:00,6,,connections refused,404,,99.9,\r\n"
              "1714560007,7,,\"a, \"\"quoted\"\"\nline\",,/x,,\r\n");

    EXPECT_EQ(client().get("/v1/dataDownload/listTask", {{"unitCode", codes.unit}}).data()["total"], 2);
    // A deleted task is gone everywhere: its row, its file, its link.
    EXPECT_EQ(client().post("/v1/dataDownload/delete", {{"taskCode", json}}).status, 200);
    EXPECT_EQ(client().get("/v1/dataDownload/query", {{"taskCode", json}}).code(), "TaskNotFound");
    // The link's signature and expiry are still good here, so the answer must come from the
    // missing task and not from the checks on the link.
    auto gone = fetch(url);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.envelope.value("code", ""), "TaskNotFound");
    EXPECT_EQ(client().post("/v1/dataDownload/delete", {{"taskCode", json}}).status, 404);
    EXPECT_EQ(filesInDownloads(), std::vector<std::string>{csv + ".csv"});
}

TEST_F(DownloadsTest, LinksAreRefusedWhenAlteredOrExpired) {
    stop();
    // The server's threads read this clock while the test moves it, hence the atomic. It stands
    // still otherwise, so expiry depends on no real waiting.
    std::atomic<std::int64_t> clock{nowSeconds()};
    downloadOptions.clock = [&] { return clock.load(); };
    downloadOptions.linkLifetime = std::chrono::seconds(60);
    start();
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    auto task = finishedTask(codes);
    auto other = finishedTask(codes, {{"query", "reset"}});
    const std::string url = linkOf(task);
    ASSERT_EQ(fetch(url).status, 200);

    // 11 is the length of "&signature=", so this is the first character of the signature, and
    // signatureAt - 11 is where the whole parameter begins.
    auto signatureAt = url.find("&signature=") + 11;
    std::string badSignature = url;
    // Picks a letter that differs from the present one; a fixed letter would leave a signature
    // that already ended in it unchanged.
    badSignature.back() = badSignature.back() == 'A' ? 'B' : 'A';
    std::string laterExpiry = url;
    auto expiresAt = url.find("expires=") + 8;
    // Replaces the digits between "expires=" and "&signature=" with a number one higher. A single
    // second is enough to show that the expiry is covered by the signature.
    laterExpiry.replace(expiresAt, signatureAt - 11 - expiresAt,
                        std::to_string(std::stoll(url.substr(expiresAt, signatureAt - 11 - expiresAt)) + 1));
    std::string otherTask = url;
    otherTask.replace(otherTask.find(task), task.size(), other);
    struct Case {
        const char* name;
        std::string url;
        int status;
        const char* code;
    };
    // A complete link with a changed part is refused with 403, a link that lacks its signature or
    // its whole query with 400. The three altered links differ from the good one in one part each,
    // so a refusal points at that part.
    const Case cases[] = {
        {"altered signature", badSignature, 403, "InvalidLinkSignature"},
        {"later expiry", laterExpiry, 403, "InvalidLinkSignature"},
        {"another task", otherTask, 403, "InvalidLinkSignature"},
        {"no signature", url.substr(0, signatureAt - 11), 400, "MalformedLink"},
        {"no query", url.substr(0, url.find('?')), 400, "MalformedLink"},
    };
    for (const auto& c : cases) {
        auto refused = fetch(c.url);
        EXPECT_EQ(refused.status, c.status) << c.name;
        EXPECT_EQ(refused.envelope.value("code", ""), c.code) << c.name << ": " << refused.body;
    }
    EXPECT_EQ(fetch(url, "POST").status, 405);

    // The link was signed for 60 seconds on a clock that stood still, so 61 puts it one second
    // past its end. Its signature still matches, which is why the code is LinkExpired; the file
    // remains, and a fresh link serves it.
    clock += 61;
    auto expired = fetch(url);
    EXPECT_EQ(expired.status, 403);
    EXPECT_EQ(expired.envelope.value("code", ""), "LinkExpired");
    EXPECT_EQ(fetch(linkOf(task)).status, 200);
}

TEST_F(DownloadsTest, TasksExportWhatExistedWhenMadeEvenAcrossARestart) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined({sampleRecords.begin(), sampleRecords.begin() + 3})).status, 200);
    downloads->stop();  // the runner rests: the task stays queued
    auto created = create(codes);
    ASSERT_EQ(created.status, 200) << created.envelope.dump();
    const std::string task = created.data()["taskCode"];
    EXPECT_EQ(created.data()["status"], "queued");
    auto early = client().get("/v1/dataDownload/getSignUrl", {{"taskCode", task}});
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.code(), "TaskNotFinished");
    // The last three records arrive after the task was made but before it runs. They fall in its
    // time range too, so a count of 3 and not 6 below shows that the set was fixed at creation.
    ASSERT_EQ(ingest(codes.unit, joined({sampleRecords.begin() + 3, sampleRecords.end()})).status, 200);

    stop();
    start();
    // The restart brings up a new runner, which must find the queued task in what was stored.
    EXPECT_EQ(waitForTask(task)["recordCount"], 3);
    EXPECT_EQ(fetch(linkOf(task)).body, joined({sampleRecords.begin(), sampleRecords.begin() + 3}));
}

TEST_F(DownloadsTest, ListsPagesAndRefusesBadTasks) {
    auto codes = makeSampleUnit();
    auto other = makeSampleUnit("other");
    std::vector<std::string> made;
    for (const auto* unit : {&codes, &codes, &codes, &other}) {
        auto created = create(*unit);
        ASSERT_EQ(created.status, 200) << created.envelope.dump();
        made.push_back(created.data()["taskCode"]);
    }
    // Done before more are made, so that the tenant's quota of tasks under way has room again.
    for (const auto& task : made) waitForTask(task);
    auto list = [&](orla::QueryPairs query) { return client().get("/v1/dataDownload/listTask", std::move(query)); };
    // Three tasks at two a page give pages of 2 and 1, while total stays 3 on both. The fourth
    // task belongs to the other unit and must not be counted.
    auto first = list({{"unitCode", codes.unit}, {"pageSize", "2"}});
    EXPECT_EQ(first.data()["total"], 3);
    EXPECT_EQ(first.data()["list"].size(), 2u);
    EXPECT_EQ(first.data()["pageNum"], 1);
    EXPECT_EQ(list({{"unitCode", codes.unit}, {"pageSize", "2"}, {"pageNum", "2"}}).data()["list"].size(), 1u);
    EXPECT_EQ(list({{"unitCode", codes.unit}}).data()["pageSize"], 10);
    EXPECT_EQ(list({{"unitCode", other.unit}}).data()["total"], 1);
    EXPECT_EQ(list({{"unitCode", codes.unit}, {"pageSize", "101"}}).status, 400);
    EXPECT_EQ(list({{"unitCode", "unit-000000000000"}}).code(), "UnitNotFound");

    // Each body goes over the defaults of create, so one bad member makes one bad request. The
    // says text must occur in the message, which holds the refusal to naming its cause and not
    // just its code.
    struct Case {
        const char* name;
        Json body;
        int status;
        const char* code;
        const char* says;
    };
    // Query positions count from 1: "reset AND" has 9 characters, so the missing operand is
    // reported at 10, just past the end. The NUL case passes its length of 6, because a string
    // built from the bare literal would end at the NUL and be empty.
    const Case cases[] = {
        {"format", {{"format", "xml"}}, 400, "InvalidParameter", "must be json (one record a line) or csv"},
        {"zero records", {{"customLogNum", 0}}, 400, "InvalidParameter", "customLogNum must be at least 1"},
        {"negative records", {{"customLogNum", -3}}, 400, "InvalidParameter", "customLogNum must be at least 1"},
        {"reversed range", {{"from", baseTime + 5}, {"to", baseTime}}, 400, "InvalidParameter", "must be before"},
        {"negative time", {{"from", -1}}, 400, "InvalidParameter", "must not be negative"},
        {"milliseconds", {{"to", 1714560100000}}, 400, "InvalidParameter", "looks like milliseconds"},
        {"syntax", {{"query", "reset AND"}}, 400, "QuerySyntaxError", "query position 10"},
        {"NUL", {{"query", std::string("\0reset", 6)}}, 400, "QuerySyntaxError", "query position 1"},
        {"unindexed field", {{"query", "host:x"}}, 400, "FieldNotIndexed", "host"},
        {"unknown unit", {{"unitCode", "unit-000000000000"}}, 404, "UnitNotFound", "unit-000000000000"},
    };
    for (const auto& c : cases) {
        auto refused = create(codes, c.body);
        EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.envelope.dump();
        EXPECT_EQ(refused.code(), c.code) << c.name;
        EXPECT_NE(refused.envelope.value("message", "").find(c.says), std::string::npos)
            << c.name << ": " << refused.envelope.dump();
    }
    // Too large a number is cut to the maximum and the task accepted, unlike zero and negative
    // numbers, which are refused above.
    EXPECT_EQ(create(codes, {{"customLogNum", 5000000}}).data()["customLogNum"], 1000000);
    for (const char* path : {"/v1/dataDownload/query", "/v1/dataDownload/getSignUrl"}) {
        EXPECT_EQ(client().get(path, {{"taskCode", "task-000000000000"}}).code(), "TaskNotFound") << path;
    }
    EXPECT_EQ(client().post("/v1/dataDownload/delete", {{"taskCode", "task-000000000000"}}).code(), "TaskNotFound");
}

TEST_F(DownloadsTest, LinksUseTheServersOwnAddressNeverTheHostHeader) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    const std::string task = finishedTask(codes);
    // Every call sends a foreign Host header, so a link built from the request would show that
    // name in place of the server's.
    auto signUrl = [&] {
        auto c = client();
        c.addHeader("Host", "evil.example");
        auto answer = c.get("/v1/dataDownload/getSignUrl", {{"taskCode", task}});
        EXPECT_EQ(answer.status, 200) << answer.envelope.dump();
        return answer.data().value("url", "");
    };
    std::string url = signUrl();
    EXPECT_EQ(url.rfind(server->url() + "/downloads/" + task + "?", 0), 0u) << url;
    EXPECT_EQ(fetch(url).status, 200);

    // Behind a proxy the configured public address stands in for the listen address.
    stop();
    // The configured address ends in a slash and the path begins with one; the expected link has a
    // single slash between them.
    listen.publicUrl = "https://logs.example.com/";
    start();
    url = signUrl();
    EXPECT_EQ(url.rfind("https://logs.example.com/downloads/" + task + "?", 0), 0u) << url;
}

TEST_F(DownloadsTest, DeletingAUnitTakesItsRecordsTasksAndFiles) {
    auto codes = makeSampleUnit();
    auto kept = makeSampleUnit("kept");
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    ASSERT_EQ(ingest(kept.unit, joined(sampleRecords)).status, 200);
    auto task = finishedTask(codes);
    auto keptTask = finishedTask(kept);
    std::int64_t unitId = 0;
    // Gives -1 when the read fails or yields no row. The checks after the delete expect 0, so a
    // broken query cannot pass for an empty table.
    auto countOf = [&](const char* sql, std::initializer_list<SqlValue> values) {
        auto counted = db->read([&](Connection& c) -> Result<std::int64_t> {
            std::int64_t count = -1;
            if (auto ran = c.run(sql, values, [&](const Row& row) { count = row.integer(0); }); !ran) {
                return storageFailure(ran.error());
            }
            return count;
        });
        return counted ? *counted : -1;
    };
    // The numeric id is fetched before the delete, because the counts made afterwards still need
    // it.
    unitId = countOf("SELECT id FROM units WHERE code = ?1", {std::string_view(codes.unit)});
    // A full-text query limited to the unit column: it matches the entries that carry this unit's
    // token, whatever their text says.
    const std::string token = "unit : " + unitToken(unitId);
    const char* textEntries = "SELECT count(*) FROM record_text WHERE record_text MATCH ?1";
    // Six entries before the delete give the zero after it a meaning: the token does find this
    // unit's records.
    ASSERT_EQ(countOf(textEntries, {std::string_view(token)}), 6);

    auto deleted = client().post("/v1/unit/delete", {{"projectCode", codes.project}, {"unitCode", codes.unit}});
    ASSERT_EQ(deleted.status, 200) << deleted.envelope.dump();
    EXPECT_EQ(countOf("SELECT count(*) FROM records WHERE unit_id = ?1", {unitId}), 0);
    EXPECT_EQ(countOf(textEntries, {std::string_view(token)}), 0);
    EXPECT_EQ(client().get("/v1/dataDownload/query", {{"taskCode", task}}).code(), "TaskNotFound");
    // The other unit went through the same steps, so its file and its six records show that the
    // delete kept to one unit.
    EXPECT_EQ(filesInDownloads(), std::vector<std::string>{keptTask + ".json"});
    EXPECT_EQ(search(kept).data()["count"], 6);
}

TEST_F(DownloadsTest, ClientsThatDoNotReadAFileHoldNoWorkerAndAreCutOff) {
    stop();
    listen.maxBodyBytes = 8 * 1024 * 1024;
    // Two workers against ten stalled readers: if a stalled download held a worker, the first two
    // would block all other requests.
    listen.workers = 2;
    listen.sendWindow = 1s;
    start();
    // A file of several megabytes, more than the socket buffers of both sides take.
    auto codes = makeSampleUnit();
    const std::string padding(600, 'p');
    std::size_t fileBytes = 0;
    // Three batches of 3500 records, each record roughly 640 bytes, make bodies of about 2.2 MB,
    // under the raised body limit, and a file near 6.7 MB. Taking n % 100 for the seconds keeps
    // all times inside the range that create asks for.
    for (int batch = 0; batch < 3; ++batch) {
        std::string records;
        for (int n = batch * 3500; n < (batch + 1) * 3500; ++n) {
            records += R"({"time":)" + std::to_string(baseTime + n % 100) + R"(,"n":)" + std::to_string(n) +
                       R"(,"pad":")" + padding + "\"}\n";
        }
        fileBytes += records.size();
        ASSERT_EQ(ingest(codes.unit, records).status, 200);
    }
    // 10500 is 3 times 3500, so the file holds all that was ingested and fileBytes is its full
    // size.
    auto task = finishedTask(codes, {{"customLogNum", 10500}});
    const std::string url = linkOf(task);
    const std::string target = url.substr(url.find("/downloads/"));
    std::vector<RawConnection> readers;
    for (int i = 0; i < 10; ++i) {
        readers.emplace_back(server->port(), 4096);
        readers.back().send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Leaves time for the ten responses to start and fill the socket buffers before other requests
    // are timed.
    std::this_thread::sleep_for(300ms);
    auto c = client();
    for (int i = 0; i < 3; ++i) {
        // A create and a count must finish together in less than the one-second send window, so
        // they cannot have waited for a reader to be cut off.
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(c.post("/v1/project/create", {{"projectName", "p" + std::to_string(i)}}).status, 200);
        EXPECT_EQ(c.get("/v1/project/count").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    }
    // Below the floor of bytes per window they are cut off, short of the whole file.
    std::this_thread::sleep_for(2500ms);
    // The sleep above spans more than two send windows. What arrived still begins with a 200,
    // since the status line went out before the stall; being cut off shows only in the length.
    for (auto& reader : readers) {
        auto got = reader.readAll(3s);
        EXPECT_LT(got.size(), fileBytes);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
}

TEST_F(DownloadsTest, ADownloadDirectoryHoldingOtherFilesIsNeverEmptied) {
    // The database, a note and a file that merely looks like a task file share the directory.
    stop();
    // Makes the fixture's own directory, where the database lies, the download directory as well.
    downloadOptions.directory = dir.path();
    const auto note = dir.path() / "notes.txt";
    // The name has the shape of a real task file, so matching names alone would not be enough to
    // tell it from the server's own.
    const auto lookalike = dir.path() / "task-0123456789ab.json";
    std::ofstream(note) << "keep me";
    std::ofstream(lookalike) << "mine";
    start();
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    auto task = finishedTask(codes);
    EXPECT_EQ(fetch(linkOf(task)).status, 200);
    // Deleting a unit cleans up task files, and a restart looks for orphans: neither reaches past
    // the task folder.
    auto other = makeSampleUnit("other");
    ASSERT_EQ(client().post("/v1/unit/delete", {{"projectCode", other.project}, {"unitCode", other.unit}}).status, 200);
    stop();
    start();
    // Both projects are still counted: the delete took a unit and not its project, and the
    // restarted server opened the same database.
    EXPECT_EQ(client().get("/v1/project/count").data()["count"], 2);
    std::string kept;
    std::getline(std::ifstream(note), kept);
    EXPECT_EQ(kept, "keep me");
    EXPECT_TRUE(std::filesystem::exists(lookalike));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "state.db"));
    // The listing covers the task folder, so the note and the lookalike beside it do not appear.
    EXPECT_EQ(filesInDownloads(), std::vector<std::string>{task + ".json"});
    EXPECT_EQ(fetch(linkOf(task)).status, 200);
}

TEST_F(DownloadsTest, TaskFilesOfAnEarlierLayoutMoveIntoTheTaskFolder) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    auto task = finishedTask(codes);
    stop();
    // Earlier versions wrote task files straight into the download directory.
    const auto folder = downloadOptions.directory;
    // Done while the server is stopped, so that the next start finds the file one level above the
    // task folder.
    std::filesystem::rename(folder / "ravix-local-tasks" / (task + ".json"), folder / (task + ".json"));
    start();
    EXPECT_EQ(filesInDownloads(), std::vector<std::string>{task + ".json"});
    // The link is served with the record text, so the task is still tied to its file after the
    // move.
    EXPECT_NE(fetch(linkOf(task)).body.find(sampleRecords[0]), std::string::npos);
}

TEST_F(DownloadsTest, EachTenantHasAtMostItsQuotaOfTasksUnderWayEvenWhenCreatesRace) {
    stop();
    downloadOptions.maxTasksPerTenant = 3;
    start();
    auto codes = makeSampleUnit();
    downloads->stop();  // the runner rests: every task accepted stays queued

    constexpr int racers = 12;
    std::vector<Answer> answers(racers);
    {
        std::vector<std::thread> threads;
        // The vector has its full size before the threads start and each thread writes its own
        // element, so no lock is needed. The index is captured by value because the loop goes on
        // changing it.
        for (int i = 0; i < racers; ++i) threads.emplace_back([&, i] { answers[i] = create(codes); });
        for (auto& thread : threads) thread.join();
    }
    int accepted = 0;
    for (const auto& answer : answers) {
        if (answer.status == 200) {
            ++accepted;
            continue;
        }
        EXPECT_EQ(answer.status, 429) << answer.envelope.dump();
        EXPECT_EQ(answer.code(), "TooManyDownloadTasks");
        const std::string message = answer.envelope.value("message", "");
        EXPECT_NE(message.find("3 download tasks"), std::string::npos) << message;
        EXPECT_NE(message.find("--max-downloads"), std::string::npos) << message;
        EXPECT_FALSE(answer.headers.find("Retry-After") == answer.headers.end());
    }
    // Counting and adding a task must act as one step: if two creates could both see two tasks,
    // both would be accepted and the total would pass 3.
    EXPECT_EQ(accepted, 3);

    // Every region of the tenant shares its quota; another tenant has its own.
    auto createIn = [&](SignedClient c) {
        auto project = c.post("/v1/project/create", {{"projectName", "elsewhere"}}).data().value("projectCode", "");
        auto unit = c.post("/v1/unit/create", {{"projectCode", project}, {"unitName", "elsewhere"}})
                        .data()
                        .value("unitCode", "");
        return c.post("/v1/dataDownload/create", {{"unitCode", unit}, {"from", baseTime}, {"to", baseTime + 100}});
    };
    EXPECT_EQ(createIn(client("AK1", "r2")).code(), "TooManyDownloadTasks");
    EXPECT_EQ(createIn(client("AK2", "r1")).status, 200);

    // A deleted task frees its place.
    auto first = std::find_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 200; });
    ASSERT_NE(first, answers.end());
    ASSERT_EQ(client().post("/v1/dataDownload/delete", {{"taskCode", first->data()["taskCode"]}}).status, 200);
    // The delete brought the count from 3 to 2: the next create takes the free place, and the one
    // after it is refused again.
    EXPECT_EQ(create(codes).status, 200);
    EXPECT_EQ(create(codes).status, 429);
}

TEST_F(DownloadsTest, TheDownloadQuotaRefusesCreatesAndFailsATaskThatWouldPassIt) {
    // Records of one length, so that the bytes of k of them in a JSON file are k lines of it.
    constexpr int recordCount = 1500;
    std::string records;
    for (int n = 0; n < recordCount; ++n) {
        char line[64];
        // The number is padded to four digits and n / 20 runs from 0 to 74, so the lines are
        // equally long and the times stay in the task's range. The newline is a separate literal
        // because a raw string would keep the backslash.
        std::snprintf(line, sizeof line, R"({"time":%lld,"n":"%04d"})" "\n",
                      static_cast<long long>(baseTime + n / 20), n);
        records += line;
    }
    const std::int64_t lineBytes = static_cast<std::int64_t>(records.size()) / recordCount;
    // With ten-digit times a line is 31 bytes, so the quota is 37200 bytes while all 1500 records
    // take 46500.
    const std::int64_t quota = 1200 * lineBytes;
    stop();
    downloadOptions.quotaBytes = quota;
    start();
    auto codes = makeUnit("big", false, Json::array());
    ASSERT_EQ(ingest(codes.unit, records).status, 200);
    const std::string quotaText = "--download-quota (" + std::to_string(quota) + " bytes)";

    // The first page fits and the second would pass the quota: the task fails and its part file goes.
    // A CSV file is written beside its part file, which counts until the CSV is done.
    struct Case {
        const char* name;
        Json extra;
    };
    // The CSV would fit by itself: 1000 rows of 17 bytes and a header of 8 make 17008. Its part
    // file of 31000 bytes counts too, and 48008 passes 37200.
    const Case passing[] = {
        {"JSON of every record", {{"customLogNum", recordCount}}},
        {"CSV of 1000 records", {{"customLogNum", 1000}, {"format", "csv"}}},
    };
    for (const auto& c : passing) {
        // Accepted, because nothing is stored yet; the quota is passed while the task runs, so the
        // refusal shows up as a failed task.
        auto created = create(codes, c.extra);
        ASSERT_EQ(created.status, 200) << c.name << ": " << created.envelope.dump();
        auto view = waitForTask(created.data()["taskCode"]);
        EXPECT_EQ(view.value("status", ""), "failed") << c.name;
        EXPECT_NE(view.value("message", "").find(quotaText), std::string::npos) << c.name << ": " << view.dump();
        // An empty folder is also the condition for the next case, which must start with the whole
        // quota free.
        EXPECT_EQ(filesInDownloads(), std::vector<std::string>{}) << c.name;
    }

    // A file that reaches the quota exactly is written; after it, no task may start.
    auto full = finishedTask(codes, {{"customLogNum", 1200}});
    EXPECT_EQ(client().get("/v1/dataDownload/query", {{"taskCode", full}}).data()["fileBytes"], quota);
    // The space used now equals the quota, so this create is refused at once, with no task made
    // that could later fail.
    auto refused = create(codes);
    EXPECT_EQ(refused.status, 507) << refused.envelope.dump();
    EXPECT_EQ(refused.code(), "DownloadSpaceExhausted");
    EXPECT_NE(refused.envelope.value("message", "").find(quotaText), std::string::npos) << refused.envelope.dump();

    // Deleting the file makes room; a part file being written counts as much as a finished one.
    ASSERT_EQ(client().post("/v1/dataDownload/delete", {{"taskCode", full}}).status, 200);
    // With the runner at rest the queued task writes nothing, and the test can put a part file
    // under that task's name. It has exactly the quota's size, so the next create finds no room.
    downloads->stop();
    auto queued = create(codes);
    ASSERT_EQ(queued.status, 200) << queued.envelope.dump();
    const std::string part = queued.data()["taskCode"].get<std::string>() + ".part";
    std::ofstream(downloads->directory() / part) << std::string(static_cast<std::size_t>(quota), 'x');
    EXPECT_EQ(create(codes).code(), "DownloadSpaceExhausted");
}

TEST_F(DownloadsTest, AFinishedFileIsRemovedWhenItsLifetimeEndsAndTheTaskSaysSo) {
    stop();
    const std::int64_t start0 = nowSeconds();
    std::atomic<std::int64_t> clock{start0};
    downloadOptions.clock = [&] { return clock.load(); };
    // Lifetimes are measured on the test's clock, but the sweep comes round every 20 ms of real
    // time, so a moved clock is noticed soon without a long wait.
    downloadOptions.linkLifetime = 60s;
    downloadOptions.fileLifetime = 100s;
    downloadOptions.sweepEvery = 20ms;
    start();
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    const std::string task = finishedTask(codes);

    // A link never outlives the file: one asked for late ends when the file goes.
    clock = start0 + 50;
    const std::string later = finishedTask(codes, {{"query", "reset"}});
    auto signedUrl = client().get("/v1/dataDownload/getSignUrl", {{"taskCode", task}});
    ASSERT_EQ(signedUrl.status, 200) << signedUrl.envelope.dump();
    // Asked for at second 50, the link would last until 110 by its own lifetime of 60; the file
    // goes at 100, and the earlier end is the one given.
    EXPECT_EQ(signedUrl.data()["expiresAt"], isoTime(start0 + 100));
    EXPECT_EQ(fetch(signedUrl.data()["url"]).status, 200);

    // Kept through its last second, removed after it.
    clock = start0 + 101;
    Json view = Json::object();
    // The sweep runs on its own thread of time, so the test polls: at most 250 waits of 20 ms,
    // about 5 seconds, until the task carries a message.
    for (int i = 0; i < 250 && view.value("message", "").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        view = client().get("/v1/dataDownload/query", {{"taskCode", task}}).data();
    }
    EXPECT_EQ(view.value("status", ""), "finished");
    EXPECT_NE(view.value("message", "").find("--file-lifetime"), std::string::npos) << view.dump();
    // The second file was made at second 50 and lives until 150, so it must still be there at 101.
    EXPECT_EQ(filesInDownloads(), std::vector<std::string>{later + ".json"});
    auto expired = client().get("/v1/dataDownload/getSignUrl", {{"taskCode", task}});
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.code(), "DownloadExpired");
    // The old link ended together with the file, so its own expiry is reported and not the loss of
    // the file, which is what asking for a new link tells.
    EXPECT_EQ(fetch(signedUrl.data()["url"]).envelope.value("code", ""), "LinkExpired");

    // The younger file stays until its own time, across a restart too.
    stop();
    start();
    // The clock still stands at 101 after the restart, so the start must neither remove the
    // younger file nor forget that the older one has expired.
    EXPECT_EQ(fetch(linkOf(later)).status, 200);
    EXPECT_EQ(client().get("/v1/dataDownload/getSignUrl", {{"taskCode", task}}).code(), "DownloadExpired");
}

}  // namespace
}  // namespace local::testing
