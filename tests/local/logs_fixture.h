#pragma once
// A running service with a log unit, its index and a small set of records to search and export.

#include <chrono>
#include <thread>
#include <vector>

#include "local/service_fixture.h"

namespace local::testing {

// 2024-05-01T10:40:00Z, the time of the first fixture record.
inline constexpr std::int64_t baseTime = 1714560000;

// Six records covering the cases a query can tell apart: numbers and texts in indexed fields, a
// number kept as a text, nested members, absent fields, and times written in every accepted form.
inline const std::vector<std::string> sampleRecords = {
    R"({"time":1714560001,"n":1,"level":"error","msg":"connection reset by peer","status":500,"path":"/api/users","latency":120.5,"http":{"method":"POST"}})",
    R"({"time":1714560002,"n":2,"level":"info","msg":"request done","status":200,"path":"/api/orders","latency":20,"http":{"method":"GET"}})",
    R"({"time":1714560003.25,"n":3,"level":"warn","msg":"Timeout while reading","status":504,"path":"/health","latency":3000})",
    R"({"time":1714560004,"n":4,"level":"info","msg":"reset connection pool","status":"500","path":"/api/users/7"})",
    R"({"time":"2024-05-01T10:40:05Z","n":5,"level":"error","msg":"disk full, write failed","path":"/static"})",
    R"({"time":"2024-05-01T12:40:06.500+02:00","n":6,"msg":"connections refused","status":404,"latency":99.9})",
};

class LogsFixture : public ServiceFixture {
protected:
    struct UnitCodes {
        std::string project, unit;
    };

    // A project and a unit; with `fields` (or full text) it gets an index too.
    UnitCodes makeUnit(const std::string& name, bool fullText, const Json& fields) {
        auto c = client();
        auto project = c.post("/v1/project/create", {{"projectName", name}}).data().value("projectCode", "");
        auto unit = c.post("/v1/unit/create", {{"projectCode", project}, {"unitName", name}})
                        .data()
                        .value("unitCode", "");
        if (!fields.empty()) {
            auto index = c.post("/v1/index/createIndex", {{"projectCode", project},
                                                          {"unitCode", unit},
                                                          {"fullTextIndex", fullText},
                                                          {"fields", fields}});
            EXPECT_EQ(index.status, 200) << index.envelope.dump();
        }
        return {project, unit};
    }

    // The fixture unit: full text on, and status, latency (double), path, level, http.method (text).
    UnitCodes makeSampleUnit(const std::string& name = "web") { return makeUnit(name, true, makeSampleFields()); }
    static Json makeSampleFields() {
        return Json::array({{{"fieldName", "status"}, {"dataType", "double"}},
                            {{"fieldName", "latency"}, {"dataType", "double"}},
                            {{"fieldName", "path"}, {"dataType", "text"}},
                            {{"fieldName", "level"}, {"dataType", "text"}},
                            {{"fieldName", "http.method"}, {"dataType", "text"}}});
    }

    // Posts newline-delimited records to a unit.
    Answer ingest(const std::string& unit, const std::string& lines, const std::string& ak = "AK1") {
        return client(ak).send("POST", "/v1/local/putLogs", "unitCode=" + unit, lines);
    }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    // One getLogs page; `extra` members replace the defaults (the whole day of the fixture records).
    Answer search(const UnitCodes& codes, const Json& extra = Json::object()) {
        Json body = {{"projectCode", codes.project}, {"unitCode", codes.unit}, {"startTime", baseTime},
                     {"endTime", baseTime + 86400}, {"query", ""}, {"reverse", false},
                     {"searchType", "forward"}, {"limit", 100}, {"cursor", ""}};
        for (const auto& [key, value] : extra.items()) body[key] = value;
        return client().post("/v1/content/getLogs", body);
    }

    // The "n" member of each record of a page.
    static std::vector<int> numbers(const Answer& page) {
        std::vector<int> found;
        const Json data = page.data();
        if (!data.contains("logs")) return found;
        for (const auto& record : data["logs"]) found.push_back(record.value("n", -1));
        return found;
    }

    // Polls a download task until it is finished or failed (at most ten seconds); its last view.
    Json waitForTask(const std::string& task) {
        Json view;
        for (int i = 0; i < 500; ++i) {
            view = client().get("/v1/dataDownload/query", {{"taskCode", task}}).data();
            if (view.value("status", "") == "finished" || view.value("status", "") == "failed") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return view;
    }
};

}  // namespace local::testing
