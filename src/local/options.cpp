/*
 * Turns the argument list into one Options value, or into the text of the first thing found wrong.
 * parseOptions walks the arguments in order, takes the switches without a value itself and hands
 * the other flags, with their values, to applyFlag, which passes the names it does not know to
 * applySyslogFlag. Both write straight into the Options being built, while Given carries what
 * later steps must know about earlier flags. Rules that span several flags are checked after the
 * loop, so the order of those flags does not matter; --load-format is different, as it acts on the
 * --load flags that follow it.
 */
#include "local/options.h"

#include <algorithm>
#include <charconv>

namespace local {

namespace {

// The whole text must be the number: from_chars stops at the first character it cannot use, so the
// end pointer is compared too, and "12x", " 12" and "+12" are refused while "-12" reads. A value
// beyond long long is refused through the error code. Callers check the sign and range themselves.
std::optional<long long> parseNumber(std::string_view text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A size in bytes: a number, alone or followed by KiB, MiB or GiB.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    // Suffixes are matched with their case, so "256mib" keeps its letters and then fails as a
    // number.
    const std::pair<std::string_view, std::uint64_t> units[] = {{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
    std::uint64_t scale = 1;
    for (const auto& [suffix, size] : units) {
        // The strict comparison leaves a bare "KiB" uncut, and parseNumber then refuses it.
        if (text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
            text.remove_suffix(suffix.size());
            scale = size;
            break;
        }
    }
    auto number = parseNumber(text);
    // The sign is checked before the cast, which would turn a negative number into a huge one.
    // Dividing the ceiling of 2^50 by the scale, instead of multiplying the number, keeps the
    // check itself from overflowing: for GiB the quotient is 2^20, so 1048576GiB passes as exactly
    // 2^50 and 1048577GiB is refused.
    if (!number || *number < 0 || static_cast<std::uint64_t>(*number) > (1ull << 50) / scale) return std::nullopt;
    return static_cast<std::uint64_t>(*number) * scale;
}
// "--syslog-udp ADDR:PORT=UNIT" and its TCP and TLS kin. Only TLS may listen beyond this host: a
// plain listener elsewhere would let anyone on the network write records unseen.
ravix::Status addSyslogListener(Options& options, const std::string& name, const std::string& value,
                                SyslogTransport transport) {
    // The first equals sign ends the address, so a unit's name may itself contain one.
    auto equals = value.find('=');
    std::string usage = name + " needs ADDR:PORT=UNIT, such as 127.0.0.1:5514=unit-0123456789ab, got \"" + value + "\"";
    if (equals == std::string::npos || equals + 1 == value.size()) return usage;
    auto address = parseListenAddress(value.substr(0, equals));
    // parseListenAddress words its errors for --listen, so its text is dropped for one that names
    // this flag. An empty address ends up here too, as it has no colon.
    if (!address) return usage;
    SyslogListen listen{transport, address->first, address->second, value.substr(equals + 1)};
    if (transport != SyslogTransport::Tls && !isLoopbackHost(listen.host)) {
        return name + " " + value.substr(0, equals) +
               ": a syslog listener on an address other than loopback must use TLS (--syslog-tls), so that "
               "no one on the network reads or writes records in plain text";
    }
    // Listeners add up: repeating a flag opens another listener and does not replace the one
    // before. Whether the unit exists is not known yet; that takes the database, which main opens
    // later.
    options.syslogListeners.push_back(std::move(listen));
    return {};
}

// A whole number from `low` to `high` for `name`; error text naming the flag and its range.
ravix::Expected<long long> boundedNumber(const std::string& name, const std::string& value, long long low,
                                         long long high) {
    // Both ends of the range are allowed. Text that is no number at all gets the same message as
    // one out of range.
    auto number = parseNumber(value);
    if (!number || *number < low || *number > high) {
        return name + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) + ", got \"" +
               value + "\"";
    }
    return *number;
}

// The syslog flags; false in `known` when `name` is none of them.
ravix::Status applySyslogFlag(Options& options, const std::string& name, const std::string& value, bool& known) {
    // Set before the comparisons so that the early returns below, refusals included, count as
    // recognized; only falling through them all resets it. The caller needs this to tell a bad
    // value from an unknown flag, since both "applied" and "not mine" return an empty status.
    known = true;
    if (name == "--syslog-udp") return addSyslogListener(options, name, value, SyslogTransport::Udp);
    if (name == "--syslog-tcp") return addSyslogListener(options, name, value, SyslogTransport::Tcp);
    if (name == "--syslog-tls") return addSyslogListener(options, name, value, SyslogTransport::Tls);
    if (name == "--syslog-client-ca") {
        if (value.empty()) return std::string("--syslog-client-ca needs a PEM file of CA certificates");
        options.syslogClientCa = value;
        return {};
    }
    if (name == "--syslog-max-message") {
        auto bytes = boundedNumber(name, value, 480, 1024 * 1024);  // 480: the least RFC 5424 lets a receiver take
        if (!bytes) return bytes.error();
        options.syslogLimits.maxMessageBytes = static_cast<std::size_t>(*bytes);
        return {};
    }
    if (name == "--syslog-max-connections") {
        auto count = boundedNumber(name, value, 1, 100000);
        if (!count) return count.error();
        options.syslogLimits.maxConnections = static_cast<std::size_t>(*count);
        return {};
    }
    if (name == "--syslog-idle-timeout") {
        // The upper end is one day. Zero is refused, so this flag cannot turn the timeout off.
        auto seconds = boundedNumber(name, value, 1, 86400);
        if (!seconds) return seconds.error();
        options.syslogLimits.idleTimeout = std::chrono::seconds(*seconds);
        return {};
    }
    known = false;
    return {};
}

// Flags whose default depends on others, noted as they come.
struct Given {
    // Tells a lifetime that was asked for from the default, which the value in the options cannot
    // show when the two are equal. settleFileLifetime refuses the first when it is too short but
    // raises the second.
    bool fileLifetime = false;
    bool loadsText = false;  // the format the --load flags after --load-format read
};

// Longest a finished download file may be kept: a year.
constexpr long long maxFileLifetimeSeconds = 365LL * 24 * 3600;

// Applies one flag with its value; error text when it is refused.
ravix::Status applyFlag(Options& options, const std::string& name, const std::string& value, Given& given) {
    // Most flags overwrite, so the last of several wins; --key, --key-file, --load and the syslog
    // listeners add to what is there. A refusal may leave the options partly filled, which does no
    // harm because parseOptions then returns only the error.
    if (name == "--listen") {
        auto parsed = parseListenAddress(value);
        if (!parsed) return parsed.error();
        std::tie(options.listen.host, options.listen.port) = *parsed;
    } else if (name == "--db") {
        if (value.empty()) return std::string("--db needs a path or :memory:");
        options.databasePath = value;
    } else if (name == "--key") {
        auto parsed = parseKeyEntry(value);
        if (!parsed) return "--key: " + parsed.error();
        // Adding can fail although the entry parsed, so both steps report under the flag's name.
        if (auto added = options.keys.add(*std::move(parsed)); !added) return "--key: " + added.error();
    } else if (name == "--key-file") {
        if (auto done = loadKeyFile(value, options.keys); !done) return done.error();
    } else if (name == "--tls-cert") {
        options.listen.tlsCert = value;
    } else if (name == "--tls-key") {
        options.listen.tlsKey = value;
    } else if (name == "--max-body-bytes") {
        auto bytes = parseNumber(value);
        // The lower bound also makes the cast to an unsigned size below correct, since no negative
        // number gets past it.
        if (!bytes || *bytes < 1) return "--max-body-bytes needs a positive number, got \"" + value + "\"";
        options.listen.maxBodyBytes = static_cast<std::size_t>(*bytes);
    } else if (name == "--max-record-bytes") {
        auto bytes = parseNumber(value);
        if (!bytes || *bytes < 64) return "--max-record-bytes needs a number of at least 64, got \"" + value + "\"";
        options.maxRecordBytes = static_cast<std::size_t>(*bytes);
    } else if (name == "--print-ingest-token") {
        if (value.empty()) return std::string("--print-ingest-token needs an access key id");
        options.printIngestToken = value;
    } else if (name == "--public-url") {
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the address is not examined.
        if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
            return "--public-url needs an http:// or https:// address, got \"" + value + "\"";
        }
        options.listen.publicUrl = value;
    } else if (name == "--search-time-limit") {
        auto seconds = parseNumber(value);
        if (!seconds || *seconds < 1 || *seconds > 3600) {
            return "--search-time-limit needs a number of seconds from 1 to 3600, got \"" + value + "\"";
        }
        options.listen.searchTimeLimit = std::chrono::seconds(*seconds);
    } else if (name == "--load") {
        auto equals = value.find('=');
        // Both sides must be present. The split is at the first equals sign, so "u=a=b.txt" means
        // unit "u" and file "a=b.txt".
        if (equals == 0 || equals == std::string::npos || equals + 1 == value.size()) {
            return "--load needs UNIT=FILE, such as unit-0123456789ab=records.ndjson, got \"" + value + "\"";
        }
        // The format is copied into the entry now, so a later --load-format leaves it alone: in
        // "--load a=1 --load-format text --load b=2" file 1 is read as JSON lines and file 2 as
        // plain text.
        options.loads.push_back({value.substr(0, equals), value.substr(equals + 1), given.loadsText});
    } else if (name == "--load-format") {
        if (value != "ndjson" && value != "text") {
            return "--load-format needs ndjson or text, got \"" + value + "\"";
        }
        given.loadsText = value == "text";
    } else if (name == "--download-dir") {
        if (value.empty()) return std::string("--download-dir needs a path");
        options.downloads.directory = value;
    } else if (name == "--link-lifetime") {
        auto seconds = parseNumber(value);
        // The product is 604800, the number the message names; change the two together.
        if (!seconds || *seconds < 1 || *seconds > 7 * 24 * 3600) {
            return "--link-lifetime needs a number of seconds from 1 to 604800, got \"" + value + "\"";
        }
        options.downloads.linkLifetime = std::chrono::seconds(*seconds);
    } else if (name == "--min-free-space") {
        // Zero is a valid size here and means no floor, so only malformed or oversized text is
        // refused.
        auto bytes = parseSize(value);
        if (!bytes) return "--min-free-space needs a size such as 256MiB, 2GiB or 0 (no floor), got \"" + value + "\"";
        options.minFreeBytes = *bytes;
    } else if (name == "--search-memory-limit" || name == "--search-memory-total") {
        // Both flags share the parsing and the minimum, and the name picks the field to set. How
        // the two relate is left to checkSearchMemory, since either may come first.
        auto bytes = parseSize(value);
        if (!bytes || *bytes < mebibyte) return name + " needs a size of at least 1MiB, such as 256MiB, got \"" + value + "\"";
        (name == "--search-memory-limit" ? options.searchMemoryLimit : options.searchMemoryTotal) = *bytes;
    } else if (name == "--key-request-limit") {
        auto count = parseNumber(value);
        if (!count || *count < 1) return "--key-request-limit needs a positive number, got \"" + value + "\"";
        options.requestsPerKey = *count;
    } else if (name == "--max-downloads") {
        auto tasks = parseNumber(value);
        if (!tasks || *tasks < 1 || *tasks > 1000) {
            return "--max-downloads needs a number from 1 to 1000, got \"" + value + "\"";
        }
        options.downloads.maxTasksPerTenant = *tasks;
    } else if (name == "--download-quota") {
        auto bytes = parseNumber(value);
        if (!bytes || *bytes < 1) return "--download-quota needs a positive number, got \"" + value + "\"";
        options.downloads.quotaBytes = *bytes;
    } else if (name == "--file-lifetime") {
        auto seconds = parseNumber(value);
        if (!seconds || *seconds < 1 || *seconds > maxFileLifetimeSeconds) {
            return "--file-lifetime needs a number of seconds from 1 to " + std::to_string(maxFileLifetimeSeconds) +
                   ", got \"" + value + "\"";
        }
        options.downloads.fileLifetime = std::chrono::seconds(*seconds);
        given.fileLifetime = true;
    } else {
        bool known = false;
        // Returns for a syslog flag either way, with its error or with success; only an accepted
        // status with `known` false goes on to the unknown flag error.
        if (auto done = applySyslogFlag(options, name, value, known); !done || known) return done;
        return "unknown flag " + name + " (see --help)";
    }
    return {};
}

// One search may hold no more than all of them together.
ravix::Status checkSearchMemory(const Options& options) {
    // Equal values pass, which lets a single search use the whole allowance.
    if (options.searchMemoryLimit <= options.searchMemoryTotal) return {};
    return "--search-memory-limit (" + std::to_string(options.searchMemoryLimit >> 20) +
           " MiB) must not pass --search-memory-total (" + std::to_string(options.searchMemoryTotal >> 20) + " MiB)";
}

// A link never outlives the file it serves: a file lifetime given shorter than the link lifetime is
// refused, and the default one grows to the link lifetime.
ravix::Status settleFileLifetime(DownloadOptions& downloads, const Given& given) {
    // Only the default may move, and only upwards. With --link-lifetime 604800 and no
    // --file-lifetime, files are kept at least 604800 seconds; a longer default stays as it is.
    if (!given.fileLifetime) {
        downloads.fileLifetime = std::max(downloads.fileLifetime, downloads.linkLifetime);
        return {};
    }
    if (downloads.fileLifetime < downloads.linkLifetime) {
        return "--file-lifetime (" + std::to_string(downloads.fileLifetime.count()) +
               " seconds) must be at least --link-lifetime (" + std::to_string(downloads.linkLifetime.count()) +
               " seconds): a link must not outlive its file";
    }
    return {};
}

}  // namespace

ravix::Expected<std::pair<std::string, int>> parseListenAddress(const std::string& text) {
    std::string error = "--listen needs ADDR:PORT, such as 127.0.0.1:8080 or [::1]:0, got \"" + text + "\"";
    // The last colon separates the port, since an IPv6 address has colons of its own. In "[::1]:0"
    // it is the one after the bracket, which gives the host "::1" without brackets and port 0.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return error;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // Three characters are the least that leave something between the brackets, so "[]" is
        // refused.
        if (host.size() < 3 || host.back() != ']') return error;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return error;  // an IPv6 address needs its brackets
    }
    // Text that ends in its colon leaves an empty port, which parseNumber refuses. Port 0 is
    // allowed; the system then picks a free port when the socket is bound.
    auto port = parseNumber(std::string_view(text).substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) return error;
    return std::pair<std::string, int>{host, static_cast<int>(*port)};
}

