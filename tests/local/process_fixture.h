#pragma once
// A real ravix-local process for end-to-end tests, and a fixture that starts one and configures the
// real ravix binary for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/core/failure.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace local::testing {

inline constexpr const char* ak = "LOCALAK1";
inline constexpr const char* sk = "local-secret-1";
inline constexpr const char* region = "cn-local-1";

using testsupport::readFile;

// A ravix-local process with its output in files; stopped with SIGTERM at the latest on destruction.
class LocalProcess {
public:
    // With `descriptorLimit`, the process may open no more than that many descriptors.
    LocalProcess(const std::filesystem::path& dir, std::vector<std::string> flags, int descriptorLimit = 0)
        : dir_(dir), process_(command(std::move(flags), descriptorLimit), dir / "local.out", dir / "local.err") {}

    // The endpoint printed on the "listening on" line, once it appears (a minute at most: records
    // loaded at the start come first); "" when the process ended first.
    std::string waitForEndpoint() {
        const std::string mark = "listening on ";
        for (int i = 0; i < 6000 && process_.running(); ++i) {
            std::string out = readFile(dir_ / "local.out");
            if (auto at = out.find(mark); at != std::string::npos && out.find('\n', at) != std::string::npos) {
                return out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    // Kills it at once with SIGKILL, as a crash would end it, and waits.
    void killNow() { process_.killNow(); }
    // Sends SIGTERM and waits; the exit status.
    int stop() { return process_.stop(); }
    std::string err() const { return readFile(dir_ / "local.err"); }
    // A figure of its memory from /proc (VmRSS: resident now, VmHWM: the most it has been), in KiB.
    long memoryKiB(const std::string& figure) const { return process_.memoryKiB(figure); }
    // The processor time it has used so far, in seconds.
    double cpuSeconds() const {
        std::istringstream stat(readFile("/proc/" + std::to_string(process_.pid()) + "/stat"));
        std::string field;
        double ticks = 0;
        // utime and stime are the 14th and 15th fields; the name before them holds no blank here.
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i >= 14) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    static std::vector<std::string> command(std::vector<std::string> flags, int descriptorLimit) {
        std::vector<std::string> argv = {RAVIX_LOCAL_BINARY};
        if (descriptorLimit > 0) {
            argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$0\" \"$@\"",
                    RAVIX_LOCAL_BINARY};
        }
        argv.insert(argv.end(), flags.begin(), flags.end());
        return argv;
    }

    std::filesystem::path dir_;
    testsupport::Background process_;
};

// The reply JSON of a ravix run: the text after "response: ".
inline Json replyOf(const testsupport::RunResult& run) {
    auto at = run.out.find("response: ");
    if (at == std::string::npos) return nullptr;
    return Json::parse(run.out.substr(at + 10), nullptr, false);
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverDir = work.path() / "server";
        clientDir = work.path() / "client";
        std::filesystem::create_directories(serverDir);
        std::filesystem::create_directories(clientDir);
    }

    // Starts ravix-local on a free port and saves the section "local" for ravix.
    void startAndConfigure(std::vector<std::string> extra = {}, int descriptorLimit = 0) {
        std::vector<std::string> flags = {"--listen", "127.0.0.1:0", "--db", dbPath().string(),
                                          "--key", std::string(ak) + ":" + sk + ":" + region};
        flags.insert(flags.end(), extra.begin(), extra.end());
        local = std::make_unique<LocalProcess>(serverDir, flags, descriptorLimit);
        endpoint = local->waitForEndpoint();
        ASSERT_FALSE(endpoint.empty()) << local->err();
        auto configured = testsupport::runRavix({"configure", std::string("--ak=") + ak, std::string("--sk=") + sk,
                                                 "--endpoint=" + endpoint, std::string("--region_id=") + region,
                                                 "--region_name=local"},
                                                clientDir);
        ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    }

    // Runs one ravix command with the saved section; its parsed reply.
    Json ravix(std::vector<std::string> args) {
        args.push_back("--config=local");
        auto run = testsupport::runRavix(args, clientDir);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        Json reply = replyOf(run);
        EXPECT_TRUE(reply.is_object()) << args[1] << ": " << run.out << run.err;
        return reply;
    }

    std::filesystem::path dbPath() const { return serverDir / "state.db"; }

    testsupport::TempDir work;
    std::filesystem::path serverDir, clientDir;
    std::unique_ptr<LocalProcess> local;
    std::string endpoint;
};

}  // namespace local::testing
