#pragma once
// Temporary directories and working-directory switches for tests that touch files.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class TempDir {
public:
    // Creates the directory; a test cannot go on without it, so failure aborts the test program.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path of the directory.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes `dir` the process's working directory until the object goes away, then restores the old
// one.
class ScopedWorkingDir {
public:
    // Switches to `dir`; failure aborts the test program.
    explicit ScopedWorkingDir(const std::filesystem::path& dir);
    ~ScopedWorkingDir();
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    std::filesystem::path previous_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Writes `content` to `file`, replacing it; false when it cannot be written.
bool writeFile(const std::filesystem::path& file, const std::string& content);
// Names of the entries of a directory (no path), sorted by byte order; empty when unreadable.
std::vector<std::string> listDirectory(const std::filesystem::path& dir);

}  // namespace testsupport
