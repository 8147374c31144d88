/*
 * Builds the text of a request's signature header and the canonical query that goes with it.
 * CanonicalQuery sorts the raw pairs and then escapes their values. getSign renders the time once
 * and passes it to SignWithTimestamp, which derives a key from sk, the timestamp and ak, signs the
 * output of StringToSign with it and appends the Base64 result to the header text. No state is
 * kept between calls.
 */
#include "orla/sign.h"

// SHA-256 is taken from OpenSSL's digest functions themselves rather than through its provider
// layer (EVP): the provider layer's first use loads the configuration and fetches algorithms,
// which cost more instructions than all the rest of a plain HTTP request. Those functions are
// marked deprecated in OpenSSL 3 but remain part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>

namespace orla {

namespace {

// Starts with a space because it follows ak directly. The two names listed are the labels
// StringToSign writes, in the same order; change one and the other must change too.
constexpr std::string_view kHeadersText = " Headers=varno-qel-request-id;qel-date Signature=";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

constexpr bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// One byte per entry so the escape loop stays a table look-up.
constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> table{};
    // The counter is an int since an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int c = 0; c < 256; ++c) table[c] = isUnreserved(static_cast<unsigned char>(c));
    return table;
}();

void appendEscaped(std::string& out, std::string_view value) {
    for (char ch : value) {
        // Where char is signed, a byte such as 0xC3 would be negative and index in front of the
        // table; the cast keeps it within 0 to 255.
        const auto c = static_cast<unsigned char>(ch);
        if (kUnreserved[c]) {
            out.push_back(ch);
        } else if (c == ' ') {
            // A space becomes "+", while a real "+" is not unreserved and becomes "%2B", so the
            // two stay apart.
            out.push_back('+');
        } else {
            const char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0x0f]};
            out.append(escape, 3);
        }
    }
}

// Encodes one raw piece: the key as is, then "=" and the escaped text between the first and second "=".
void appendEncodedPiece(std::string& out, std::string_view piece) {
    const auto firstEquals = piece.find('=');
    out.append(piece.substr(0, firstEquals));
    out.push_back('=');
    if (firstEquals == std::string_view::npos) return;
    const auto rest = piece.substr(firstEquals + 1);
    appendEscaped(out, rest.substr(0, rest.find('=')));
}

// Byte `i` of the raw text key + "=" + value, without building that text.
unsigned char rawPairByte(const std::pair<std::string, std::string>& pair, std::size_t i) {
    const auto& [key, value] = pair;
    if (i < key.size()) return static_cast<unsigned char>(key[i]);
    if (i == key.size()) return '=';
    return static_cast<unsigned char>(value[i - key.size() - 1]);
}

// Compares the joined texts byte by byte and not key before value. Keys a and a- with value 1 show
// the difference: "a-=1" comes before "a=1", as "-" (0x2D) is below "=" (0x3D), though a alone
// sorts before a-. The bound `common` keeps rawPairByte inside both texts.
bool rawPairLess(const std::pair<std::string, std::string>& a,
                 const std::pair<std::string, std::string>& b) {
    const auto sizeA = a.first.size() + 1 + a.second.size();
    const auto sizeB = b.first.size() + 1 + b.second.size();
    const auto common = std::min(sizeA, sizeB);
    for (std::size_t i = 0; i < common; ++i) {
        const auto byteA = rawPairByte(a, i);
        const auto byteB = rawPairByte(b, i);
        if (byteA != byteB) return byteA < byteB;
    }
    return sizeA < sizeB;
}

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the parts one after another.
Digest sha256(std::initializer_list<std::string_view> parts) {
    SHA256_CTX context;
    SHA256_Init(&context);
    for (std::string_view part : parts) SHA256_Update(&context, part.data(), part.size());
    Digest digest{};
    SHA256_Final(digest.data(), &context);
    OPENSSL_cleanse(&context, sizeof context);
    return digest;
}

std::string_view asText(const void* data, std::size_t size) {
    return {static_cast<const char*>(data), size};
}

// HMAC over SHA-256: a key longer than the 64-byte block is hashed first, a shorter one padded
// with zeros.
Digest hmacRaw(std::string_view message, const void* key, std::size_t keySize) {
    constexpr std::size_t blockSize = 64;
    std::array<std::uint8_t, blockSize> block{};
    if (keySize > blockSize) {
        Digest hashed = sha256({asText(key, keySize)});
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else if (keySize > 0) {
        // Skipped for an empty key, whose pointer may be null; the block then stays all zeros.
        std::copy_n(static_cast<const std::uint8_t*>(key), keySize, block.begin());
    }
    std::array<std::uint8_t, blockSize> innerPad{};
    std::array<std::uint8_t, blockSize> outerPad{};
    for (std::size_t i = 0; i < blockSize; ++i) {
        innerPad[i] = block[i] ^ 0x36;
        outerPad[i] = block[i] ^ 0x5c;
    }
    Digest inner = sha256({asText(innerPad.data(), blockSize), message});
    Digest mac = sha256({asText(outerPad.data(), blockSize), asText(inner.data(), inner.size())});
    // The padded key is the secret key's stand-in; it does not outlive the call.
    OPENSSL_cleanse(block.data(), blockSize);
    OPENSSL_cleanse(innerPad.data(), blockSize);
    OPENSSL_cleanse(outerPad.data(), blockSize);
    return mac;
}

std::array<std::uint8_t, 32> hmacWithKey(std::string_view message, const std::array<std::uint8_t, 32>& key) {
    return hmacRaw(message, key.data(), key.size());
}

}  // namespace

