#include "local/server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace local {

namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";

// The reply for a status that cpp-httplib chose itself, before any operation ran.
Reply transportRefusal(int status) {
    switch (status) {
        case 413: return failure(413, "PayloadTooLarge", "the request body is larger than this server accepts");
        case 414: return failure(414, "UriTooLong", "the request target is too long");
        case 404: return notFound("NotFound", "no operation has this path");
        case 405: return failure(405, "MethodNotAllowed", "this method is not served");
        case 400: return failure(400, "BadRequest", "the request is not well-formed HTTP, uses an unknown method, or is a POST without Content-Length");
        default: return failure(status, "Refused", "the request was refused");
    }
}

std::string replyRequestId(const httplib::Request& request) {
    std::string id = request.get_header_value("Varno-Qel-Request-Id");
    return id.empty() ? newCode("local") : id;
}

void writeReply(httplib::Response& response, const Reply& reply, const std::string& requestId) {
    response.status = reply.status;
    if (reply.status == 405 && reply.data.is_object() && reply.data.contains("allow")) {
        response.set_header("Allow", reply.data["allow"].get<std::string>());
    }
    response.set_content(renderEnvelope(reply, requestId), jsonType);
}

// Streams a task file in pieces; the open file stays readable even if the task is deleted meanwhile.
void writeFile(httplib::Response& response, DownloadFile file) {
    response.status = 200;
    response.set_header("Content-Disposition", "attachment; filename=\"" + file.fileName + "\"");
    auto shared = file.file;
    response.set_content_provider(
        static_cast<std::size_t>(file.size), file.contentType,
        [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            std::size_t wanted = std::min(length, sizeof buffer);
            std::size_t read = 0;
            if (::fseeko(shared.get(), static_cast<off_t>(offset), SEEK_SET) == 0) {
                read = std::fread(buffer, 1, wanted, shared.get());
            }
            return read > 0 && sink.write(buffer, read);
        });
}

void installHandlers(httplib::Server& server, Service& service, const ListenOptions& options) {
    const std::string scheme = options.tlsCert.empty() ? "http://" : "https://";
    auto dispatch = [&service, scheme](const httplib::Request& request, httplib::Response& response) {
        std::string requestId = request.get_header_value("Varno-Qel-Request-Id");
        std::string date = request.get_header_value("Qel-Date");
        std::string authorization = request.get_header_value("Qel-Authorization");
        std::string region = request.get_header_value("Regionid");
        // Links point back the way the client came; without a Host header, to the address it reached.
        std::string host = request.get_header_value("Host");
        if (host.empty()) host = request.local_addr + ":" + std::to_string(request.local_port);
        std::string origin = scheme + host;
        Incoming incoming{request.method, request.path, request.target, request.body, requestId,
                          date, authorization, region, origin};
        std::string replyId = requestId.empty() ? newCode("local") : requestId;
        if (Service::isDownloadLink(request.path)) {
            auto file = service.fetchDownload(incoming);
            if (file) return writeFile(response, std::move(*file));
            return writeReply(response, file.refusal(), replyId);
        }
        writeReply(response, service.handle(incoming), replyId);
    };
    // Every method reaches the service, which tells an unknown path (404) from a wrong method (405).
    const std::string anyPath = ".*";
    server.Get(anyPath, dispatch);
    server.Post(anyPath, dispatch);
    server.Put(anyPath, dispatch);
    server.Patch(anyPath, dispatch);
    server.Delete(anyPath, dispatch);
    server.Options(anyPath, dispatch);

    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            writeReply(response, transportRefusal(response.status), replyRequestId(request));
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
            std::string what = "unexpected failure";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            writeReply(response, failure(500, "InternalError", what), replyRequestId(request));
        });
    server.set_payload_max_length(options.maxBodyBytes);
    if (options.accessLog) {
        server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::string line = request.method + " " + request.path + " " + std::to_string(response.status) + "\n";
            std::fputs(line.c_str(), stderr);
        });
    }
}

}  // namespace

std::variant<std::unique_ptr<LocalServer>, std::string> LocalServer::bind(const ListenOptions& options,
                                                                          Service& service) {
    bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
    if (tls && (options.tlsCert.empty() || options.tlsKey.empty())) {
        return std::string("HTTPS needs both --tls-cert and --tls-key");
    }
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        server = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
        if (!server->is_valid()) {
            return "cannot use the TLS certificate " + options.tlsCert + " with the key " + options.tlsKey;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }
    installHandlers(*server, service, options);
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(options.host);
        if (port < 0) return "cannot listen on " + options.host + " (any port)";
    } else if (!server->bind_to_port(options.host, port)) {
        return "cannot listen on " + options.host + ":" + std::to_string(port) + " (in use, or not an address here)";
    }
    return std::unique_ptr<LocalServer>(new LocalServer(std::move(server), options, port));
}

LocalServer::LocalServer(std::unique_ptr<httplib::Server> server, ListenOptions options, int port)
    : server_(std::move(server)), options_(std::move(options)), port_(port) {}

LocalServer::~LocalServer() = default;

std::string LocalServer::url() const {
    bool tls = !options_.tlsCert.empty();
    bool ipv6 = options_.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + options_.host + "]" : options_.host;
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

bool LocalServer::run() {
    runEntered_ = true;
    bool served = stopRequested_ ? true : server_->listen_after_bind();
    runFinished_ = true;
    return served;
}

void LocalServer::stop() {
    stopRequested_ = true;
    if (!runEntered_) return;  // run() will see the request and return at once
    while (!server_->is_running() && !runFinished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
}

}  // namespace local
