#include "local/storage/record_bodies.h"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <unordered_map>

#include "local/storage/record_store.h"
#include "local/storage/words.h"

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

// Appends the frame of `body` to `frames` and returns its size; 0 when the body does not shrink,
// which is then kept as it came. The writer and the compressors ahead of it make the same bytes.
std::size_t appendFrame(ZSTD_CCtx* context, const ZSTD_CDict* dictionary, std::string_view body, std::string& frames) {
    const std::size_t start = frames.size();
    frames.resize(start + ZSTD_compressBound(body.size()));
    const std::size_t size =
        ZSTD_compress_usingCDict(context, frames.data() + start, frames.size() - start, body.data(), body.size(), dictionary);
    const bool shrank = !ZSTD_isError(size) && size < body.size();
    frames.resize(shrank ? start + size : start);
    return shrank ? size : 0;
}

}  // namespace

// The dictionaries one connection has prepared, to read with and to compress with. Ids are never
// reused once committed; a rollback forgets all, since an id drawn by a rolled-back transaction is
// drawn again.
class BodyCodec {
public:
    BodyCodec() : reading_(ZSTD_createDCtx()), writing_(ZSTD_createCCtx()) {}
    ~BodyCodec() {
        forget();
        ZSTD_freeDCtx(reading_);
        ZSTD_freeCCtx(writing_);
    }
    BodyCodec(const BodyCodec&) = delete;
    BodyCodec& operator=(const BodyCodec&) = delete;

    void forget() {
        for (auto& [id, dictionary] : readers_) ZSTD_freeDDict(dictionary);
        readers_.clear();
        lastPacked_.clear();
        writers_.clear();
    }

    // The body of the frame `packed`, valid until the next call; nullptr when it cannot be read
    // (its dictionary is missing or the frame is damaged). A filter reads the same body several
    // times in a row (json_type, then json_extract), so the last one is kept.
    const std::string* unpack(sqlite3* handle, std::string_view packed) {
        if (!lastPacked_.empty() && packed == lastPacked_) return &lastBody_;
        lastPacked_.clear();
        const ZSTD_DDict* dictionary = readerOf(handle, ZSTD_getDictID_fromFrame(packed.data(), packed.size()));
        const unsigned long long expected = ZSTD_getFrameContentSize(packed.data(), packed.size());
        if (!dictionary || expected == ZSTD_CONTENTSIZE_UNKNOWN || expected == ZSTD_CONTENTSIZE_ERROR ||
            expected > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
            return nullptr;
        }
        lastBody_.resize(expected);
        const std::size_t size =
            ZSTD_decompress_usingDDict(reading_, lastBody_.data(), expected, packed.data(), packed.size(), dictionary);
        if (ZSTD_isError(size) || size != expected) return nullptr;
        lastPacked_.assign(packed);
        return &lastBody_;
    }

    // The dictionary `bytes`, with id `id`, prepared for compression once per connection: preparing
    // one costs as much as compressing thousands of records, and writes often come in small batches.
    std::shared_ptr<ZSTD_CDict> writerOf(std::int64_t id, std::string_view bytes) {
        auto& prepared = writers_[id];
        if (!prepared) prepared.reset(ZSTD_createCDict(bytes.data(), bytes.size(), compressionLevel), ZSTD_freeCDict);
        return prepared;
    }

    ZSTD_CCtx* compression() { return writing_; }

private:
    const ZSTD_DDict* readerOf(sqlite3* handle, unsigned id) {
        if (id == 0) return nullptr;
        if (auto known = readers_.find(id); known != readers_.end()) return known->second;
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
        if (dictionary) readers_.emplace(id, dictionary);
        return dictionary;
    }

    ZSTD_DCtx* reading_;
    ZSTD_CCtx* writing_;
    std::string lastPacked_, lastBody_;
    std::unordered_map<unsigned, ZSTD_DDict*> readers_;
    std::unordered_map<std::int64_t, std::shared_ptr<ZSTD_CDict>> writers_;
};