std::string EscapeQueryComponent(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendEscaped(out, value);
    return out;
}

std::string EncodeQueryStr(std::string_view query) {
    std::string out;
    // Without this return an empty query would be encoded as one empty piece and give "=".
    if (query.empty()) return out;
    out.reserve(query.size() + 8);
    std::size_t start = 0;
    while (true) {
        const auto amp = query.find('&', start);
        // For the last piece amp is npos and amp - start is a very large count, which substr cuts
        // at the end of the text. "a&b=1 2" gives "a=&b=1+2".
        appendEncodedPiece(out, query.substr(start, amp - start));
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    return out;
}

std::string EncodeQueryPairs(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out.append(key);
        out.push_back('=');
        appendEscaped(out, value);
    }
    return out;
}

void SortQueryPairs(QueryPairs& pairs) {
    // Pairs such as ("a", "b=c") and ("a=b", "c") share the raw text "a=b=c" and compare equal.
    // The stable sort keeps their given order, which matters since they encode differently, as
    // "a=b%3Dc" and "a=b=c".
    std::stable_sort(pairs.begin(), pairs.end(), rawPairLess);
}

std::string CanonicalQuery(QueryPairs pairs) {
    // Sorting comes before escaping because the order is that of the raw bytes: 0xC3 sorts after
    // "z", but as "%C3" it would sort before. The caller's pairs keep their order, as this is a
    // copy.
    SortQueryPairs(pairs);
    return EncodeQueryPairs(pairs);
}

std::array<std::uint8_t, 32> HmacSHA256(std::string_view message, std::string_view key) {
    return hmacRaw(message, key.data(), key.size());
}

std::string SignTimestamp(Clock::time_point tim) {
    const std::time_t seconds = Clock::to_time_t(tim);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const auto size = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &local);
    return std::string(text, size);
}

std::string Sha256Hex(std::string_view data) {
    const Digest digest = sha256({data});
    std::string hex(2 * digest.size(), '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kLowerHex[digest[i] >> 4];
        hex[2 * i + 1] = kLowerHex[digest[i] & 0x0f];
    }
    return hex;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
    // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string StringToSign(std::string_view body, std::string_view uuId, std::string_view timestamp,
                         std::string_view afterQuery) {
    constexpr std::string_view kIdLabel = "varno-qel-request-id:";
    constexpr std::string_view kDateLabel = "\nqel-date:";
    std::string text;
    text.reserve(kIdLabel.size() + uuId.size() + kDateLabel.size() + timestamp.size() + 3 +
                 afterQuery.size() + 64);
    // The signed text is the id line, the date line, an empty line, the query line and the hex
    // digest of the body without a line end. An empty body still gets a digest, that of the empty
    // text, so the last part is never missing.
    text.append(kIdLabel).append(uuId).append(kDateLabel).append(timestamp);
    text.append("\n\n").append(afterQuery).push_back('\n');
    text.append(Sha256Hex(body));
    return text;
}

std::array<std::uint8_t, 32> SigningKey(std::string_view sk, std::string_view ak, std::string_view timestamp) {
    // Each result keys the next HMAC: sk over the timestamp, that result over ak, and that one
    // over the timestamp's first eight characters, its date part. Swapping steps or arguments
    // yields a different key and so a different signature.
    const auto ktime = HmacSHA256(timestamp, sk);
    const auto kAk = hmacWithKey(ak, ktime);
    return hmacWithKey(timestamp.substr(0, 8), kAk);
}

std::string SignWithTimestamp(std::string_view body, std::string_view uuId, std::string_view ak,
                              std::string_view sk, std::string_view timestamp,
                              std::string_view afterQuery) {
    const auto kdate = SigningKey(sk, ak, timestamp);
    const auto mac = hmacWithKey(StringToSign(body, uuId, timestamp, afterQuery), kdate);
    std::string header;
    header.reserve(ak.size() + kHeadersText.size() + 44);
    header.append(ak).append(kHeadersText).append(Base64(mac.data(), mac.size()));
    return header;
}

std::string getSign(std::string_view body, std::string_view uuId, std::string_view ak,
                    std::string_view sk, Clock::time_point tim, std::string_view afterQuery) {
    // One rendering of the clock reading feeds both the timestamp and the date.
    return SignWithTimestamp(body, uuId, ak, sk, SignTimestamp(tim), afterQuery);
}

}  // namespace orla
