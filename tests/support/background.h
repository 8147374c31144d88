#pragma once
// A program running in the background (a server, a collector's daemon), its standard output and
// error in files. Header only and free of GoogleTest, for the tests and the benchmarks alike.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Extra or replaced environment variables (name → value) for a child program.
using EnvOverrides = std::map<std::string, std::string>;

// The whole text of a file; "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's environment with `overrides` applied, as "NAME=VALUE" texts.
inline std::vector<std::string> mergedEnvironment(const EnvOverrides& overrides) {
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        entries[text.substr(0, text.find('='))] = text;
    }
    for (const auto& [name, value] : overrides) entries[name] = name + "=" + value;
    std::vector<std::string> merged;
    merged.reserve(entries.size());
    for (auto& [name, text] : entries) merged.push_back(std::move(text));
    return merged;
}

// The pointers an exec call takes, ending in a null pointer; valid while `texts` is.
inline std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A program started at once with `argv` (the first an absolute path), its output in `out` and
// `err` (the same file when both paths are equal); stopped with SIGTERM at the latest when
// destroyed.
class Background {
public:
    Background(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err,
               const EnvOverrides& env = {}) {
        auto environment = mergedEnvironment(env);
        auto argPointers = pointersTo(argv);
        auto envPointers = pointersTo(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err == out) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argPointers.data(), envPointers.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // True while it runs; once it has ended, its exit status is kept.
    bool running() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) reap(status);
        return pid_ > 0;
    }
    // Kills it at once with SIGKILL, as a crash would end it, and waits.
    void killNow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reap(status);
    }
    // Sends SIGTERM and waits; the exit status (128 + the signal when a signal ended it, -1 when it
    // never started).
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            reap(status);
        }
        return exitStatus_;
    }
    pid_t pid() const { return pid_; }
    // A figure of its memory from /proc (VmRSS: resident now, VmHWM: the most it has been), in
    // KiB; -1 when it does not run.
    long memoryKiB(const std::string& figure) const {
        std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(figure + ":", 0) == 0) return std::stol(line.substr(figure.size() + 1));
        }
        return -1;
    }

private:
    void reap(int status) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

}  // namespace testsupport
