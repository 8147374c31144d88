#include "local/storage/record_bodies.h"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "local/storage/record_store.h"

namespace local {

namespace {

// A unit's dictionary is trained once it has this many records: enough to learn its lines' shared
// keys and values, few enough to hold in memory while a batch is stored.
constexpr std::size_t sampleRecords = 1000;
// At most this large, and about an eighth of the samples: records of a hundred bytes gain little
// from a larger one.
constexpr std::size_t largestDictionary = 16 * 1024;
constexpr std::size_t smallestDictionary = 1024;
constexpr int compressionLevel = 3;

// A trained dictionary begins with its magic number and then its id, both little-endian; a frame
// compressed with it carries the id, which names the dictionary's row.
constexpr std::size_t dictionaryIdOffset = 4;

void setDictionaryId(std::string& dictionary, std::uint32_t id) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
        dictionary[dictionaryIdOffset + byte] = static_cast<char>((id >> (8 * byte)) & 0xff);
    }
}

// The reading side of one connection: its decompression context and the dictionaries it has read.
class BodyReader {
public:
    BodyReader() : context_(ZSTD_createDCtx()) {}
    ~BodyReader() {
        for (auto& [id, dictionary] : dictionaries_) ZSTD_freeDDict(dictionary);
        ZSTD_freeDCtx(context_);
    }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    // The body of the frame `packed` into a buffer of sqlite3_malloc; nullptr when it cannot be
    // read (its dictionary is missing or the frame is damaged).
    char* unpack(sqlite3* handle, std::string_view packed, std::size_t& size) {
        const ZSTD_DDict* dictionary = dictionaryOf(handle, ZSTD_getDictID_fromFrame(packed.data(), packed.size()));
        const unsigned long long expected = ZSTD_getFrameContentSize(packed.data(), packed.size());
        if (!dictionary || expected == ZSTD_CONTENTSIZE_UNKNOWN || expected == ZSTD_CONTENTSIZE_ERROR ||
            expected > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
            return nullptr;
        }
        auto* bytes = static_cast<char*>(sqlite3_malloc64(std::max<unsigned long long>(expected, 1)));
        if (!bytes) return nullptr;
        size = ZSTD_decompress_usingDDict(context_, bytes, expected, packed.data(), packed.size(), dictionary);
        if (ZSTD_isError(size) || size != expected) {
            sqlite3_free(bytes);
            return nullptr;
        }
        return bytes;
    }

private:
    const ZSTD_DDict* dictionaryOf(sqlite3* handle, unsigned id) {
        if (id == 0) return nullptr;
        if (auto known = dictionaries_.find(id); known != dictionaries_.end()) return known->second;
        sqlite3_stmt* statement = nullptr;
        ZSTD_DDict* dictionary = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT bytes FROM record_dictionaries WHERE id = ?1", -1, &statement,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(statement, 1, id);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                const void* bytes = sqlite3_column_blob(statement, 0);
                auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
                if (bytes) dictionary = ZSTD_createDDict(bytes, size);
            }
        }
        sqlite3_finalize(statement);
        // Ids are never reused, so a dictionary read once serves this connection for good.
        if (dictionary) dictionaries_.emplace(id, dictionary);
        return dictionary;
    }

    ZSTD_DCtx* context_;
    std::unordered_map<unsigned, ZSTD_DDict*> dictionaries_;
};

// record_body(body): a text body as it is, a compressed one decompressed.
void recordBody(sqlite3_context* context, int, sqlite3_value** arguments) {
    sqlite3_value* body = arguments[0];
    if (sqlite3_value_type(body) != SQLITE_BLOB) {
        sqlite3_result_value(context, body);
        return;
    }
    auto* reader = static_cast<BodyReader*>(sqlite3_user_data(context));
    std::string_view packed(static_cast<const char*>(sqlite3_value_blob(body)),
                            static_cast<std::size_t>(sqlite3_value_bytes(body)));
    std::size_t size = 0;
    char* text = reader->unpack(sqlite3_context_db_handle(context), packed, size);
    if (!text) {
        sqlite3_result_error(context, "a stored record cannot be read back", -1);
        return;
    }
    sqlite3_result_text64(context, text, size, sqlite3_free, SQLITE_UTF8);
}

}  // namespace

int registerRecordBody(sqlite3* handle) {
    auto reader = std::make_unique<BodyReader>();
    return sqlite3_create_function_v2(handle, "record_body", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, reader.release(),
                                      recordBody, nullptr, nullptr,
                                      [](void* reader) { delete static_cast<BodyReader*>(reader); });
}

