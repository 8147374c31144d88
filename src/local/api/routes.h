#pragma once
// The operations of the stand-in as data: method, path, the parameters each takes (from the query
// of a GET, from the JSON body of a POST) and the handler that runs once they are checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/auth/auth.h"
#include "local/api/reply.h"
#include "local/core/intake_status.h"
#include "local/storage/store.h"

namespace local {

// The JSON type a parameter must have (a GET carries text, converted to this type).
enum class ParamType { Text, Integer, Boolean, FieldList, TagMap };

// Extra check of a parameter's value, already of the right type; error text when refused.
using ValueCheck = ravix::Status (*)(const Json& value);

// One parameter of an operation.
struct Param {
    std::string_view name;
    ParamType type;
    bool required;
    ValueCheck check = nullptr;
};

class Downloads;
class LogSearcher;

// One authenticated, checked call as a handler sees it.
struct Call {
    const Caller& caller;
    Json params;  // a JSON object holding exactly the parameters given, each checked
    std::string_view body;            // the body as received (read by operations that take lines)
    std::string_view origin;          // "http://HOST:PORT", the server's own address for links
    Downloads* downloads = nullptr;   // the data-download tasks
    LogSearcher* searcher = nullptr;  // searches of the stored records
    Interruption* interruption = nullptr;  // stops a long search early
    const IntakeStatusSource* intake = nullptr;  // the syslog listeners and their counts

    // Whose resources the call sees.
    Scope scope() const { return {caller.key->tenant, caller.region}; }
    // A parameter's text; "" when absent.
    std::string_view text(std::string_view name) const;
    // A parameter's text, or nullopt when absent.
    std::optional<std::string_view> optionalText(std::string_view name) const;
    // A parameter's integer, or nullopt when absent.
    std::optional<std::int64_t> integer(std::string_view name) const;
    // A parameter's boolean; false when absent.
    bool boolean(std::string_view name) const;
    // A parameter's value (null when absent).
    const Json& value(std::string_view name) const;
};

// The handler of one operation.
using Handler = Reply (*)(Store& store, const Call& call);

// What the body of a POST holds: a JSON object of the parameters, or lines of records handed to the
// handler as they are (the parameters then come from the query).
enum class BodyKind { Parameters, Lines };

// How an operation runs: most are quick; searches run on workers of their own, so that costly
// searches never hold up the other operations; operations that add to what is stored are quick, and
// refused while the disk is nearly full.
enum class Workload { Quick, Search, Adds };

// One operation: method ("GET" or "POST"), path and parameters.
struct Route {
    std::string_view method;
    std::string_view path;
    std::vector<Param> params;
    Handler handler;
    BodyKind body = BodyKind::Parameters;
    Workload workload = Workload::Quick;
};

// Checks the parameters of a call against its route: the query of a GET or of a POST of lines, the
// JSON object body of other POSTs (an empty body counts as {} only when the route takes no parameters).
Result<Json> readParams(const Route& route, const orla::QueryPairs& query, std::string_view body);

// The routes by path.
class Router {
public:
    void add(std::vector<Route> routes);
    // The route of a method and path; 404 for an unknown path, 405 for a known path and another method.
    Result<const Route*> find(std::string_view method, std::string_view path) const;
    // All routes, in the order added.
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// The operations of each group: projects, log units, field indexes, the service instance, log
// ingestion and search, data-download tasks.
std::vector<Route> projectRoutes();
std::vector<Route> unitRoutes();
std::vector<Route> indexRoutes();
std::vector<Route> instanceRoutes();
std::vector<Route> logRoutes();
std::vector<Route> downloadRoutes();
// ravix-local's own summary of a search, for its console.
std::vector<Route> consoleRoutes();

// Every operation of the service.
Router serviceRouter();

}  // namespace local
