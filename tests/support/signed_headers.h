#pragma once
// The headers of a request signed as ravix signs it: a fresh request id, the date, the signature
// over the body and the query as it goes on the wire, and the region. Header only and free of
// GoogleTest, for the tests and the benchmarks alike (link ravix_sign).

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "orla/sign.h"

namespace testsupport {

// The keys a signed request is made with.
struct SigningKey {
    std::string ak, sk, region;
};

// Headers for one request; a fresh request id unless `id` is given.
inline httplib::Headers signedHeaders(const SigningKey& key, const std::string& body, const std::string& wireQuery,
                                      std::string id = "") {
    static std::atomic<int> counter{0};
    if (id.empty()) id = "test-" + std::to_string(counter++) + "-" + std::to_string(::getpid());
    std::string date = orla::SignTimestamp(orla::Clock::now());
    return {
        {std::string(orla::requestIdHeader), id},
        {std::string(orla::dateHeader), date},
        {std::string(orla::authorizationHeader), orla::SignWithTimestamp(body, id, key.ak, key.sk, date, wireQuery)},
        {"Regionid", key.region},
    };
}

}  // namespace testsupport
