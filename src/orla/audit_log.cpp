// The request audit log: "request.log" in the working directory, rotated by size.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include "cli/command.h"
#include "orla/utils.h"

namespace orla {

namespace {

constexpr const char* logFileName = "request.log";
constexpr std::string_view rotatedPrefix = "request_";
constexpr std::string_view rotatedSuffix = ".log";

// A system error as "<op> <path>: <reason>", the reason starting in lower case.
std::string pathError(std::string_view op, std::string_view path, int code) {
    std::string reason = std::strerror(code);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return std::string(op) + " " + std::string(path) + ": " + reason;
}

std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// RFC 3339 at whole seconds: Z for a zero offset, else +hh:mm or -hh:mm.
std::string rfc3339(const std::tm& local) {
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    if (offsetMinutes == 0) return std::string(text, length) + "Z";
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return text;
}

// Writes the iovecs whole: one call normally; continues after a short write. errno or 0.
int writeAll(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        while (count > 0 && static_cast<std::size_t>(written) >= parts->iov_len) {
            written -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + written;
            parts->iov_len -= static_cast<std::size_t>(written);
        }
    }
    return 0;
}

bool isRotatedLogName(std::string_view name) {
    return name.size() >= rotatedPrefix.size() + rotatedSuffix.size() &&
           name.starts_with(rotatedPrefix) && name.ends_with(rotatedSuffix);
}

// Names in the working directory that count as rotated logs; none when it cannot be read.
std::vector<std::string> rotatedLogNames() {
    std::vector<std::string> names;
    DIR* directory = ::opendir(".");
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        if (isRotatedLogName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    return names;
}

std::string flagValueText(const cli::Command& cmd, const cli::Flag& flag) {
    if (flag.name == "sk") return "******";  // the secret key never enters the log
    switch (flag.type) {
    case cli::FlagType::Bool:
        return cmd.getBool(flag.name).value_or(false) ? "true" : "false";
    case cli::FlagType::Int64:
        return std::to_string(flag.integer);
    case cli::FlagType::Text:
        return flag.text;
    }
    return flag.valueText();
}

}  // namespace

std::optional<std::string> WriteCommandToLog(std::string_view command) {
    if (shouldRotateLog(logFileName)) {
        if (auto error = rotateLog(logFileName)) return "日志轮转失败: " + *error;
    }
    const int fd = ::open(logFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return "无法打开日志文件: " + pathError("open", logFileName, errno);
    const std::string prefix = rfc3339(localNow()) + " - ";
    // The text goes out from where it lies: a reply can be hundreds of megabytes.
    iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                      {const_cast<char*>(command.data()), command.size()},
                      {const_cast<char*>("\n"), 1}};
    const int error = writeAll(fd, parts, 3);
    ::close(fd);
    if (error != 0) return "写入日志文件失败: " + pathError("write", logFileName, error);
    return std::nullopt;
}

std::string BuildLogCommand(const cli::Command& cmd) {
    std::string entry = "morlen log " + cmd.name() + " ";
    bool first = true;
    cmd.visitChanged([&](const cli::Flag& flag) {
        if (!first) entry += ' ';
        first = false;
        entry += "--" + flag.name + "=" + flagValueText(cmd, flag);
    });
    (void)WriteCommandToLog(entry);  // logging is best effort: the command goes on regardless
    return entry;
}

bool shouldRotateLog(const std::string& filePath) {
    struct stat info {};
    return ::stat(filePath.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > maxLogSize;
}

std::optional<std::string> rotateLog(const std::string& filePath) {
    char stamp[32];
    const std::tm now = localNow();
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
    const std::string rotated =
        std::string(rotatedPrefix) + std::string(stamp, length) + std::string(rotatedSuffix);
    // rename keeps the file's mode and replaces a file already called so.
    if (::rename(filePath.c_str(), rotated.c_str()) != 0) {
        return "重命名日志文件失败: " + pathError("rename", filePath + " " + rotated, errno);
    }
    if (auto error = cleanupRotatedLogs()) return "清理旧日志文件失败: " + *error;
    return std::nullopt;
}

std::optional<std::string> cleanupRotatedLogs() {
    std::vector<std::string> names = rotatedLogNames();
    if (names.size() <= static_cast<std::size_t>(maxRotatedLogs)) return std::nullopt;
    // Byte order puts the time stamps oldest first.
    std::sort(names.begin(), names.end());
    const std::size_t excess = names.size() - static_cast<std::size_t>(maxRotatedLogs);
    for (std::size_t i = 0; i < excess; ++i) {
        if (std::remove(names[i].c_str()) != 0) {
            return "删除旧日志文件失败: " + pathError("remove", names[i], errno);
        }
        std::cout << "删除旧日志文件: " << names[i] << '\n';
    }
    return std::nullopt;
}

}  // namespace orla
