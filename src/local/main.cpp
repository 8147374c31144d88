// ravix-local: serves the stand-in log service until SIGINT or SIGTERM, then closes the database.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "local/api/console_assets.h"
#include "local/storage/background_work.h"
#include "local/api/front.h"
#include "local/auth/ingest_token.h"
#include "local/collect/collected.h"
#include "local/collect/plain_text.h"
#include "local/downloads/downloads.h"
#include "local/intake/syslog_listener.h"
#include "local/storage/db.h"
#include "local/core/heap_policy.h"
#include "local/core/memory_account.h"
#include "local/core/server_metrics.h"
#include "local/options.h"
#include "local/wire/server.h"
#include "local/api/service.h"
#include "local/wire/tls_files.h"
#include "local/usage.h"

namespace {

int fail(const std::string& message) {
    std::cerr << "ravix-local: " << message << "\n";
    return 2;
}

// Stores each file of records in its unit, each file in one transaction; error text on the first
// that is refused.
// A line of a plain text file made into its record, the load time for lines without a stamp.
local::Store::LineToRecord plainTextLine() {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    return [now](std::string_view line) {
        return local::plainTextRecord(line, now).dump(-1, ' ', false, local::Json::error_handler_t::replace);
    };
}

ravix::Status loadRecords(local::Database& database, const std::vector<local::RecordLoad>& loads) {
    local::Store store(database);
    for (const auto& load : loads) {
        auto stored = load.plainText ? store.loadRecordFile(load.unitCode, load.path, plainTextLine())
                                     : store.loadRecordFile(load.unitCode, load.path);
        if (!stored) return "--load " + load.unitCode + "=" + load.path + ": " + stored.error().message;
        std::cout << "loaded " << *stored << " records into " << load.unitCode << " from " << load.path << std::endl;
    }
    return {};
}

// Stores a listener's batches in its unit. While the disk is below its floor, or the store refuses
// for now, the batch waits (and its senders with it); a unit deleted meanwhile loses it.
local::RecordSink unitSink(local::Database& database, local::DiskRoom& room, local::UnitHome home) {
    return [&database, &room, home = std::move(home)](std::string_view lines, std::size_t) {
        if (!room.allowsAdding()) return local::DeliveryOutcome{local::Delivery::Retry, "the disk is below --min-free-space"};
        local::Store store(database);
        auto stored = store.ingest(local::Scope{home.tenant, home.region}, home.code, lines);
        if (stored) return local::DeliveryOutcome{};
        bool later = stored.error().kind == local::FailureKind::NoSpace || stored.error().kind == local::FailureKind::Busy;
        return local::DeliveryOutcome{later ? local::Delivery::Retry : local::Delivery::Refused, stored.error().message};
    };
}

// Binds each syslog listener to its unit, found by code or by unique name, into `listeners` and
// their units into `homes`; error text on the first that cannot start (an unknown unit creates nothing).
ravix::Status openSyslogListeners(const local::Options& options, local::Database& database, local::DiskRoom& room,
                                  std::vector<std::unique_ptr<local::SyslogListener>>& listeners,
                                  std::vector<local::UnitHome>& homes) {
    local::Store store(database);
    local::SyslogTlsFiles tls{options.listen.tlsCert, options.listen.tlsKey, options.syslogClientCa};
    for (const auto& listen : options.syslogListeners) {
        auto home = store.unitByCodeOrName(listen.unit);
        if (!home) {
            return "--syslog-" + std::string(local::transportName(listen.transport)) + " " + listen.host + ":" +
                   std::to_string(listen.port) + "=" + listen.unit + ": " + home.error().message;
        }
        auto opened = local::SyslogListener::open(listen, options.syslogLimits, tls, home->code,
                                                  unitSink(database, room, *home));
        if (!opened) return opened.error();
        listeners.push_back(*std::move(opened));
        homes.push_back(*std::move(home));
    }
    return {};
}

// Prints the ingestion token of one key, for a collector's configuration; nothing else is started.
int printIngestToken(const local::Options& options) {
    const local::AccessKey* key = options.keys.find(options.printIngestToken);
    if (!key) return fail("--print-ingest-token: no access key " + options.printIngestToken + " among the keys given");
    std::cout << local::ingestToken(*key) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = local::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) return fail(parsed.error());
    auto& options = *parsed;
    if (options.help) {
        std::cout << local::usageText;
        return 0;
    }
    if (!options.printIngestToken.empty()) return printIngestToken(options);
    local::keepFreedMemoryForReuse();

