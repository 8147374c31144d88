/*
 * Gathers record lines from several threads into one string and hands them to a sink from a single
 * writer thread. The mutex guards the held lines, their count, the time of the first one and the
 * stop flag, and the sink runs outside it. Taking a batch wakes waiting adders; adding wakes the
 * writer. A sink that asks for a retry keeps the writer on its batch, so the held one fills and
 * adders block.
 */
#include "local/intake/record_batcher.h"

namespace local {

RecordBatcher::RecordBatcher(RecordSink sink, BatchLimits limits, std::function<void(const IntakeCounts&)> report,
                             std::chrono::milliseconds reportEvery)
    : sink_(std::move(sink)), limits_(limits), report_(std::move(report)), reportEvery_(reportEvery),
      lastReport_(std::chrono::steady_clock::now()) {
    writer_ = std::thread([this] { write(); });
}

RecordBatcher::~RecordBatcher() { stop(); }

bool RecordBatcher::add(std::string_view lines, std::size_t count) {
    std::unique_lock lock(mutex_);
    // Wait while a batch is full; a batch that is empty takes anything, so that no record is ever
    // too large to be taken.
    hasRoom_.wait(lock, [&] {
        // The record test ignores the incoming count: at the default limit, 19,999 held records
        // still take 500 more, making 20,499. The byte test does include the new lines.
        return stopping_ || heldCount_ == 0 ||
               (heldCount_ < limits_.maxRecords && held_.size() + lines.size() <= limits_.maxBytes);
    });
    if (stopping_) return false;
    if (heldCount_ == 0) firstHeldAt_ = std::chrono::steady_clock::now();
    held_.append(lines);
    heldCount_ += count;
    received += count;
    hasRecords_.notify_one();
    return true;
}

void RecordBatcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    hasRecords_.notify_all();
    hasRoom_.notify_all();
    if (writer_.joinable()) writer_.join();
}

IntakeCounts RecordBatcher::counts() const {
    return {received, stored_, lost_, kernelDropped, cutFrames, refusedFrames, refusedConnections, idleClosed};
}

void RecordBatcher::write() {
    std::string batch;
    for (;;) {
        std::size_t count = 0;
        {
            std::unique_lock lock(mutex_);
            // A batch goes when it is full, when its first record has waited long enough, or at the stop.
            hasRecords_.wait_for(lock, reportEvery_, [&] { return stopping_ || heldCount_ > 0; });
            // The deadline runs from the first record, so time it spent held during a slow
            // delivery counts and the wait may end at once.
            if (heldCount_ > 0 && !stopping_ && heldCount_ < limits_.maxRecords) {
                hasRecords_.wait_until(lock, firstHeldAt_ + limits_.maxDelay,
                                       [&] { return stopping_ || heldCount_ >= limits_.maxRecords; });
            }
            // At a stop, held records get one more round; add() refuses new ones by then, so the
            // next pass finds nothing and ends.
            if (heldCount_ == 0 && stopping_) break;
            batch.swap(held_);
            held_.clear();
            count = heldCount_;
            heldCount_ = 0;
        }
        // Woken before the delivery, so that readers fill the next batch while this one is being
        // stored.
        hasRoom_.notify_all();
        if (count > 0) deliver(batch, count);
        reportIfChanged(false);
    }
    reportIfChanged(true);
}

void RecordBatcher::deliver(std::string& lines, std::size_t count) {
    std::string_view text = lines;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    for (;;) {
        auto outcome = sink_(text, count);
        if (outcome.delivery == Delivery::Stored) {
            stored_ += count;
            return;
        }
        if (outcome.delivery == Delivery::Refused) {
            lost_ += count;
            if (report_) report_(counts());
            return;
        }
        // Not stored for now: hold on to it, which holds up the readers too, and offer it again.
        std::unique_lock lock(mutex_);
        // New records also signal this condition, but the predicate looks at the stop alone. A
        // stop grants one last offer, and whatever is not stored then counts as lost.
        if (hasRecords_.wait_for(lock, limits_.retryDelay, [&] { return stopping_; }) && stopping_) {
            lock.unlock();
            if (sink_(text, count).delivery == Delivery::Stored) {
                stored_ += count;
            } else {
                lost_ += count;
            }
            return;
        }
    }
}

void RecordBatcher::reportIfChanged(bool now) {
    auto at = std::chrono::steady_clock::now();
    if (!report_ || (!now && at - lastReport_ < reportEvery_)) return;
    auto current = counts();
    bool changed = current.received != reported_.received || current.stored != reported_.stored ||
                   current.lost != reported_.lost || current.kernelDropped != reported_.kernelDropped ||
                   current.cutFrames != reported_.cutFrames || current.refusedFrames != reported_.refusedFrames ||
                   current.refusedConnections != reported_.refusedConnections ||
                   current.idleClosed != reported_.idleClosed;
    // Moved on even when nothing changed, so the next comparison waits a full interval too.
    lastReport_ = at;
    if (!changed) return;
    reported_ = current;
    report_(current);
}

}  // namespace local
