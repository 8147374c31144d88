/*
 * Makes the random secret and uses it to sign paging cursors and task links. A cursor carries its
 * state readably, followed by a MAC that also covers the search, so it can be checked without
 * stored sessions. A link signature is a bare MAC, checked by computing it again. Different
 * prefixes in the signed text keep one kind from passing as the other.
 */
#include "local/storage/tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <optional>

#include "orla/sign.h"

namespace local {

namespace {

// Half of the 32-byte HMAC is kept, so a cursor is 16 + 16 = 32 bytes, or 43 characters once
// encoded.
constexpr std::size_t cursorMacBytes = 16;
constexpr char base64UrlDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 with the URL-safe alphabet and no padding.
std::string base64Url(std::string_view bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(base64UrlDigits[(buffer >> bits) & 63]);
        }
    }
    // Leftover bits are padded with zeros on the right: the byte 0xff gives "_" and then 11
    // becomes 110000, which is "w".
    if (bits > 0) out.push_back(base64UrlDigits[(buffer << (6 - bits)) & 63]);
    return out;
}

std::optional<std::string> fromBase64Url(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // The length of 64 leaves out the array's closing zero byte, which would otherwise pass as
        // a digit.
        const char* at = std::char_traits<char>::find(base64UrlDigits, 64, c);
        if (!at) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(at - base64UrlDigits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // The bits left over must be zero: one text per byte string, so no altered copy reads the same.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// The count must not exceed 32, the length of the digest it copies from.
std::string mac(std::string_view secret, std::string_view message, std::size_t bytes) {
    auto full = orla::HmacSHA256(message, secret);
    return std::string(reinterpret_cast<const char*>(full.data()), bytes);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guess was right. It needs equal lengths, hence the size test first.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void putNumber(std::string& out, std::int64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads the first 8 bytes, highest first, and ignores the rest. Collecting them unsigned keeps the
// shifts well defined for negative numbers.
std::int64_t getNumber(std::string_view bytes) {
    std::uint64_t value = 0;
    for (unsigned char byte : bytes.substr(0, 8)) value = (value << 8) | byte;
    return static_cast<std::int64_t>(value);
}

std::string cursorMessage(std::string_view search, std::string_view state) {
    return "cursor\n" + std::string(search) + "\n" + std::string(state);
}

}  // namespace

std::string newSecret() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "";
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::string makeCursor(std::string_view secret, std::string_view search, CursorState state) {
    std::string bytes;
    putNumber(bytes, state.snapshot);
    putNumber(bytes, state.lastKey);
    // The MAC is computed over the 16 state bytes before it is appended to them; readCursor splits
    // at the same place.
    bytes += mac(secret, cursorMessage(search, bytes), cursorMacBytes);
    return base64Url(bytes);
}

ravix::Expected<CursorState> readCursor(std::string_view secret, std::string_view search, std::string_view cursor) {
    auto bytes = fromBase64Url(cursor);
    if (!bytes || bytes->size() != 16 + cursorMacBytes) {
        return std::string("the cursor is not one this server gave out");
    }
    std::string_view state = std::string_view(*bytes).substr(0, 16);
    if (!sameBytes(mac(secret, cursorMessage(search, state), cursorMacBytes), std::string_view(*bytes).substr(16))) {
        return std::string("the cursor continues another search (its unit, time range, query or order differ) or was "
                           "altered");
    }
    return CursorState{getNumber(state), getNumber(state.substr(8))};
}

std::string linkSignature(std::string_view secret, std::string_view taskCode, std::int64_t expires) {
    return base64Url(mac(secret, "link\n" + std::string(taskCode) + "\n" + std::to_string(expires), 32));
}

bool linkSignatureMatches(std::string_view secret, std::string_view taskCode, std::int64_t expires,
                          std::string_view signature) {
    return sameBytes(linkSignature(secret, taskCode, expires), signature);
}

}  // namespace local
