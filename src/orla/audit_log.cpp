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

#include "orla/utils.h"
#include "utf8/utf8.h"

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

constexpr std::string_view maskedSecret = "******";
constexpr std::string_view secretFlagWord = "--sk=";

void appendCode(std::string& out, const char* format, unsigned code) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, code);
    out += buffer;
}

// Line breaks and other control characters as visible escapes, so that a value can never end
// an entry early or start a line that looks like an entry of its own. Everything else, the
// backslash included, stays as typed.
std::string visibleControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Char c = utf8::decode(text, pos);
        const std::size_t length = std::max<std::size_t>(c.length, 1);
        if (c.code == '\n') out += "\\n";
        else if (c.code == '\r') out += "\\r";
        else if (c.code == '\t') out += "\\t";
        else if (c.length == 1 && (c.code < 0x20 || c.code == 0x7F)) appendCode(out, "\\x%02x", c.code);
        else if ((c.code >= 0x80 && c.code <= 0x9F) || c.code == 0x2028 || c.code == 0x2029)
            appendCode(out, "\\u%04x", c.code);
        else out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

// Replaces every occurrence of `secret`, and the word after every "--sk=", by the mask: the
// secret key must not reach the log through another flag's value either.
std::string withoutSecret(std::string text, std::string_view secret) {
    if (!secret.empty()) {
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), maskedSecret);
            at += maskedSecret.size();
        }
    }
    for (std::size_t at = text.find(secretFlagWord); at != std::string::npos;
         at = text.find(secretFlagWord, at)) {
        at += secretFlagWord.size();
        const std::size_t end = std::min(text.find_first_of(" \t\n\r", at), text.size());
        text.replace(at, end - at, maskedSecret);
        at += maskedSecret.size();
    }
    return text;
}

std::string flagValueText(const GivenFlag& flag, std::string_view secret) {
    if (flag.name == "sk") return std::string(maskedSecret);  // the secret key never enters the log
    return flag.isText ? visibleControls(withoutSecret(flag.value, secret)) : flag.value;
}

// The rotated name for a stamp; a second rotation within the same second gets "_01", "_02"...,
// which sort after the plain stamp, so byte order stays oldest first.
std::string rotatedName(std::string_view stamp, int collision) {
    std::string name = std::string(rotatedPrefix) + std::string(stamp);
    if (collision > 0) appendCode(name, "_%02u", static_cast<unsigned>(collision));
    return name + std::string(rotatedSuffix);
}

// Renames without ever replacing an existing file; errno or 0.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

constexpr int maxCollisions = 99;

}  // namespace

ravix::Status WriteCommandToLog(std::string_view command) {
    if (shouldRotateLog(logFileName)) {
        if (auto rotated = rotateLog(logFileName); !rotated) return "日志轮转失败: " + rotated.error();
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
    return {};
}

std::string BuildLogCommand(std::string_view commandName, const std::vector<GivenFlag>& given,
                            std::string_view secret) {
    std::string entry = "morlen log " + std::string(commandName) + " ";
    bool first = true;
    for (const GivenFlag& flag : given) {
        if (!first) entry += ' ';
        first = false;
        entry += "--" + flag.name + "=" + flagValueText(flag, secret);
    }
    appendToAuditLog(entry);
    return entry;
}

void appendToAuditLog(std::string_view text) {
    static bool warned = false;  // one line per run, however many entries are lost
    auto written = WriteCommandToLog(text);
    if (written || warned) return;
    warned = true;
    std::cout.flush();
    std::cerr << "Warning: the audit log " << logFileName << " was not written: " << written.error() << '\n';
}

bool shouldRotateLog(const std::string& filePath) {
    struct stat info {};
    return ::stat(filePath.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > maxLogSize;
}

ravix::Status rotateLog(const std::string& filePath) {
    char stamp[32];
    const std::tm now = localNow();
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
    const std::string_view stampText(stamp, length);
    // rename keeps the file's mode; a rotated log of the same second is never replaced.
    std::string rotated = rotatedName(stampText, 0);
    int error = renameNoReplace(filePath, rotated);
    for (int collision = 1; error == EEXIST && collision <= maxCollisions; ++collision) {
        rotated = rotatedName(stampText, collision);
        error = renameNoReplace(filePath, rotated);
    }
    if (error != 0) {
        return "重命名日志文件失败: " + pathError("rename", filePath + " " + rotated, error);
    }
    if (auto cleaned = cleanupRotatedLogs(); !cleaned) return "清理旧日志文件失败: " + cleaned.error();
    return {};
}

ravix::Status cleanupRotatedLogs() {
    std::vector<std::string> names = rotatedLogNames();
    if (names.size() <= static_cast<std::size_t>(maxRotatedLogs)) return {};
    // Byte order puts the time stamps oldest first.
    std::sort(names.begin(), names.end());
    const std::size_t excess = names.size() - static_cast<std::size_t>(maxRotatedLogs);
    for (std::size_t i = 0; i < excess; ++i) {
        if (std::remove(names[i].c_str()) != 0) {
            return "删除旧日志文件失败: " + pathError("remove", names[i], errno);
        }
        std::cout << "删除旧日志文件: " << names[i] << '\n';
    }
    return {};
}

}  // namespace orla
