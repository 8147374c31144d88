#pragma once
// The credential of collectors. A collector cannot sign requests as ravix does, and the secret key
// must never be written into its configuration; so each access key has an ingestion token derived
// from it, which only stores records in the key's tenant and dies with the key (removed from the
// key file, or given another secret).

#include <string>
#include <string_view>

#include "local/auth/keys.h"
#include "local/core/failure.h"

namespace local {

// "rli1.<ak>.<64 lower-case hex digits of HMAC-SHA256(sk, "ravix-local ingest token\n" + ak)>".
std::string ingestToken(const AccessKey& key);

// What a collector's request must say of a credential in its 401, for a WWW-Authenticate header.
inline constexpr std::string_view ingestChallenge = "Basic realm=\"ravix-local ingest\", charset=\"UTF-8\"";

// The key whose token the Authorization header carries, as "Bearer TOKEN" or as HTTP Basic with
// the ak as user and the token as password; a 401 naming what is wrong otherwise. The token is
// compared in constant time and never appears in a refusal.
Result<const AccessKey*> authenticateIngest(const KeyRing& keys, std::string_view authorization);

}  // namespace local