ravix::Expected<Options> parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    Given given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Returns at once, before the checks after the loop, so help needs no access key. Flags
        // after it are not read, but a mistake in an earlier one has already been reported.
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            return options;
        }
        // The switches are compared whole, so "--quiet=1" does not match here and ends as an
        // unknown flag in applyFlag. One given without "=" must be caught before the code below,
        // which would take the next argument as its value.
        if (argument == "--quiet") {
            options.listen.accessLog = false;
            continue;
        }
        if (argument == "--tls-self-signed") {
            options.tlsSelfSigned = true;
            continue;
        }
        if (argument == "--metrics-from-anywhere") {
            options.metricsFromAnywhere = true;
            continue;
        }
        std::string name = argument, value;
        // Only the first equals sign separates name and value, so "--load=unit=file" gives the
        // value "unit=file", just as the two-argument form does. An empty value, as in "--db=", is
        // passed on for the flag to judge.
        if (auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        } else if (argument.rfind("--", 0) == 0 && i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like, even when it starts with dashes,
            // and the loop index moves past it.
            value = arguments[++i];
        } else if (argument.rfind("--", 0) == 0) {
            return argument + " needs a value";
        } else {
            return "unexpected argument \"" + argument + "\" (see --help)";
        }
        if (auto done = applyFlag(options, name, value, given); !done) return done.error();
    }
    // Runs only now because the link lifetime may come before or after the file lifetime on the
    // command line.
    if (auto done = settleFileLifetime(options.downloads, given); !done) return done.error();
    if (auto done = checkSearchMemory(options); !done) return done.error();
    // This holds for --print-ingest-token as well, which looks its key up among those given.
    if (options.keys.empty()) return std::string("no access key: give --key AK:SK:REGION or --key-file PATH");
    // main writes the generated paths into these same two fields, so a given certificate would be
    // silently replaced.
    if (options.tlsSelfSigned && (!options.listen.tlsCert.empty() || !options.listen.tlsKey.empty())) {
        return std::string("--tls-self-signed makes its own certificate: leave out --tls-cert and --tls-key");
    }
    // Without a TLS listener the CA file would have no effect, and the user might believe that
    // clients are being checked.
    if (!options.syslogClientCa.empty() &&
        std::none_of(options.syslogListeners.begin(), options.syslogListeners.end(),
                     [](const SyslogListen& l) { return l.transport == SyslogTransport::Tls; })) {
        return std::string("--syslog-client-ca asks TLS listeners for client certificates: give --syslog-tls too");
    }
    return options;
}

}  // namespace local
