#pragma once
// Running the real ravix binary (or another program) and capturing what it prints.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/background.h"

namespace testsupport {

// What a finished program printed and how it ended.
struct RunResult {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status = -1;  // exit status; 128 + signal number when killed; -1 when it could not start
};

// Runs the built ravix with `args` in `cwd` (no shell), stdin from /dev/null, and waits for it.
RunResult runRavix(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const EnvOverrides& env = {});

// The same for any program, found by absolute path or on PATH.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const EnvOverrides& env = {});

// Runs `action` in this process with file descriptor 1 sent to a temporary file; returns the bytes.
std::string captureStdout(const std::function<void()>& action);

}  // namespace testsupport
