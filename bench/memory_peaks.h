#pragma once
// The peaks of this process's memory while work runs, sampled from /proc/self/status every few
// milliseconds: anonymous memory (the heaps, what searches and loads hold) apart from the file
// pages of the database that SQLite maps, which the kernel takes back whenever it needs them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

class MemoryPeaks {
public:
    MemoryPeaks()
        : sampler_([this] {
              while (!done_) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~MemoryPeaks() {
        done_ = true;
        sampler_.join();
    }
    MemoryPeaks(const MemoryPeaks&) = delete;
    MemoryPeaks& operator=(const MemoryPeaks&) = delete;

    // Starts the peaks again from what the process holds now.
    void restart() {
        anonKiB_ = 0;
        fileKiB_ = 0;
        sample();
    }
    double anonMiB() const { return static_cast<double>(anonKiB_) / 1024; }
    double fileMiB() const { return static_cast<double>(fileKiB_) / 1024; }

    // Kibibytes of one line of /proc/self/status ("RssAnon:", "RssFile:").
    static long statusKiB(const std::string& name) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
        }
        return 0;
    }

private:
    static void raise(std::atomic<long>& peak, long now) {
        long seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void sample() {
        raise(anonKiB_, statusKiB("RssAnon:"));
        raise(fileKiB_, statusKiB("RssFile:"));
    }

    std::atomic<long> anonKiB_{0}, fileKiB_{0};
    std::atomic<bool> done_{false};
    std::thread sampler_;  // last: it starts once the members it uses exist
};
