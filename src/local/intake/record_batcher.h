#pragma once
// Records on their way from a listener to its log unit: readers add record lines, one writer thread
// hands them on in batches (up to a number of records, or whatever came within a few milliseconds),
// so that storing costs one transaction per batch instead of one per message. When the writer is
// behind, adding waits: a TCP reader then stops reading and its sender is pushed back; nothing
// taken is dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace local {

// What became of a batch handed on.
enum class Delivery {
    Stored,   // all of it
    Retry,    // none of it, for now (the disk below its floor, the store busy): offered again later
    Refused,  // none of it, for good (the unit was deleted): counted as lost
};

struct DeliveryOutcome {
    Delivery delivery = Delivery::Stored;
    std::string why;  // for Retry and Refused
};

// Stores a batch: record lines separated by line feeds, `count` of them.
using RecordSink = std::function<DeliveryOutcome(std::string_view lines, std::size_t count)>;

// What a listener has seen, for its operator.
struct IntakeCounts {
    std::uint64_t received = 0;         // messages read
    std::uint64_t stored = 0;           // records stored
    std::uint64_t lost = 0;             // records the store refused for good
    std::uint64_t kernelDropped = 0;    // UDP datagrams the socket's buffer had no room for
    std::uint64_t cutFrames = 0;        // octet-counted frames a closing connection cut short
    std::uint64_t refusedFrames = 0;    // frames past --syslog-max-message or unreadable (a TCP connection ends at one)
    std::uint64_t refusedConnections = 0;  // past the connection limit
    std::uint64_t idleClosed = 0;       // connections closed after the idle limit
};

struct BatchLimits {
    std::size_t maxRecords = 20000;            // records in one batch
    std::size_t maxBytes = 16 * 1024 * 1024;   // bytes held waiting, past which adding waits
    std::chrono::milliseconds maxDelay{5};     // how long the first record of a batch waits for more
    std::chrono::milliseconds retryDelay{1000};
};

class RecordBatcher {
public:
    // `report` gets a line for the operator when the counts changed, at most every `reportEvery`.
    RecordBatcher(RecordSink sink, BatchLimits limits, std::function<void(const IntakeCounts&)> report,
                  std::chrono::milliseconds reportEvery = std::chrono::seconds(10));
    ~RecordBatcher();
    RecordBatcher(const RecordBatcher&) = delete;
    RecordBatcher& operator=(const RecordBatcher&) = delete;

    // Adds record lines (each ending in a line feed), waiting while the batches are full. False once
    // stopping: the lines were not taken.
    bool add(std::string_view lines, std::size_t count);
    // Hands on what is held, then ends the writer.
    void stop();

    // Counters the listeners keep, and a snapshot of all of them.
    std::atomic<std::uint64_t> received{0}, kernelDropped{0}, cutFrames{0}, refusedFrames{0}, refusedConnections{0},
        idleClosed{0};
    IntakeCounts counts() const;

private:
    void write();
    void deliver(std::string& lines, std::size_t count);
    void reportIfChanged(bool now);

    RecordSink sink_;
    BatchLimits limits_;
    std::function<void(const IntakeCounts&)> report_;
    std::chrono::milliseconds reportEvery_;
    std::chrono::steady_clock::time_point lastReport_;
    IntakeCounts reported_;

    mutable std::mutex mutex_;
    std::condition_variable hasRecords_, hasRoom_;
    std::string held_;
    std::size_t heldCount_ = 0;
    std::chrono::steady_clock::time_point firstHeldAt_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> stored_{0}, lost_{0};
    std::thread writer_;
};

}  // namespace local
