/*
 * Gives tests a temporary directory and a switched working directory, each undone by a destructor,
 * plus small helpers to read, write and list files. The constructors abort the program on failure,
 * while the destructors ignore errors.
 */
#include "support/temp_dir.h"

#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace testsupport {

namespace {

[[noreturn]] void abortWith(const char* what, const std::filesystem::path& where) {
    std::fprintf(stderr, "test support: %s %s\n", what, where.c_str());
    std::abort();
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = "/tmp/ravix-test-XXXXXX";
    // mkdtemp writes the real name over the six X's in place, so it needs a writable buffer, and
    // `pattern` holds the final path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) abortWith("cannot create", pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ignored);
}

ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
    std::error_code error;
    std::filesystem::current_path(dir, error);
    if (error) abortWith("cannot change to", dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream buffers what it is given, so a failed write may show only after the flush.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> listDirectory(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