void BodyPacker::FreeContext::operator()(ZSTD_CCtx_s* context) const { ZSTD_freeCCtx(context); }
void BodyPacker::FreeDictionary::operator()(ZSTD_CDict_s* dictionary) const { ZSTD_freeCDict(dictionary); }

Expected<BodyPacker> BodyPacker::open(Connection& c, std::int64_t unitId) {
    BodyPacker packer(c, unitId);
    Status used;
    auto ran = c.run("SELECT id, bytes FROM record_dictionaries WHERE unit_id = ?1", {unitId},
                     [&](const Row& row) { used = packer.useDictionary(row.view(1)); });
    if (!ran) return ran.error();
    if (!used) return used.error();
    return packer;
}

Status BodyPacker::useDictionary(std::string_view bytes) {
    context_.reset(ZSTD_createCCtx());
    dictionary_.reset(ZSTD_createCDict(bytes.data(), bytes.size(), compressionLevel));
    if (!context_ || !dictionary_) return "out of memory for the unit's dictionary";
    return {};
}

Expected<StoredBody> BodyPacker::pack(std::string_view body) {
    if (!dictionary_) {
        if (auto sampled = sample(body); !sampled) return sampled.error();
        if (!dictionary_) return StoredBody{body, false};
    }
    packed_.resize(ZSTD_compressBound(body.size()));
    const std::size_t size = ZSTD_compress_usingCDict(context_.get(), packed_.data(), packed_.size(), body.data(),
                                                      body.size(), dictionary_.get());
    // A body that does not shrink is kept as it came.
    if (ZSTD_isError(size) || size >= body.size()) return StoredBody{body, false};
    return StoredBody{std::string_view(packed_.data(), size), true};
}

Status BodyPacker::sample(std::string_view body) {
    if (trainingFailed_) return {};
    if (!sampled_) {
        sampled_ = true;
        if (auto read = sampleStoredBodies(); !read) return read;
    }
    if (sampleSizes_.size() < sampleRecords) {
        samples_.append(body);
        sampleSizes_.push_back(body.size());
    }
    if (sampleSizes_.size() < sampleRecords) return {};
    return trainDictionary();
}

Status BodyPacker::sampleStoredBodies() {
    // Records keep no index by unit: the unit's full-text token lists them.
    const std::string match = "unit : \"" + unitToken(unitId_) + "\"";
    return connection_->run(
        "SELECT body FROM records WHERE id IN (SELECT rowid FROM record_text WHERE record_text MATCH ?1 LIMIT ?2)"
        " AND typeof(body) = 'text'",
        {std::string_view(match), static_cast<std::int64_t>(sampleRecords)}, [&](const Row& row) {
            samples_.append(row.view(0));
            sampleSizes_.push_back(row.view(0).size());
        });
}

Status BodyPacker::trainDictionary() {
    std::string dictionary(std::clamp(samples_.size() / 8, smallestDictionary, largestDictionary), '\0');
    const std::size_t size = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples_.data(),
                                                   sampleSizes_.data(), static_cast<unsigned>(sampleSizes_.size()));
    samples_ = std::string();
    sampleSizes_ = std::vector<std::size_t>();
    // Too few or too uniform samples train nothing: this writer's records stay text, and a later
    // writer tries again.
    if (ZDICT_isError(size) || size <= dictionaryIdOffset + 4) {
        trainingFailed_ = true;
        return {};
    }
    dictionary.resize(size);
    std::int64_t id = 0;
    if (auto ran = connection_->run(
            "INSERT INTO record_dictionaries (unit_id, bytes) VALUES (?1, x'') RETURNING id", {unitId_},
            [&](const Row& row) { id = row.integer(0); });
        !ran) {
        return ran;
    }
    // A frame holds a dictionary id of 32 bits.
    if (id <= 0 || id > std::numeric_limits<std::uint32_t>::max()) return "no dictionary id left for the unit";
    setDictionaryId(dictionary, static_cast<std::uint32_t>(id));
    if (auto ran = connection_->run("UPDATE record_dictionaries SET bytes = CAST(?2 AS BLOB) WHERE id = ?1",
                                    {id, std::string_view(dictionary)});
        !ran) {
        return ran;
    }
    return useDictionary(dictionary);
}

}  // namespace local
