// End to end: a real ravix-local process driven by the real ravix binary through whole workflows,
// several ravix processes at once, a clean stop on SIGTERM, HTTPS, and refusals at start.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "local/search/search_facets.h"
#include "local/search/search_query.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/process_fixture.h"

namespace local {
namespace {

using namespace local::testing;

// Each ravix call is a process of its own, so everything that carries over from one step to the
// next is in the server. The steps build on each other: later counts depend on what was created
// and deleted before them.
TEST_F(ProcessTest, WholeWorkflowThroughRavixAndTheStoredState) {
    startAndConfigure();
    auto created = ravix({"project", "createProject", "--project_name=web", "--description=front end"});
    ASSERT_EQ(created["code"], "OK") << created.dump();
    const std::string project = created["data"]["projectCode"];
    EXPECT_EQ(ravix({"project", "createProject", "--project_name=web"})["code"], "ProjectAlreadyExists");
    // "&" and "=" in a name survive the query and its signature.
    EXPECT_EQ(ravix({"project", "createProject", "--project_name=a&b=c"})["code"], "OK");
    // The reply to the creation above was not kept, so the code is looked up by name. Finding it
    // shows that the name was stored with its "&" and "=" and not cut at either.
    auto oddCode = ravix({"project", "getCodeByName", "--project_name=a&b=c"})["data"]["projectCode"];
    ASSERT_TRUE(oddCode.is_string());
    // Quotes, an apostrophe, text beyond ASCII and angle brackets have to come back unchanged,
    // while a line break in a name is refused just below.
    const std::string quoted = "it's \"日志\" <x>";
    EXPECT_EQ(ravix({"project", "createProject", "--project_name=" + quoted})["data"]["projectName"], quoted);
    EXPECT_EQ(ravix({"project", "createProject", "--project_name=two\nlines"})["code"], "InvalidParameter");

    // Renaming sets the alias and leaves the name alone: queryNameByCode still answers "web" a few
    // lines down.
    EXPECT_EQ(ravix({"project", "renameProject", "--project_code=" + project, "--alias_name=front"})["code"], "OK");
    EXPECT_EQ(ravix({"project", "getProject", "--project_code=" + project})["data"]["aliasName"], "front");
    auto page = ravix({"project", "pageProject", "--page_num=1", "--page_size=1"});
    // Three projects exist by now: "web", "a&b=c" and the quoted one. The second "web" and the
    // name with a line break were refused. The total counts all of them, though the page holds
    // one.
    EXPECT_EQ(page["data"]["total"], 3);
    EXPECT_EQ(page["data"]["list"].size(), 1u);
    // The name given is matched as a part of the project's name, so "we" finds "web" and neither
    // of the others.
    EXPECT_EQ(ravix({"project", "listProject", "--project_name=we"})["data"]["total"], 1);
    EXPECT_EQ(ravix({"project", "queryNameByCode", "--project_code_list=" + project})["data"]["projectNames"][project],
              "web");

    auto unit = ravix({"logUnit", "createLogUnit", "--project_code=" + project, "--unit_name=nginx", "--ttlDays=14"});
    ASSERT_EQ(unit["code"], "OK") << unit.dump();
    const std::string unitCode = unit["data"]["unitCode"];
    // The two lists are paired by position: status with double, path with text. That is why the
    // first field read back is status as a double and the count is 2.
    EXPECT_EQ(ravix({"logUnit", "createIndex", "--project_code=" + project, "--unit_code=" + unitCode,
                     "--fieldName=status,path", "--dataType=double,text"})["code"],
              "OK");
    auto index = ravix({"logUnit", "getIndex", "--project_code=" + project, "--unit_code=" + unitCode});
    EXPECT_EQ(index["data"]["fields"][0], (Json{{"fieldName", "status"}, {"dataType", "double"}}));
    EXPECT_EQ(index["data"]["fullTextIndex"], true);
    EXPECT_EQ(ravix({"logUnit", "getIndexCount", "--unit_code=" + unitCode})["data"]["count"], 2);
    // A zero is answered as a missing parameter, not as an invalid one, and the ttl stays as it
    // was until the next call sets it to 60.
    EXPECT_EQ(ravix({"logUnit", "updateTtl", "--unit_code=" + unitCode, "--ttl_days=0"})["code"], "MissingParameter");
    EXPECT_EQ(ravix({"logUnit", "updateTtl", "--unit_code=" + unitCode, "--ttl_days=60"})["code"], "OK");
    EXPECT_EQ(ravix({"logUnit", "pageLogUnit", "--project_code=" + project, "--page_num=1", "--page_size=5"})
                  ["data"]["list"][0]["ttlDays"],
              60);
    EXPECT_EQ(ravix({"logUnit", "checkLogUnitExist", "--unit_name=nginx"})["data"]["exists"], true);
    // The project still holds the nginx unit, so it must stay; the checks on the stored state at
    // the end rely on it.
    EXPECT_EQ(ravix({"project", "deleteProject", "--project_code=" + project})["code"], "ProjectNotEmpty");
    EXPECT_EQ(ravix({"logUnit", "getUnitByCode", "--unit_code=nope"})["code"], "UnitNotFound");

    // This unit exists to be deleted. It never gets an index, so deleting its index fails, and
    // once the unit is gone nginx is again the only one, as the instance's unitCount and the
    // stored units expect.
    auto scratch = ravix({"logUnit", "createLogUnit", "--project_code=" + project, "--unit_name=scratch"});
    const std::string scratchCode = scratch["data"]["unitCode"];
    EXPECT_EQ(ravix({"logUnit", "deleteIndex", "--project_code=" + project, "--unit_code=" + scratchCode})["code"],
              "IndexNotFound");
    EXPECT_EQ(ravix({"logUnit", "deleteLogUnit", "--project_code=" + project, "--unit_code=" + scratchCode})["code"],
              "OK");
    EXPECT_EQ(ravix({"project", "deleteProject", "--project_code=" + oddCode.get<std::string>()})["code"], "OK");

    EXPECT_EQ(ravix({"instance", "getInstanceStatus"})["data"]["status"], "notOpened");
    EXPECT_EQ(ravix({"instance", "orderLogInstance"})["data"]["status"], "running");
    EXPECT_EQ(ravix({"instance", "getInstanceInfo"})["data"]["unitCount"], 1);

    // SIGTERM stops the server cleanly; what it stored is in the file.
    EXPECT_EQ(local->stop(), 0) << local->err();
    EXPECT_NE(local->err().find("ravix-local: stopped"), std::string::npos);
    // The file is opened after the server has exited, so the checks below see what reached the
    // disk and not what the process held in memory.
    auto opened = Database::open(dbPath().string());
    ASSERT_TRUE(opened.ok());
    Store store(**opened);
    auto units = store.listUnits(Scope{ak, region}, project, "", PageRequest{});
    ASSERT_TRUE(units.ok());
    ASSERT_EQ(units->items.size(), 1u);
    EXPECT_EQ(units->items[0].name, "nginx");
    EXPECT_EQ(units->items[0].ttlDays, 60);
    EXPECT_EQ(store.project(Scope{ak, region}, project)->aliasName, "front");
    // This project was deleted through its code above, so looking for its name must fail, while
    // the quoted project next to it is still there.
    EXPECT_EQ(store.projectByName(Scope{ak, region}, "a&b=c").error().code, "ProjectNotFound");
    EXPECT_EQ(store.projectByName(Scope{ak, region}, quoted)->name, quoted);
}

// Follows records from a file through the load, the search with its cursor, the export and its
// link. The times and values are computed from n, so each expected result can be worked out from
// the loop that writes the records.
TEST_F(ProcessTest, LoadedRecordsAreSearchedAndExportedThroughRavixAndTheLink) {
    startAndConfigure({"--quiet"});
    const std::string project = ravix({"project", "createProject", "--project_name=shop"})["data"]["projectCode"];
    const std::string unit =
        ravix({"logUnit", "createLogUnit", "--project_code=" + project, "--unit_name=access"})["data"]["unitCode"];
    ASSERT_EQ(ravix({"logUnit", "createIndex", "--project_code=" + project, "--unit_code=" + unit,
                     "--fieldName=status,msg", "--dataType=double,text"})["code"],
              "OK");
    // Records come in through --load, which is read at start, so the server is stopped here and
    // started again on the same database.
    ASSERT_EQ(local->stop(), 0);

    // 250 records, one every second; every tenth says "timeout", every fifth has status 500.
    constexpr std::int64_t base = 1714560000;
    std::ofstream(serverDir / "bad.ndjson") << R"({"time":1714560000,"n":0})" "\n" R"({"time":1})" "\n{oops}\n";
    // Started directly and waited for, since with a bad file the server must exit with status 2
    // instead of serving.
    auto refused = testsupport::runProgram(RAVIX_LOCAL_BINARY,
                                           {"--listen", "127.0.0.1:0", "--db", dbPath().string(), "--key",
                                            std::string(ak) + ":" + sk + ":" + region, "--load",
                                            unit + "=" + (serverDir / "bad.ndjson").string()},
                                           serverDir);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("line 3: not valid JSON"), std::string::npos) << refused.err;
    {
        // The stream lives in its own block so that it is closed, and its last lines written out,
        // before the server loads the file.
        std::ofstream records(serverDir / "records.ndjson");
        for (int n = 0; n < 250; ++n) {
            // n % 5 is zero for 50 of the 250 records and n % 10 for 25 of them. Record 10 has
            // status 500 and the message "request 10 timeout", record 5 has status 500 and no
            // timeout, and record 7 has neither.
            records << R"({"time":)" << base + n << R"(,"n":)" << n << R"(,"status":)" << (n % 5 ? 200 : 500)
                    << R"(,"msg":"request )" << n << (n % 10 ? "" : " timeout") << "\"}\n";
        }
    }
    startAndConfigure({"--quiet", "--load", unit + "=" + (serverDir / "records.ndjson").string()});
    EXPECT_NE(readFile(serverDir / "local.out").find("loaded 250 records into " + unit), std::string::npos);

