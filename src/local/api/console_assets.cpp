#include "local/api/console_assets.h"

#include <algorithm>
#include <string>

namespace local {

bool isConsolePath(std::string_view path) {
    return path == consolePath.substr(0, consolePath.size() - 1) || path.substr(0, consolePath.size()) == consolePath;
}

Result<const EmbeddedFile*> consoleFile(std::string_view method, std::string_view path) {
    if (method != "GET" && method != "HEAD") {
        return notAllowed("MethodNotAllowed", "the console's files take GET, not " + std::string(method),
                       Json{{"allow", "GET"}});
    }
    std::string_view wanted = path;
    if (wanted.size() <= consolePath.size()) wanted = "/console/index.html";
    const auto& files = consoleFiles();
    auto found = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& file) { return file.path == wanted; });
    if (found == files.end()) return notFound("NotFound", "the console has no file " + std::string(path));
    return &*found;
}

std::string_view consoleHeaders() {
    // Records shown by the console are untrusted: no inline script or style, no plugin, no frame,
    // no form that posts away, and connections only to this server.
    return "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self';"
           " connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Cache-Control: no-cache\r\n";
}

}  // namespace local
