#pragma once
// The request signature: query encoding, HMAC-SHA256 key chain and the "Qel-Authorization" value.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orla {

using Clock = std::chrono::system_clock;
// A query as ordered key/value pairs; its plain form is "key=value&key=value".
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Encodes a raw query text ("k=v&k2=v2", values not escaped): keys copied, values escaped.
std::string EncodeQueryStr(std::string_view query);
// Encodes query pairs in the order given, each value escaped whole (it may hold "&" or "=").
std::string EncodeQueryPairs(const QueryPairs& pairs);
// Sorts pairs by their raw "key=value" text, ascending byte order.
void SortQueryPairs(QueryPairs& pairs);
// The canonical query of a request: pairs sorted by their raw text, then encoded. It is both sent
// after "?" and signed, so the client and any server that checks signatures build it here.
std::string CanonicalQuery(QueryPairs pairs);
// Escapes one query component: unreserved bytes copied, blank as "+", others as %XX upper-case.
std::string EscapeQueryComponent(std::string_view value);

// HMAC-SHA256 of `message` under `key`. Note the order: message first, key second.
std::array<std::uint8_t, 32> HmacSHA256(std::string_view message, std::string_view key);

// The local timestamp "YYYYMMDDThhmmssZ" (local wall-clock time, literal Z) and its 8-digit date.
std::string SignTimestamp(Clock::time_point tim);

// The five-line string to sign.
std::string StringToSign(std::string_view body, std::string_view uuId, std::string_view timestamp,
                         std::string_view afterQuery);

// The key that signs one request: HMAC chain over the timestamp, ak and the timestamp's date.
std::array<std::uint8_t, 32> SigningKey(std::string_view sk, std::string_view ak, std::string_view timestamp);

// The headers that carry a request's signature, named once for the client that sends them and the
// server that reads them.
inline constexpr std::string_view requestIdHeader = "Varno-Qel-Request-Id";
inline constexpr std::string_view dateHeader = "Qel-Date";
inline constexpr std::string_view authorizationHeader = "Qel-Authorization";

// The value of the "Qel-Authorization" header for one request.
std::string getSign(std::string_view body, std::string_view uuId, std::string_view ak,
                    std::string_view sk, Clock::time_point tim, std::string_view afterQuery);

// The same, with the timestamp already rendered (the one form a server can recompute from "Qel-Date").
std::string SignWithTimestamp(std::string_view body, std::string_view uuId, std::string_view ak,
                              std::string_view sk, std::string_view timestamp,
                              std::string_view afterQuery);

// Lower-case hex SHA-256 of the data.
std::string Sha256Hex(std::string_view data);
// Standard Base64 with padding.
std::string Base64(const std::uint8_t* data, std::size_t size);

}  // namespace orla