    // Newest first, ten a page, each page continuing from the cursor of the one before.
    std::vector<int> seen;
    // An empty cursor asks for the first page, and an empty one in a reply means that there is no
    // further page.
    std::string cursor;
    // The 25 matches come as pages of ten, ten and five. The bound of five pages ends the loop
    // even if the cursor never becomes empty.
    for (int page = 0; page < 5; ++page) {
        auto reply = ravix({"log", "getLogs", "--project_code=" + project, "--unit_code=" + unit,
                            "--start_time=" + std::to_string(base), "--end_time=" + std::to_string(base + 250),
                            "--query=timeout", "--reverse", "--limit=10", "--cursor=" + cursor});
        ASSERT_EQ(reply["code"], "OK") << reply.dump();
        for (const auto& record : reply["data"]["logs"]) seen.push_back(record["n"]);
        cursor = reply["data"]["cursor"];
        if (cursor.empty()) break;
    }
    std::vector<int> expected;
    // The matches are the multiples of ten from 240 down to 0, so a record repeated or skipped
    // where two pages meet would show up here.
    for (int n = 240; n >= 0; n -= 10) expected.push_back(n);
    EXPECT_EQ(seen, expected);
    auto syntax = ravix({"log", "getLogs", "--project_code=" + project, "--unit_code=" + unit,
                         "--start_time=" + std::to_string(base), "--end_time=" + std::to_string(base + 250),
                         "--query=(timeout"});
    EXPECT_EQ(syntax["code"], "QuerySyntaxError");
    // Positions count from 1. The query "(timeout" has 8 characters, so 9 is the place just after
    // its end, where the closing parenthesis is missing.
    EXPECT_EQ(syntax["data"]["position"], 9);

