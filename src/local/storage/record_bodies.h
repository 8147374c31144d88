#pragma once
// Record bodies as stored. A unit's first records are kept as the text received; once it has
// enough of them, a dictionary is trained from them, and later bodies are stored as zstd frames
// compressed with it (BLOBs). A frame names its dictionary by the dictionary's row id, which is
// never reused once committed (only the connection that rolls a new one back saw it, and it
// forgets its dictionaries then), so no reader decodes a body with another unit's dictionary.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/storage/db.h"

struct ZSTD_CCtx_s;
struct ZSTD_CDict_s;

namespace local {

class BodyCodec;

// Adds record_body(body) to a connection: the exact text a record was stored from, whether it is
// kept as text or compressed. Each connection keeps the dictionaries it has read.
int registerRecordBody(sqlite3* handle);

// A body as the records table keeps it: the bytes, and whether they are a compressed frame (a
// BLOB) rather than the text itself.
struct StoredBody {
    std::string_view bytes;
    bool packed = false;
};

// Compresses bodies with one unit's dictionary on a thread of its own, ahead of the writer that
// stores them: the same bytes BodyPacker::pack makes for them. Its frames belong to the
// transaction of the packer that gave it: they name a dictionary id that a rollback lets the next
// one draw again, so they are stored by that packer's writer or not at all.
class BodyCompressor {
public:
    explicit BodyCompressor(std::shared_ptr<ZSTD_CDict_s> dictionary);
    ~BodyCompressor();
    BodyCompressor(BodyCompressor&& other) noexcept;
    BodyCompressor& operator=(BodyCompressor&&) = delete;
    BodyCompressor(const BodyCompressor&) = delete;

    // Appends the frame of `body` to `frames` and returns its size; 0, appending nothing, when the
    // body is kept as text (it does not shrink).
    std::size_t compress(std::string_view body, std::string& frames);

private:
    ZSTD_CCtx_s* context_;
    std::shared_ptr<ZSTD_CDict_s> dictionary_;
};

// Turns the bodies of one unit into what is stored, inside the caller's write transaction.
class BodyPacker {
public:
    // Reads the unit's dictionary if it has one; error text on a storage failure.
    static ravix::Expected<BodyPacker> open(Connection& c, std::int64_t unitId);

    // What to store for `body`; the view lives until the next call. Until the unit has a
    // dictionary, bodies stay text and the first ones are kept to train it.
    ravix::Expected<StoredBody> pack(std::string_view body);

    // A compressor that makes what pack() makes, to run ahead of it, once the unit has its
    // dictionary; nullopt before.
    std::optional<BodyCompressor> compressor() const;

private:
    BodyPacker(Connection& c, std::int64_t unitId);
    ravix::Status sample(std::string_view body);
    ravix::Status sampleStoredBodies();
    ravix::Status trainDictionary();

    Connection* connection_;
    std::int64_t unitId_;
    BodyCodec* codec_;  // the connection's, which outlives the packer
    std::shared_ptr<ZSTD_CDict_s> dictionary_;
    // The first bodies of a unit without a dictionary, its stored ones read at the first pack().
    bool sampled_ = false;
    bool trainingFailed_ = false;
    std::string samples_;
    std::vector<std::size_t> sampleSizes_;
    std::string packed_;
};

}  // namespace local
