// Storing a stream of record lines: the lines are read and checked a batch at a time, and once a
// stream proves longer than one batch, on a thread of their own, so that reading the next lines
// overlaps storing the ones before. That thread also compresses the bodies once the unit has its
// dictionary, which leaves the writer's thread the database alone.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "local/storage/record_store.h"

namespace local {

namespace {

// A record line without the blanks and carriage return around it.
std::string_view trimmedLine(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

Failure refusedLine(std::int64_t number, const std::string& problem) {
    return invalid("InvalidRecord", "line " + std::to_string(number) + ": " + problem, Json{{"line", number}});
}

// Lines read and checked together. The batch owns the bytes of its lines: a line source may reuse
// its buffer for the next line.
struct Batch {
    struct Line {
        std::int64_t number;
        std::size_t offset, size;  // into text
        ParsedRecord record;
        std::size_t frameOffset = 0, frameSize = 0;  // into frames; a size of 0 keeps the line as text
    };
    std::string text;
    std::vector<Line> lines;
    std::optional<Failure> refusal;  // the line that is not a record, which ends the stream
    bool last = false;
    // Whether the reader made the bodies ready to store (compressed or kept as text), and the
    // frames it made.
    bool packed = false;
    std::string frames;

    std::string_view line(const Line& line) const { return std::string_view(text).substr(line.offset, line.size); }
    StoredBody stored(const Line& line) const {
        if (line.frameSize == 0) return {this->line(line), false};
        return {std::string_view(frames).substr(line.frameOffset, line.frameSize), true};
    }
};

// Lines a batch holds at most: enough that handing one over costs nothing beside storing it, few
// enough that the batches in flight stay small.
constexpr std::size_t batchLines = 2048;

// Reads the next batch of record lines; `number` counts every line read so far, blank ones too.
// With a compressor, the bodies are compressed too, ahead of the writer.
Batch readBatch(const LineSource& next, std::int64_t& number, BodyCompressor* compressor = nullptr) {
    Batch batch;
    batch.packed = compressor != nullptr;
    std::string_view line;
    while (batch.lines.size() < batchLines) {
        if (!next(line)) {
            batch.last = true;
            return batch;
        }
        ++number;
        line = trimmedLine(line);
        if (line.empty()) continue;
        auto parsed = parseRecord(line);
        if (!parsed) {
            batch.refusal = refusedLine(number, parsed.error());
            batch.last = true;
            return batch;
        }
        batch.lines.push_back({number, batch.text.size(), line.size(), *std::move(parsed)});
        batch.text.append(line);
        if (compressor) {
            batch.lines.back().frameOffset = batch.frames.size();
            batch.lines.back().frameSize = compressor->compress(line, batch.frames);
        }
    }
    return batch;
}

// Reads batches on a thread of its own, at most two ahead of the writer, and compresses their
// bodies when given the writer's compressor: the writer's thread is the one that limits a load.
class BatchReader {
public:
    BatchReader(const LineSource& next, std::int64_t number, std::optional<BodyCompressor> compressor)
        : compressor_(std::move(compressor)), thread_([this, &next, number]() mutable {
        for (bool last = false; !last;) {
            Batch batch = readBatch(next, number, compressor_ ? &*compressor_ : nullptr);
            last = batch.last;
            std::unique_lock lock(mutex_);
            roomOrStop_.wait(lock, [&] { return ready_.size() < 2 || stopped_; });
            if (stopped_) return;
            ready_.push_back(std::move(batch));
            batchReady_.notify_one();
        }
    }) {}
    ~BatchReader() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            roomOrStop_.notify_one();
        }
        thread_.join();
    }
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    Batch take() {
        std::unique_lock lock(mutex_);
        batchReady_.wait(lock, [&] { return !ready_.empty(); });
        Batch batch = std::move(ready_.front());
        ready_.pop_front();
        roomOrStop_.notify_one();
        return batch;
    }

private:
    std::mutex mutex_;
    std::condition_variable batchReady_, roomOrStop_;
    std::deque<Batch> ready_;
    bool stopped_ = false;
    std::optional<BodyCompressor> compressor_;  // the reader thread's alone
    std::thread thread_;  // last: it starts once the members it uses exist
};

// Stores the lines of one batch; the refusal of the first line that is not stored, which ends the
// stream.
std::optional<Failure> storeBatch(RecordWriter& writer, const Batch& batch) {
    for (const auto& line : batch.lines) {
        auto added = batch.packed ? writer.addPacked(batch.stored(line), line.record)
                                  : writer.add(batch.line(line), line.record);
        if (!added) return refusedLine(line.number, added.error());
    }
    return batch.refusal;
}

}  // namespace

Result<std::int64_t> storeRecordLines(Connection& c, std::int64_t unitId, const LineSource& next) {
    auto opened = RecordWriter::open(c, unitId);
    if (!opened) return storageFailure(opened.error());
    auto& writer = *opened;
    std::int64_t number = 0;
    // A short stream is read where it is stored; a thread pays off from the second batch.
    Batch batch = readBatch(next, number);
    if (auto refusal = storeBatch(writer, batch)) return std::move(*refusal);
    if (!batch.last) {
        // The first batch gave the unit its dictionary if it had none: later bodies can be
        // compressed ahead. The reader stops before the writer, and its frames with it, whatever
        // the outcome.
        BatchReader reader(next, number, writer.bodyCompressor());
        do {
            batch = reader.take();
            if (auto refusal = storeBatch(writer, batch)) return std::move(*refusal);
        } while (!batch.last);
    }
    if (auto done = writer.finish(); !done) return storageFailure(done.error());
    if (auto ran = c.run("UPDATE units SET record_count = record_count + ?1 WHERE id = ?2", {writer.count(), unitId});
        !ran) {
        return storageFailure(ran.error());
    }
    return writer.count();
}

}  // namespace local
