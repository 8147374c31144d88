// Cost of the per-request work: signing, query encoding and encoding JSON bodies.
#include "json/json.h"
#include "orla/sign.h"

#include <benchmark/benchmark.h>

namespace {

// Two benchmarks share this fixed body, so signing and encoding are measured on the same input.
// The quotes inside the query make the encoder take its escaping path.
json::Value searchBody() {
    return json::Object{
        {"cursor", ""},
        {"endTime", std::int64_t{1709269199000}},
        {"limit", 100},
        {"projectCode", "p-7f3a9c"},
        {"query", "level:error AND message:\"timeout <30s> & retry\""},
        {"reverse", false},
        {"searchType", "forward"},
        {"startTime", std::int64_t{1709182800000}},
        {"unitCode", "u-nginx-access"},
    };
}

void BM_getSign(benchmark::State& state) {
    // Encoding and reading the clock stay outside the loop, so only getSign is timed.
    const std::string body = json::encode(searchBody());
    const auto now = orla::Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(orla::getSign(body, "3f2b8c1e-9a4d-4e7f-8b6a-0c5d2e1f7a93", "AKID7Hq2mX9pLw",
                                               "sk/Secret+Key=42", now, ""));
    }
}
BENCHMARK(BM_getSign);

void BM_EncodeQueryPairs(benchmark::State& state) {
    orla::QueryPairs pairs = {
        {"unitName", "app logs"}, {"projectCode", "p-7f3a9c"}, {"pageSize", "10"}, {"pageNum", "1"},
        {"projectName", "web & api=v2"},
    };
    for (auto _ : state) {
        // SortQueryPairs reorders its argument in place, so each pass needs a fresh unsorted copy.
        // Without it, later passes would sort sorted input. The copy is part of the measured time.
        auto sorted = pairs;
        orla::SortQueryPairs(sorted);
        benchmark::DoNotOptimize(orla::EncodeQueryPairs(sorted));
    }
}
BENCHMARK(BM_EncodeQueryPairs);

void BM_encodeSearchBody(benchmark::State& state) {
    const json::Value body = searchBody();
    for (auto _ : state) benchmark::DoNotOptimize(json::encode(body));
}
BENCHMARK(BM_encodeSearchBody);

// A 1 MB text of log-like content: mostly plain ASCII, some multi-byte characters and escapes.
void BM_encodeMegabyteString(benchmark::State& state) {
    const std::string line = "2024-02-29T23:59:59Z GET /api/v1/items?id=42 \"ok\" \xe4\xb8\xad\xe6\x96\x87 <b>\n";
    // The text grows by whole lines of 61 bytes until it reaches 1048576, so it ends at 17190
    // lines, or 1048590 bytes.
    std::string text;
    while (text.size() < (1 << 20)) text += line;
    const json::Value value = text;
    for (auto _ : state) benchmark::DoNotOptimize(json::encode(value));
    // Throughput counts input bytes, not the escaped output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_encodeMegabyteString);

}  // namespace
