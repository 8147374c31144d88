#include "settings/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace settings {

namespace {

constexpr mode_t ownerOnly = 0600;

std::string systemError(int code) { return std::strerror(code); }

// Closes a file descriptor when it goes out of scope, unless closed explicitly first.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now; returns errno of a failed close (a delayed write error shows up here), else 0.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Reads everything from `fd` into `out`; returns errno on failure, else 0.
int readAll(int fd, std::string& out) {
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Writes all of `data` to `fd`; returns errno on failure, else 0.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// The directory part of `path` with its trailing slash; empty for a bare file name.
std::string directoryPrefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Loads an existing file into `result`; an unreadable or broken file becomes its `problem`.
void loadExisting(const std::string& path, Descriptor& file, ConfigFile& result) {
    std::string text;
    if (const int error = readAll(file.get(), text); error != 0) {
        result.problem = "cannot read " + path + ": " + systemError(error);
    } else if (auto parseError = result.store.loadText(text)) {
        result.problem = path + " is not valid YAML: " + *parseError;
    }
}

// Makes the rename durable too; a failure here leaves the new content in place, so it is ignored.
void syncDirectory(const std::string& prefix) {
    const int fd = ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes `text` to the open temporary file, flushes it to disk and closes it; errno or 0.
int fillTemporary(Descriptor& file, std::string_view text) {
    // mkstemp's mode is narrowed by the umask; make it exactly owner read and write.
    if (::fchmod(file.get(), ownerOnly) != 0) return errno;
    if (const int error = writeAll(file.get(), text); error != 0) return error;
    if (::fsync(file.get()) != 0) return errno;
    return file.close();
}

// The directory of `path`, opened for its lock.
std::string directoryOf(const std::string& path) {
    const std::string prefix = directoryPrefix(path);
    return prefix.empty() ? "." : prefix;
}

// Takes an exclusive lock on the directory of `path`, waiting up to `patience`; the lock lasts
// as long as `directory` stays open. Returns the failure's text.
std::optional<std::string> lockDirectory(const std::string& path, Descriptor& directory,
                                         std::chrono::milliseconds patience) {
    const std::string name = directoryOf(path);
    if (directory.get() < 0) return "cannot open the directory " + name + " to lock it: " + systemError(errno);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return "cannot lock the directory " + name + ": " + systemError(errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto waited = patience.count();
            return "another run kept the directory " + name + " locked for more than " +
                   (waited % 1000 == 0 ? std::to_string(waited / 1000) + " s" : std::to_string(waited) + " ms") +
                   "; " + path + " was left as it was";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The settings in the file as it is now; a missing file gives none.
std::optional<std::string> readCurrent(const std::string& path, Store& store) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return "cannot read " + path + ": " + systemError(errno);
    }
    ConfigFile current;
    loadExisting(path, file, current);
    if (current.problem) return current.problem;
    store = std::move(current.store);
    return std::nullopt;
}

// Replaces the file at `path` with `text`: a temporary file (0600) in the same directory is
// written, flushed to disk and renamed over it. Returns the failure's text.
std::optional<std::string> replaceWithText(const std::string& path, const std::string& text) {
    const std::string prefix = directoryPrefix(path);
    std::string temporary = prefix + "." + path.substr(prefix.size()) + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) return systemError(errno);
    int error = fillTemporary(file, text);
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return systemError(error);
    }
    syncDirectory(prefix);
    return std::nullopt;
}

}  // namespace

ConfigFile openConfigFile(const std::string& path) {
    ConfigFile result;
    int createError = 0;
    // Two rounds: the file may appear between the failed open and the exclusive create.
    for (int round = 0; round < 2; ++round) {
        Descriptor existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (existing.get() >= 0) {
            loadExisting(path, existing, result);
            return result;
        }
        if (errno != ENOENT) {
            result.problem = "cannot read " + path + ": " + systemError(errno);
            return result;
        }
        Descriptor created(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, ownerOnly));
        if (created.get() >= 0) {
            // The umask may have taken more than it should: owner read and write, exactly.
            (void)::fchmod(created.get(), ownerOnly);
            result.created = true;
            return result;
        }
        createError = errno;
        if (createError != EEXIST) break;
    }
    result.error = systemError(createError);
    return result;
}

std::optional<std::string> saveConfigFile(const std::string& path, const Store& store) {
    return replaceWithText(path, store.toYaml());
}

std::optional<std::string> updateConfigFile(const std::string& path, const std::function<void(Store&)>& change,
                                            std::chrono::milliseconds patience) {
    Descriptor directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (auto error = lockDirectory(path, directory, patience)) return error;
    Store store;
    if (auto error = readCurrent(path, store)) return error;
    change(store);
    const std::string text = store.toYaml();
    if (auto unwritable = store.unwritableEntry(text)) return *unwritable + " in " + path;
    return replaceWithText(path, text);
}

}  // namespace settings
