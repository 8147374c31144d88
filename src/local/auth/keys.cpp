/*
 * Turns text entries into the access keys a KeyRing holds. loadKeyFile checks the file's mode,
 * trims each line and passes it to parseKeyEntry, then adds the result to the ring. Failures
 * travel up as text, to which loadKeyFile adds the path and line number. Loading stops at the
 * first bad line, and the keys added before it stay in the ring.
 */
#include "local/auth/keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace local {

namespace {

// Empty parts are kept, so that callers can refuse them: "a,,b" gives three parts and an empty
// text gives one.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool hasControlOrBlank(std::string_view text) {
    // unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from turning negative and passing
    // for control characters.
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::string_view trimmed(std::string_view text) {
    // The carriage return of a CRLF line goes here; left on, it would make parseKeyEntry refuse
    // the last field.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool AccessKey::allows(std::string_view region) const {
    return std::find(regions.begin(), regions.end(), region) != regions.end();
}

ravix::Status KeyRing::add(AccessKey key) {
    if (keys_.count(key.ak)) return "access key " + key.ak + " is given twice";
    std::string ak = key.ak;
    keys_.emplace(std::move(ak), std::move(key));
    return {};
}

// The pointer stays good while keys are added, as std::map does not move its entries.
const AccessKey* KeyRing::find(std::string_view ak) const {
    auto it = keys_.find(ak);
    return it == keys_.end() ? nullptr : &it->second;
}

ravix::Expected<AccessKey> parseKeyEntry(std::string_view entry) {
    const std::string expected = "expected AK:SK:REGION1,REGION2[:TENANT]";
    auto fields = splitAt(entry, ':');
    if (fields.size() < 3 || fields.size() > 4) return "malformed key (" + expected + ")";
    for (auto field : fields) {
        // Never echo the field itself: it may be the secret key.
        if (field.empty()) return "malformed key: an empty field (" + expected + ")";
        if (hasControlOrBlank(field)) return "malformed key: blanks or control characters in a field";
    }
    // The tenant starts as the ak; a fourth field replaces it below.
    AccessKey key{std::string(fields[0]), std::string(fields[1]), {}, std::string(fields[0])};
    for (auto region : splitAt(fields[2], ',')) {
        if (region.empty()) return "malformed key " + key.ak + ": an empty region id";
        key.regions.emplace_back(region);
    }
    if (fields.size() == 4) key.tenant = fields[3];
    return key;
}

ravix::Status loadKeyFile(const std::string& path, KeyRing& ring) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "cannot read key file " + path;
    // Any permission bit for the group or others refuses the file: 0640 fails, 0600 passes.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        return "key file " + path + " is open to the group or others; run: chmod 600 " + path;
    }
    std::ifstream in(path);
    if (!in) return "cannot read key file " + path;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        auto text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        auto parsed = parseKeyEntry(text);
        if (!parsed) {
            return path + " line " + std::to_string(number) + ": " + parsed.error();
        }
        if (auto added = ring.add(*std::move(parsed)); !added) {
            return path + " line " + std::to_string(number) + ": " + added.error();
        }
    }
    return {};
}

}  // namespace local
