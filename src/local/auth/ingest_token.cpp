/*
 * Makes the ingestion token of an access key and checks the credential a collector sends.
 * authenticateIngest trims and bounds the header, picks the scheme and unwraps a Basic pair, then
 * hands the token to keyOfToken, which finds the key by the ak inside the token and makes the
 * token again with ingestToken to compare. No token is stored, so a change to the prefix, the
 * purpose text or the hex form refuses the tokens already handed out.
 */
#include "local/auth/ingest_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "orla/sign.h"

namespace local {

namespace {

constexpr std::string_view tokenPrefix = "rli1.";
// Stands before the ak in the MACed text, so that an HMAC made with the same secret over other
// text does not pass as a token.
constexpr std::string_view tokenPurpose = "ravix-local ingest token\n";
constexpr std::size_t macHexLength = 64;
// A header longer than this holds no token of ours; it is refused before any decoding.
constexpr std::size_t maxAuthorizationLength = 1024;

std::string lowerHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

bool startsWithWord(std::string_view text, std::string_view word) {
    // The length test comes first, so that the index at word.size() is in range; a bare "Bearer"
    // with nothing after it does not match.
    if (text.size() <= word.size() || text[word.size()] != ' ') return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Setting bit 0x20 folds the case of ASCII letters: 'B' (0x42) and 'b' (0x62) both give
        // 0x62.
        if ((text[i] | 0x20) != (word[i] | 0x20)) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

Failure refused(std::string code, std::string message) {
    return unauthenticated(std::move(code),
                           std::move(message) + "; collectors send an ingestion token (ravix-local "
                                                "--print-ingest-token AK prints it) as \"Authorization: Bearer "
                                                "TOKEN\", or as HTTP Basic with the access key id as user and the "
                                                "token as password");
}

// "user:password" of a Basic credential; nullopt when it is not Base64 of such a pair.
std::optional<std::pair<std::string, std::string>> basicPair(std::string_view encoded) {
    if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    // Three bytes are written for every four characters, which is the buffer's size; the cast to
    // int relies on the length limit authenticateIngest applies first.
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                 reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes; they are not part of the text.
    std::size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
    // For "====" the search finds nothing and the unsigned arithmetic wraps to a padding of 4,
    // refused here before it could be subtracted from a length of 3.
    if (padding > 2) return std::nullopt;
    // "dTpwYQ==" decodes to 6 bytes with 2 of padding, which leaves the 4 of "u:pa".
    decoded.resize(static_cast<std::size_t>(length) - padding);
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// The key the token names, when its MAC is the one that key makes.
Result<const AccessKey*> keyOfToken(const KeyRing& keys, std::string_view token) {
    // The last dot is taken since an ak may hold dots itself, while the hex MAC has none.
    auto lastDot = token.rfind('.');
    // With a single dot, lastDot is 4, below the prefix's 5, and the ak's length would wrap below
    // zero; that case is refused too.
    if (token.substr(0, tokenPrefix.size()) != tokenPrefix || lastDot == std::string_view::npos ||
        lastDot < tokenPrefix.size() || token.size() - lastDot - 1 != macHexLength) {
        return refused("MalformedIngestToken", "the credential is not an ingestion token of the form rli1.AK.MAC");
    }
    std::string_view ak = token.substr(tokenPrefix.size(), lastDot - tokenPrefix.size());
    const AccessKey* key = keys.find(ak);
    // An unknown key is told apart from a wrong MAC: neither reveals anything of a secret.
    if (!key) return refused("UnknownAccessKey", "the ingestion token names an access key this server does not have");
    std::string expected = ingestToken(*key);
    if (expected.size() != token.size() || CRYPTO_memcmp(expected.data(), token.data(), token.size()) != 0) {
        return refused("InvalidIngestToken",
                       "the ingestion token does not match its access key (revoked, or the secret key changed)");
    }
    return key;
}

}  // namespace

std::string ingestToken(const AccessKey& key) {
    std::string message(tokenPurpose);
    message += key.ak;
    auto mac = orla::HmacSHA256(message, key.sk);
    return std::string(tokenPrefix) + key.ak + "." + lowerHex(mac.data(), mac.size());
}

Result<const AccessKey*> authenticateIngest(const KeyRing& keys, std::string_view authorization) {
    authorization = trimmed(authorization);
    if (authorization.empty()) return refused("MissingAuthentication", "no Authorization header");
    if (authorization.size() > maxAuthorizationLength) {
        return refused("MalformedAuthorization", "the Authorization header is longer than " +
                                                     std::to_string(maxAuthorizationLength) + " bytes");
    }
    if (startsWithWord(authorization, "Bearer")) return keyOfToken(keys, trimmed(authorization.substr(7)));
    if (startsWithWord(authorization, "Basic")) {
        auto pair = basicPair(trimmed(authorization.substr(6)));
        if (!pair) return refused("MalformedAuthorization", "the Basic credential is not Base64 of USER:PASSWORD");
        auto key = keyOfToken(keys, pair->second);
        // The user is compared only after the token has passed; a refusal from keyOfToken is
        // returned as it is.
        if (key && (*key)->ak != pair->first) {
            return refused("InvalidIngestToken", "the Basic user is not the access key id the token belongs to");
        }
        return key;
    }
    return refused("MalformedAuthorization", "the Authorization header is neither Bearer nor Basic");
}

}  // namespace local
