#pragma once
// The browser console: its HTML, CSS and JavaScript (and the chart library it draws with) are
// embedded in the binary at build time and served from memory under /console/, so that it works
// with no file beside the binary and no reach to the network.

#include <string_view>
#include <vector>

#include "local/core/failure.h"

namespace local {

// One embedded file: the path it is served at, its content type and its bytes.
struct EmbeddedFile {
    std::string_view path;
    std::string_view contentType;
    std::string_view bytes;
};

// Every file of the console (written at build time by cmake/EmbedFiles.cmake).
const std::vector<EmbeddedFile>& consoleFiles();

// Where the console lives.
inline constexpr std::string_view consolePath = "/console/";

// True for "/console" and every path under "/console/", which consoleFile answers instead of the
// operations.
bool isConsolePath(std::string_view path);

// The file a GET or HEAD of a console path names ("/console" and "/console/" name the page);
// 404 NotFound for a path it does not hold, 405 for another method.
Result<const EmbeddedFile*> consoleFile(std::string_view method, std::string_view path);

// The headers every console file is served with: a Content-Security-Policy that lets the page run
// only the console's own scripts and styles and talk only to this server, no sniffing of content
// types, no referrer, no caching of stale files; each line ends in CRLF.
std::string_view consoleHeaders();

}  // namespace local
