#pragma once
// Access keys the stand-in accepts: ak/sk pairs, the region ids each may use and its tenant.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.h"

namespace local {

// One access key. Everything a key creates belongs to its tenant (the ak unless named).
struct AccessKey {
    std::string ak;
    std::string sk;
    std::vector<std::string> regions;
    std::string tenant;

    // True when the key may act in `region`.
    bool allows(std::string_view region) const;
};

// The accepted keys, by ak.
class KeyRing {
public:
    // Adds a key; error text when its ak is already present.
    ravix::Status add(AccessKey key);
    // The key with this ak, or null.
    const AccessKey* find(std::string_view ak) const;
    // Whether it holds no key, and how many it holds.
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }

private:
    std::map<std::string, AccessKey, std::less<>> keys_;
};

// Parses "AK:SK:REGION1,REGION2[:TENANT]"; error text when malformed.
ravix::Expected<AccessKey> parseKeyEntry(std::string_view entry);

// Reads a key file: one key entry a line, blank lines and lines starting with "#" skipped.
// Refuses a file that the group or others may read or write. Error text on failure.
ravix::Status loadKeyFile(const std::string& path, KeyRing& ring);

}  // namespace local
