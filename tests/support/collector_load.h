#pragma once
// Collectors that push records to a ravix-local as fast as it takes them, for the tests and the
// benchmark that load it: bulk requests over HTTP, each acknowledged (2xx) or not as a whole, and
// syslog over TCP. Every record names its collector, batch and place, so that what is stored can be
// checked against what was acknowledged or sent. Header only and free of GoogleTest, so that a
// benchmark can use it too.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace testsupport {

// The message member a collector's record carries: "flood NAME BATCH PLACE".
inline std::string floodMessage(const std::string& name, std::uint64_t batch, std::size_t place) {
    return "flood " + name + " " + std::to_string(batch) + " " + std::to_string(place);
}

// One collector on a thread of its own, pushing until stop().
class Collector {
public:
    explicit Collector(std::string name) : name_(std::move(name)) {}
    virtual ~Collector() { stop(); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            run();
            finished_ = true;
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& name() const { return name_; }
    // True once it has sent all it was to send (or stopped).
    bool finished() const { return finished_; }

protected:
    virtual void run() = 0;
    bool running() const { return running_; }

private:
    std::string name_;
    std::atomic<bool> running_{false}, finished_{false};
    std::thread thread_;
};

// Bulk NDJSON requests of `recordsPerBatch` records to /{unit}/_bulk with an ingestion token, one
// after another, `batches` of them (0: until stopped); a 429 or 503 is sent again after a short
// pause, as the collectors do.
class BulkCollector : public Collector {
public:
    BulkCollector(std::string name, int port, std::string token, std::string unit, std::size_t recordsPerBatch,
                  std::uint64_t batches = 0)
        : Collector(std::move(name)), port_(port), token_(std::move(token)), unit_(std::move(unit)),
          recordsPerBatch_(recordsPerBatch), batches_(batches) {}
    ~BulkCollector() override { stop(); }

    // The batches answered 2xx with no item refused, and the statuses of every answer (0: no reply).
    std::vector<std::uint64_t> acknowledged() const {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }
    std::map<int, std::uint64_t> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::size_t recordsPerBatch() const { return recordsPerBatch_; }

protected:
    void run() override {
        httplib::Client http("127.0.0.1", port_);
        http.set_read_timeout(60);
        const httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
        const std::string path = "/" + unit_ + "/_bulk";
        for (std::uint64_t batch = 0; running() && (batches_ == 0 || batch < batches_);) {
            auto reply = http.Post(path, headers, body(batch), "application/x-ndjson");
            int status = reply ? reply->status : 0;
            bool whole = status / 100 == 2 && reply->body.find("\"errors\":false") != std::string::npos;
            {
                std::lock_guard lock(mutex_);
                ++statuses_[status];
                if (whole) acknowledged_.push_back(batch);
            }
            if (status / 100 == 2) {
                ++batch;  // a batch with refused items is not sent again: it would store the rest twice
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(status == 0 ? 20 : 100));
            }
        }
    }

private:
    std::string body(std::uint64_t batch) const {
        std::string text;
        const std::string stamp = nowText();
        for (std::size_t place = 0; place < recordsPerBatch_; ++place) {
            text += "{\"index\":{}}\n{\"@timestamp\":\"" + stamp + "\",\"collector\":\"" + name() +
                    "\",\"batch\":" + std::to_string(batch) + ",\"place\":" + std::to_string(place) +
                    ",\"level\":\"info\",\"message\":\"" + floodMessage(name(), batch, place) + "\"}\n";
        }
        return text;
    }
    static std::string nowText() {
        std::time_t now = std::time(nullptr);
        std::tm fields{};
        gmtime_r(&now, &fields);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
        return text;
    }

    int port_;
    std::string token_, unit_;
    std::size_t recordsPerBatch_;
    std::uint64_t batches_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> acknowledged_;
    std::map<int, std::uint64_t> statuses_;
};

// RFC 5424 messages over one octet-counted TCP connection, written in pieces of 100 messages,
// `messages` of them (0: until stopped); a message counts as sent once the kernel took its last
// byte. Its batch in the message is always 0, its place the message's number.
class SyslogCollector : public Collector {
public:
    SyslogCollector(std::string name, int port, std::uint64_t messages = 0)
        : Collector(std::move(name)), port_(port), messages_(messages) {}
    ~SyslogCollector() override { stop(); }

    std::uint64_t sent() const { return sent_; }
    // False when the listener closed the connection or could not be reached.
    bool connected() const { return connected_; }

protected:
    void run() override {
        int fd = connectLoopback(port_, SOCK_STREAM);
        connected_ = fd >= 0;
        constexpr std::uint64_t perWrite = 100;
        for (std::uint64_t place = 0; connected_ && running() && (messages_ == 0 || place < messages_);) {
            std::string frames;
            std::uint64_t written = 0;
            for (; written < perWrite && (messages_ == 0 || place < messages_); ++written, ++place) {
                frames += octetCounted("<134>1 - web-1 flood - - - " + floodMessage(name(), 0, place));
            }
            connected_ = sendAll(fd, frames);
            if (connected_) sent_ += written;
        }
        if (fd >= 0) ::close(fd);
    }

private:
    int port_;
    std::uint64_t messages_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> connected_{false};
};

// Calls `request` (which answers an HTTP status) over and over, `pause` apart, keeping each answer's
// status and how long it took: the probe of what a user sees while the collectors push.
class Prober : public Collector {
public:
    using Request = std::function<int()>;
    Prober(std::string name, Request request, std::chrono::milliseconds pause)
        : Collector(std::move(name)), request_(std::move(request)), pause_(pause) {}
    ~Prober() override { stop(); }

    struct Answer {
        int status;
        std::chrono::microseconds took;
    };
    std::vector<Answer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

protected:
    void run() override {
        while (running()) {
            auto started = std::chrono::steady_clock::now();
            int status = request_();
            auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            {
                std::lock_guard lock(mutex_);
                answers_.push_back({status, took});
            }
            std::this_thread::sleep_for(pause_);
        }
    }

private:
    Request request_;
    std::chrono::milliseconds pause_;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
};

}  // namespace testsupport