namespace {

// The codec of each open connection, for the writers of records, which hold only the connection.
std::mutex codecsMutex;
std::unordered_map<sqlite3*, BodyCodec*> codecs;

BodyCodec* codecOf(sqlite3* handle) {
    std::lock_guard lock(codecsMutex);
    auto found = codecs.find(handle);
    return found == codecs.end() ? nullptr : found->second;
}

// record_body(body): a text body as it is, a compressed one decompressed.
void recordBody(sqlite3_context* context, int, sqlite3_value** arguments) {
    sqlite3_value* body = arguments[0];
    if (sqlite3_value_type(body) != SQLITE_BLOB) {
        sqlite3_result_value(context, body);
        return;
    }
    auto* codec = static_cast<BodyCodec*>(sqlite3_user_data(context));
    std::string_view packed(static_cast<const char*>(sqlite3_value_blob(body)),
                            static_cast<std::size_t>(sqlite3_value_bytes(body)));
    const std::string* text = codec->unpack(sqlite3_context_db_handle(context), packed);
    if (!text) {
        sqlite3_result_error(context, "a stored record cannot be read back", -1);
        return;
    }
    sqlite3_result_text64(context, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int registerRecordBody(sqlite3* handle) {
    auto codec = std::make_unique<BodyCodec>();
    {
        std::lock_guard lock(codecsMutex);
        codecs[handle] = codec.get();
    }
    sqlite3_rollback_hook(handle, [](void* codec) { static_cast<BodyCodec*>(codec)->forget(); }, codec.get());
    // SQLite drops the function, and with it the codec, when the connection closes.
    return sqlite3_create_function_v2(handle, "record_body", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, codec.release(),
                                      recordBody, nullptr, nullptr, [](void* codec) {
                                          auto* closing = static_cast<BodyCodec*>(codec);
                                          {
                                              std::lock_guard lock(codecsMutex);
                                              std::erase_if(codecs, [&](const auto& entry) {
                                                  return entry.second == closing;
                                              });
                                          }
                                          delete closing;
                                      });
}

BodyPacker::BodyPacker(Connection& c, std::int64_t unitId)
    : connection_(&c), unitId_(unitId), codec_(codecOf(c.handle())) {}

ravix::Expected<BodyPacker> BodyPacker::open(Connection& c, std::int64_t unitId) {
    BodyPacker packer(c, unitId);
    if (!packer.codec_) return "the connection cannot compress records";
    auto ran = c.run("SELECT id, bytes FROM record_dictionaries WHERE unit_id = ?1", {unitId},
                     [&](const Row& row) { packer.dictionary_ = packer.codec_->writerOf(row.integer(0), row.view(1)); });
    if (!ran) return ran.error();
    return packer;
}

ravix::Expected<StoredBody> BodyPacker::pack(std::string_view body) {
    if (!dictionary_) {
        if (auto sampled = sample(body); !sampled) return sampled.error();
        if (!dictionary_) return StoredBody{body, false};
    }
    packed_.clear();
    if (appendFrame(codec_->compression(), dictionary_.get(), body, packed_) == 0) return StoredBody{body, false};
    return StoredBody{packed_, true};
}

std::optional<BodyCompressor> BodyPacker::compressor() const {
    if (!dictionary_) return std::nullopt;
    return std::optional<BodyCompressor>(std::in_place, dictionary_);
}

BodyCompressor::BodyCompressor(std::shared_ptr<ZSTD_CDict> dictionary)
    : context_(ZSTD_createCCtx()), dictionary_(std::move(dictionary)) {}

BodyCompressor::~BodyCompressor() { ZSTD_freeCCtx(context_); }

BodyCompressor::BodyCompressor(BodyCompressor&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), dictionary_(std::move(other.dictionary_)) {}

std::size_t BodyCompressor::compress(std::string_view body, std::string& frames) {
    return appendFrame(context_, dictionary_.get(), body, frames);
}

ravix::Status BodyPacker::sample(std::string_view body) {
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

ravix::Status BodyPacker::sampleStoredBodies() {
    // Records keep no index by unit: the unit's full-text token lists them.
    const std::string match = unitMatch(unitId_);
    return connection_->run(
        "SELECT body FROM records WHERE id IN (SELECT rowid FROM record_text WHERE record_text MATCH ?1 LIMIT ?2)"
        " AND typeof(body) = 'text'",
        {std::string_view(match), static_cast<std::int64_t>(sampleRecords)}, [&](const Row& row) {
            samples_.append(row.view(0));
            sampleSizes_.push_back(row.view(0).size());
        });
}

ravix::Status BodyPacker::trainDictionary() {
    std::string dictionary(std::clamp(samples_.size() / 8, smallestDictionary, largestDictionary), '\0');
    const std::size_t size = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples_.data(),
                                                   sampleSizes_.data(), static_cast<unsigned>(sampleSizes_.size()));
    samples_ = std::string();
    sampleSizes_ = std::vector<std::size_t>();
    // Too few or too uniform samples train nothing: this writer's records stay text, and a later
    // writer tries again.
    if (ZDICT_isError(size) || ZDICT_getDictID(dictionary.data(), size) == 0) {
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
    dictionary_ = codec_->writerOf(id, dictionary);
    return {};
}

}  // namespace local