    auto created = ravix({"dataDownload", "create", "--unit_code=" + unit, "--from=" + std::to_string(base),
                          "--to=" + std::to_string(base + 100), "--query=status:500", "--format=csv"});
    ASSERT_EQ(created["code"], "OK") << created.dump();
    const std::string task = created["data"]["taskCode"];
    Json status;
    // The export runs after the create call has returned, so its state is polled, up to 100 times
    // with 50 ms between calls.
    for (int i = 0; i < 100; ++i) {
        status = ravix({"dataDownload", "query", "--task_code=" + task});
        if (status["data"]["status"] == "finished") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status["data"]["status"], "finished") << status.dump();
    // The end of the range is not included: records 0 to 99 hold 20 with status 500, and record
    // 100, which also has it, would make 21.
    EXPECT_EQ(status["data"]["recordCount"], 20);
    EXPECT_EQ(ravix({"dataDownload", "list", "--unit_code=" + unit, "--page_size=1"})["data"]["total"], 1);

    const std::string url = ravix({"dataDownload", "getSignUrl", "--task_code=" + task})["data"]["url"];
    ASSERT_EQ(url.rfind(endpoint + "/downloads/" + task + "?", 0), 0u) << url;
    httplib::Client http("127.0.0.1", std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    // The client takes a path, so the endpoint is cut off the front of the link. The request
    // carries no signature headers: the link alone must be enough to fetch the file.
    auto file = http.Get(url.substr(endpoint.size()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    // The columns follow the order of the members in the loaded records, and each line ends in
    // CRLF. The rows are oldest first, unlike the reversed search above.
    std::string csv = "time,n,status,msg\r\n";
    for (int n = 0; n < 100; n += 5) {
        csv += std::to_string(base + n) + "," + std::to_string(n) + ",500,request " + std::to_string(n) +
               (n % 10 ? "" : " timeout") + "\r\n";
    }
    EXPECT_EQ(file->body, csv);

    EXPECT_EQ(ravix({"dataDownload", "delete", "--task_code=" + task})["code"], "OK");
    EXPECT_EQ(ravix({"dataDownload", "getSignUrl", "--task_code=" + task})["code"], "TaskNotFound");
    // The same link worked moments ago, so the 404 comes from the deletion of the task and not
    // from the link's age.
    auto gone = http.Get(url.substr(endpoint.size()));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

// One number read from a database file beside a running process (its own reading connection).
std::int64_t countIn(const std::filesystem::path& path, const std::string& sql, std::initializer_list<SqlValue> values = {}) {
    // Opened read-only, since the server may be writing to the same file at that moment.
    auto opened = Connection::open(path.string(), SQLITE_OPEN_READONLY);
    if (!opened) return -1;
    // Stays -1 if the query gives no row, and a failure returns -1 as well. No count can be -1, so
    // a loop waiting for a count to reach 0 or 2000 takes it as "not yet" and tries again.
    std::int64_t found = -1;
    if (!opened->run(sql, values, [&](const Row& row) { found = row.integer(0); })) return -1;
    return found;
}

TEST_F(ProcessTest, AKillDuringBackgroundWorkLeavesEveryUnitWholeAfterTheRestart) {
    startAndConfigure({"--quiet"});
    const std::string project = ravix({"project", "createProject", "--project_name=big"})["data"]["projectCode"];
    // Maps each name to its unit code. Both units get the same records; "kept" is then given a new
    // indexed field and "gone" is deleted, so two kinds of background work are pending when the
    // kill comes.
    std::map<std::string, std::string> units;
    for (const char* name : {"kept", "gone"}) {
        units[name] = ravix({"logUnit", "createLogUnit", "--project_code=" + project, std::string("--unit_name=") + name})
                          ["data"]["unitCode"];
        ASSERT_EQ(ravix({"logUnit", "createIndex", "--project_code=" + project, "--unit_code=" + units[name],
                         "--fieldName=status", "--dataType=double"})["code"],
                  "OK");
    }
    ASSERT_EQ(local->stop(), 0);
    // Enough records that the work takes many steps: 50 a second, host h0 to h4 in turn.
    constexpr int records = 10000;
    constexpr std::int64_t base = 1714560000;
    {
        std::ofstream out(serverDir / "records.ndjson");
        // 10000 records at 50 a second span 200 seconds. Each of the five hosts gets 2000 of them,
        // the number that the search for h1 relies on at the end.
        for (int n = 0; n < records; ++n) {
            out << R"({"time":)" << base + n / 50 << R"(,"n":)" << n << R"(,"status":)" << (n % 7 ? 200 : 500)
                << R"(,"host":"h)" << n % 5 << R"(","msg":"request done"})" << "\n";
        }
    }
    const std::string file = (serverDir / "records.ndjson").string();
    // Loading the file into both units puts 20000 records in one table, which has to come down to
    // 10000 once "gone" is removed.
    startAndConfigure({"--quiet", "--load", units["kept"] + "=" + file, "--load", units["gone"] + "=" + file});
    // The row id is read while the unit is still there, because the checks after the restart look
    // for leftovers by id, not by code.
    std::int64_t goneId = countIn(dbPath(), "SELECT id FROM units WHERE code = ?1", {std::string_view(units["gone"])});
    ASSERT_GT(goneId, 0);

    // status was indexed before and host is new, so the values of host in the records already
    // stored have to be added in the background.
    ASSERT_EQ(ravix({"logUnit", "updateIndex", "--project_code=" + project, "--unit_code=" + units["kept"],
                     "--fieldName=status,host", "--dataType=double,text"})["code"],
              "OK");
    ASSERT_EQ(ravix({"logUnit", "deleteLogUnit", "--project_code=" + project, "--unit_code=" + units["gone"]})["code"],
              "OK");
    // Killed once the background has moved the work on, in the middle of it.
    for (int i = 0; i < 3000 && countIn(dbPath(), "SELECT ifnull(sum(done), 0) FROM background_work") < 2000; ++i) {
        // The sum over an empty table is NULL, which ifnull turns into 0, so work that has not
        // been queued yet counts as no progress. The loop gives up after 3000 waits of 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    local->killNow();
    // If no work were left, the restart would have nothing to resume and the checks below would
    // pass without testing it.
    ASSERT_GT(countIn(dbPath(), "SELECT count(*) FROM background_work"), 0) << "the kill came after the work";

    // The restart resumes the work and finishes it.
    startAndConfigure({"--quiet"});
    // A finished piece of work leaves the table, so an empty table means that all of it is done.
    // The wait allows 1200 rounds of 100 ms, at least two minutes, before it gives up.
    for (int i = 0; i < 1200 && countIn(dbPath(), "SELECT count(*) FROM background_work") != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(local->stop(), 0) << local->err();
    EXPECT_EQ(countIn(dbPath(), "SELECT count(*) FROM background_work"), 0);

    // The deleted unit is wholly gone.
    const std::string token = "unit : \"u" + std::to_string(goneId) + "\"";
    EXPECT_EQ(countIn(dbPath(), "SELECT count(*) FROM records WHERE unit_id = ?1", {goneId}), 0);
    // In the text index a unit is a word in the unit column: for id 7 the search is unit : "u7".
    // Rows left behind there would not show in the count of records above.
    EXPECT_EQ(countIn(dbPath(), "SELECT count(*) FROM record_text WHERE record_text MATCH ?1", {std::string_view(token)}),
              0);
    EXPECT_EQ(countIn(dbPath(), "SELECT count(*) FROM field_numbers WHERE unit_id = ?1", {goneId}), 0);
    EXPECT_EQ(countIn(dbPath(), "SELECT count(*) FROM units WHERE id = ?1", {goneId}), 0);
    // Exactly one unit's worth remains, so the deletion took all of "gone" and nothing of "kept".
    EXPECT_EQ(countIn(dbPath(), "SELECT count(*) FROM records"), records);

    // The kept unit's new field is wholly indexed: every record's value once, none twice.
    auto opened = Database::open(dbPath().string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto query = parseQuery("host:h1");
    ASSERT_TRUE(query.ok());
    FacetSearch summary;
    summary.startTime = base;
    summary.endTime = base + 86400;
    // The summary takes a plain pointer into the parsed query, so query has to stay alive until
    // the search has run.
    summary.query = &**query;
    auto facets = summarizeLogs(**opened, Scope{ak, region}, project, units["kept"], summary);
    ASSERT_TRUE(facets.ok()) << facets.error().message;
    // h1 is the host of every record with n % 5 == 1, a fifth of 10000, so 2000.
    EXPECT_EQ(facets->total, records / 5);
    // Without a query the summary covers every record in the time range, which is needed to count
    // the values of each field over the whole unit.
    summary.query = nullptr;
    facets = summarizeLogs(**opened, Scope{ak, region}, project, units["kept"], summary);
    ASSERT_TRUE(facets.ok()) << facets.error().message;
    // The fields come in the order given to updateIndex: status first, host second.
    ASSERT_EQ(facets->fields.size(), 2u);
    EXPECT_EQ(facets->fields[1].fieldName, "host");
    EXPECT_EQ(facets->fields[1].records, records);
    EXPECT_EQ(facets->fields[1].distinct, 5);
    EXPECT_EQ(facets->fields[0].records, records);
}

TEST_F(ProcessTest, ParallelRavixProcessesLoseNothing) {
    startAndConfigure({"--quiet"});
    constexpr int processes = 8;
    std::vector<std::future<Json>> runs;
    for (int i = 0; i < processes; ++i) {
        // Each thread waits for a ravix process of its own, so the eight requests reach the server
        // side by side. The names differ, so no refusal for a duplicate name is expected.
        runs.push_back(std::async(std::launch::async, [this, i] {
            return ravix({"project", "createProject", "--project_name=parallel-" + std::to_string(i)});
        }));
    }
    // A set keeps equal codes once, so its size reaches eight only if every project got a code of
    // its own.
    std::set<std::string> codes;
    for (auto& run : runs) {
        Json reply = run.get();
        EXPECT_EQ(reply["code"], "OK") << reply.dump();
        codes.insert(reply["data"].value("projectCode", std::string()));
    }
    EXPECT_EQ(codes.size(), static_cast<std::size_t>(processes));
    EXPECT_EQ(ravix({"project", "countProject"})["data"]["count"], processes);
}

TEST_F(ProcessTest, WithFewDescriptorsAndManyConnectionsItNeitherSpinsNorFails) {
    // The 256 passed here is well below the 600 connections opened next, so the server cannot hold
    // them all at once.
    startAndConfigure({"--quiet"}, 256);
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        // The sockets do not block, so connect returns at once even when the server has stopped
        // accepting, and its result is not looked at. No data is sent on them; they stay open
        // until the end of the test.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        idle.push_back(fd);
    }
    // Gives the server time to meet the connections first, so the CPU time measured next is that
    // of its steady state.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = local->cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Half a second of CPU time in two seconds is a quarter of one core. A loop retrying accept
    // without a pause would use close to the full two seconds.
    EXPECT_LT(local->cpuSeconds() - before, 0.5) << "the server spins while its descriptors run out";
    // Sent while the 600 connections are still open, so the server must find room for a real
    // request among them. Closing them earlier would take the point out of this check.
    auto created = ravix({"project", "createProject", "--project_name=probe"});
    EXPECT_EQ(created["code"], "OK") << created.dump();
    EXPECT_EQ(ravix({"project", "countProject"})["data"]["count"], 1);
    for (int fd : idle) ::close(fd);
}

TEST_F(ProcessTest, RoundsOfLargeBodiesHoldNoMoreThanTheBudgetOfBodiesInFlight) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized build's memory says nothing of the real one's";
#endif
    // The limit for one body is raised to the 64 MiB that each client sends, so a refusal comes
    // from the shared budget and not from the size of a single body.
    startAndConfigure({"--quiet", "--max-body-bytes", std::to_string(64 * 1024 * 1024)});
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // Taken before the first body, so the limits at the end apply to what the bodies added and not
    // to what the server needs anyway.
    const long baseKiB = local->memoryKiB("VmRSS");
    // Rounds of 16 clients sending 64 MiB chunked bodies at once, four times the budget of bodies in
    // flight (256 MiB); those that fit it arrive whole and are answered 401, the rest are refused 503.
    const std::string chunk = "10000\r\n" + std::string(64 * 1024, 'x') + "\r\n";
    // Returns the three digits of the reply's status, or an empty string when the connection
    // failed or no full status line came back.
    auto sendBody = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string status;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string head = "POST /v1/project/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
            // MSG_NOSIGNAL turns a connection closed by the server into a failed send. Without it
            // SIGPIPE would end the whole test process.
            bool sending = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            // A client stops sending once a reply has come, as one refused early does.
            pollfd replied{fd, POLLIN, 0};
            // 1024 chunks of 64 KiB make up the 64 MiB. The poll has a timeout of 0, so it looks
            // for a reply without slowing the sending down.
            for (int i = 0; i < 1024 && sending && ::poll(&replied, 1, 0) == 0; ++i) {
                // A chunk sent in part breaks the framing of the body, so it ends the sending just
                // as an error does.
                sending = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
            }
            if (sending) ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
            char reply[4096];
            // Gathers the reply until the buffer is full or the server closes the connection, so a
            // status line that arrives in pieces is still read whole.
            ssize_t n = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
            // "HTTP/1.1 " takes 9 characters and the status the next 3, so a usable reply has at
            // least 12.
            if (n >= 12) status.assign(reply + 9, 3);
        }
        ::close(fd);
        return status;
    };
    std::map<std::string, int> answered;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::future<std::string>> clients;
        for (int i = 0; i < 16; ++i) clients.push_back(std::async(std::launch::async, sendBody));
        for (auto& client : clients) ++answered[client.get()];
    }
    EXPECT_GT(answered["401"], 0);
    // Four rounds of 16 clients make 64. A dropped connection is counted under the empty string
    // and another status under its own, and either would leave this sum short.
    EXPECT_EQ(answered["401"] + answered["503"], 64);
    // What the bodies take stays within their budget: they are not copied as they grow, and what
    // they held goes back to the system with them.
    const long budgetKiB = 256 * 1024;
    // VmHWM is the highest resident size so far and VmRSS the present one. The peak may pass the
    // starting size by the budget and 16 MiB, 272 MiB in all; once the clients are done, no more
    // than 16 MiB may remain.
    EXPECT_LE(local->memoryKiB("VmHWM") - baseKiB, budgetKiB + 16 * 1024);
    EXPECT_LE(local->memoryKiB("VmRSS") - baseKiB, 16 * 1024);
}

TEST_F(ProcessTest, ServesHttpsWithTheGivenCertificate) {
    auto cert = (serverDir / "cert.pem").string();
    auto key = (serverDir / "key.pem").string();
    // Needs the openssl program on the machine that runs the tests. -nodes leaves the key without
    // a passphrase, so the server can read it unattended.
    auto made = testsupport::runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                        serverDir);
    ASSERT_EQ(made.status, 0) << made.err;
    startAndConfigure({"--tls-cert", cert, "--tls-key", key});
    ASSERT_EQ(endpoint.rfind("https://127.0.0.1:", 0), 0u) << endpoint;
    httplib::SSLClient https("127.0.0.1", std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    // The certificate is signed by itself and the client is given no CA for it, so verification
    // would fail. The test with --tls-self-signed below covers verification.
    https.enable_server_certificate_verification(false);
    auto answer = https.Get("/v1/project/count");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    // A request without a signature is enough here: a 401 with the usual error body shows that the
    // handshake worked and that the request reached the server's own checks.
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(Json::parse(answer->body)["code"], "MissingAuthentication");
}

TEST_F(ProcessTest, SelfSignedHttpsVerifiesAgainstItsOwnCaUnderBothNames) {
    startAndConfigure({"--quiet", "--tls-self-signed"});
    ASSERT_EQ(endpoint.rfind("https://127.0.0.1:", 0), 0u) << endpoint;
    const std::string out = readFile(serverDir / "local.out");
    const std::string mark = "TLS CA certificate: ";
    auto at = out.find(mark);
    ASSERT_NE(at, std::string::npos) << out;
    // Takes the rest of the line after the mark, which is the path that the operator is told to
    // give to clients.
    const std::string ca = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    EXPECT_EQ(ca, dbPath().string() + ".tls/ca.pem");
    struct stat info {};
    // The private key must be readable and writable by its owner alone, however the umask is set
    // where the test runs.
    ASSERT_EQ(::stat((dbPath().string() + ".tls/server-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // One name is an IP address and the other a host name. With verification on, the certificate
    // has to cover both.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        httplib::SSLClient https(host, port);
        https.set_ca_cert_path(ca.c_str());
        https.enable_server_certificate_verification(true);
        auto answer = https.Get("/v1/project/count");
        ASSERT_TRUE(answer) << host << ": " << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 401) << host;
    }
    // Without the CA the certificate is not trusted.
    httplib::SSLClient untrusting("127.0.0.1", port);
    // The test never creates none.pem, so this client gets no CA from it and has to refuse the
    // handshake that succeeded above.
    untrusting.set_ca_cert_path((serverDir / "none.pem").c_str());
    untrusting.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusting.Get("/v1/project/count"));

    // A restart keeps the same CA, so a client that trusts it goes on trusting it.
    const std::string before = readFile(ca);
    ASSERT_EQ(local->stop(), 0);
    startAndConfigure({"--quiet", "--tls-self-signed"});
    // The whole file is compared, since a new CA with the same name would still break every client
    // that had stored the old one.
    EXPECT_EQ(readFile(ca), before);
}

TEST_F(ProcessTest, RefusesToStartWithoutUsableKeys) {
    auto keyFile = serverDir / "keys";
    // The entry itself is valid, so the mode of 0644 is the one reason left to refuse this file.
    std::ofstream(keyFile) << ak << ":" << sk << ":" << region << "\n";
    ::chmod(keyFile.c_str(), 0644);
    struct Case {
        std::vector<std::string> flags;
        const char* says;
    };
    // Both cases use a database in memory and a free port, so nothing but the keys can stop the
    // start.
    const Case cases[] = {
        {{"--listen", "127.0.0.1:0", "--db", ":memory:", "--key-file", keyFile.string()}, "chmod 600"},
        {{"--listen", "127.0.0.1:0", "--db", ":memory:"}, "no access key"},
    };
    for (const auto& c : cases) {
        auto run = testsupport::runProgram(RAVIX_LOCAL_BINARY, c.flags, serverDir);
        EXPECT_EQ(run.status, 2) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    ::chmod(keyFile.c_str(), 0600);
    // The same file with mode 0600 now lets the server start. Getting an endpoint shows that it is
    // listening, so the refusal above came from the file's mode and not from its content.
    LocalProcess started(serverDir, {"--listen", "127.0.0.1:0", "--db", ":memory:", "--key-file", keyFile.string()});
    EXPECT_FALSE(started.waitForEndpoint().empty()) << started.err();
}

}  // namespace
}  // namespace local
