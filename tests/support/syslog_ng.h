#pragma once
// syslog-ng for the tests, unpacked from Debian's packages into the build by
// tests/support/syslog_ng.sh (it cannot be installed beside rsyslog), and the command that runs it
// in the foreground with its state files in a folder of the test.

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The unpacked syslog-ng: its program, module folder and private libraries; `problem` says why
// there is none (its packages could not be fetched).
struct SyslogNg {
    std::filesystem::path root, program, modules, libraries;
    std::string problem;

    // The file of its configuration library that holds a destination, such as
    // "elasticsearch/elastic-http.conf", for the configuration to @include by path.
    std::filesystem::path scl(const std::string& file) const { return root / "usr/share/syslog-ng/include/scl" / file; }

    // syslog-ng in the foreground on `config`, keeping its persist file, pid file and control
    // socket in `dir`.
    std::vector<std::string> command(const std::filesystem::path& config, const std::filesystem::path& dir) const {
        return {program.string(),
                "-F",
                "-f",
                config.string(),
                "--module-path=" + modules.string(),
                "--persist-file=" + (dir / "persist").string(),
                "--pidfile=" + (dir / "pid").string(),
                "--control=" + (dir / "ctl").string()};
    }
    // The environment it runs in: its libraries are not installed.
    EnvOverrides environment() const { return {{"LD_LIBRARY_PATH", libraries.string()}}; }
};

// Unpacks syslog-ng into `buildDir`/syslog-ng, once for every test.
inline SyslogNg unpackSyslogNg(const std::filesystem::path& sourceDir, const std::filesystem::path& buildDir) {
    SyslogNg found;
    found.root = buildDir / "syslog-ng";
    auto unpacked = runProgram((sourceDir / "tests/support/syslog_ng.sh").string(), {found.root.string()}, buildDir);
    if (unpacked.status != 0) {
        found.problem = "syslog-ng cannot be found: its packages could not be fetched: " + unpacked.err;
        return found;
    }
    found.program = found.root / "usr/sbin/syslog-ng";
    found.libraries = found.root / "usr/lib/syslog-ng";
    // The modules are in the one version folder beside the libraries.
    for (const auto& entry : std::filesystem::directory_iterator(found.libraries)) {
        if (entry.is_directory()) found.modules = entry.path();
    }
    if (found.modules.empty()) found.problem = "syslog-ng was unpacked without its module folder";
    return found;
}

}  // namespace testsupport