    // Block the stop signals in every thread; one thread waits for them and stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto opened = local::Database::open(options.databasePath);
    if (!opened) return fail(opened.error());
    auto& database = **opened;
    if (auto done = loadRecords(database, options.loads); !done) return fail(done.error());
    if (options.downloads.directory.empty() && options.databasePath != ":memory:") {
        options.downloads.directory = options.databasePath + ".downloads";
    }
    // Below the floor of free space nothing more is added, so that reads and deletes keep their room.
    std::vector<std::filesystem::path> downloadFolder;
    if (!options.downloads.directory.empty()) downloadFolder.push_back(options.downloads.directory);
    local::DiskRoom room(database, options.minFreeBytes, downloadFolder);
    local::MemoryBudget::searches().setLimits(options.searchMemoryLimit, options.searchMemoryTotal);
    // Work a previous run left unfinished (a unit's removal, a field's values) resumes at once.
    local::BackgroundWork background(database, {}, [&room] { return room.allowsAdding(); });
    auto started = local::Downloads::open(database, options.downloads);
    if (!started) return fail(started.error());
    auto& downloads = **started;
    if (options.tlsSelfSigned) {
        std::string base = options.databasePath == ":memory:" ? "ravix-local" : options.databasePath;
        auto made = local::selfSignedTls(base + ".tls");
        if (!made) return fail(made.error());
        const auto& files = *made;
        options.listen.tlsCert = files.serverCert.string();
        options.listen.tlsKey = files.serverKey.string();
        std::cout << "TLS CA certificate: " << files.caCert.string() << std::endl;
    }
    // The syslog listeners open once the HTTP front is bound; the status replies read them from then on.
    std::vector<std::unique_ptr<local::SyslogListener>> syslog;
    std::vector<local::UnitHome> syslogHomes;
    auto syslogStatus = [&syslog, &syslogHomes] {
        std::vector<local::IntakeStatus> statuses;
        for (std::size_t i = 0; i < syslog.size(); ++i) {
            statuses.push_back({syslogHomes[i].tenant, syslogHomes[i].region, syslog[i]->statusView()});
        }
        return statuses;
    };
    // A collector's record, and a body compressed inside its protocol, have limits of their own.
    local::CollectLimits collect;
    collect.maxRecordBytes = options.maxRecordBytes;
    collect.maxDecodedBytes = options.listen.maxBodyBytes;
    // Requests are counted under their route, never under the path as sent.
    local::PathLabels pathLabels;
    local::ServerMetrics metrics(pathLabels.names(), [&pathLabels](std::string_view path) { return pathLabels.indexOf(path); });
    options.listen.metrics = &metrics;
    local::Service service(database, options.keys, downloads, [] { return local::Authenticator::Clock::now(); },
                           local::ServiceLimits{.requestsPerKey = options.requestsPerKey, .room = &room,
                                                .intake = syslogStatus, .collect = collect, .metrics = &metrics,
                                                .metricsFromAnywhere = options.metricsFromAnywhere});
    local::ServiceFront front(service);
    auto bound = local::LocalServer::bind(options.listen, front);
    if (!bound) return fail(bound.error());
    auto& server = **bound;
    if (auto opened = openSyslogListeners(options, database, room, syslog, syslogHomes); !opened) {
        return fail(opened.error());
    }
    for (auto& listener : syslog) {
        listener->start();
        std::cout << "syslog: " << listener->description() << std::endl;
    }

    std::thread waiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    std::cout << "listening on " << server.url() << "\nconsole: " << server.url() << local::consolePath << std::endl;
    bool served = server.run();
    // When run() ended on its own the waiter still waits: wake it with a signal of our own.
    if (!served) kill(getpid(), SIGTERM);
    waiter.join();
    // What the listeners read is stored before the database closes.
    for (auto& listener : syslog) listener->stop();

    // A task in progress goes back to the queue before the database closes; it resumes at the next start.
    downloads.stop();
    background.stop();
    if (auto done = database.close(); !done) return fail("closing the database: " + done.error());
    std::cerr << "ravix-local: stopped\n";
    return served ? 0 : 1;
}
