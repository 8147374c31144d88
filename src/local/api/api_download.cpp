// Data-download tasks: /v1/dataDownload/*. The files are served under /downloads/ by signed links.

#include <algorithm>

#include "local/api/checks.h"
#include "local/search/search.h"
#include "local/downloads/downloads.h"
#include "local/records/record.h"
#include "local/api/routes.h"
#include "local/api/views.h"

namespace local {

namespace {

// Download tasks are created, listed, queried, linked and deleted through the call's downloads
// object, and the Store argument goes unused. Creating a task validates and completes the request
// before handing it over; the other handlers mostly pass on a code and a scope. A task code from
// the create reply is what the query, link and delete routes take. One view function shapes a task
// for creation, query and listing, so a change to it shows in all three.
constexpr std::int64_t defaultLogNumber = 500;
constexpr std::int64_t defaultPageSize = 10;

const Param taskCode{"taskCode", ParamType::Text, true, checkCode};

// The match is exact, so "JSON" in capitals is refused. get_ref needs a string value, which the
// route table's ParamType::Text declares.
ravix::Status checkFormat(const Json& value) {
    const auto& format = value.get_ref<const std::string&>();
    if (format == "json" || format == "csv") return {};
    return "must be json (one record a line) or csv, got \"" + format + "\"";
}

Json taskView(const DownloadTask& task) {
    Json view = {{"taskCode", task.code},
                 {"unitCode", task.unitCode},
                 {"status", task.status},
                 {"progress", task.progress},
                 {"recordCount", task.recordCount},
                 {"fileBytes", task.fileBytes},
                 {"format", task.format},
                 {"from", task.from},
                 {"to", task.to},
                 {"query", task.query},
                 {"reverse", task.reverse},
                 {"customLogNum", task.logLimit},
                 {"createdAt", isoTime(task.createdAt)}};
    // Zero means not finished yet, so the member is left out and no 1970 date appears. "from" and
    // "to" stay plain integers, unlike the two ISO times.
    if (task.finishedAt > 0) view["finishedAt"] = isoTime(task.finishedAt);
    if (!task.message.empty()) view["message"] = task.message;
    return view;
}

Reply createTask(Store&, const Call& call) {
    NewDownload request;
    request.unitCode = call.text("unitCode");
    request.from = *call.integer("from");
    request.to = *call.integer("to");
    // Each time has passed its own check by the table; only here are the two compared.
    if (auto checked = checkTimeOrder("from", request.from, "to", request.to); !checked) {
        return badParameter(checked.error());
    }
    // Too small is an error, too large is quietly lowered to maxDownloadRecords. Omitting the
    // number gives 500 before that cap, while 0 is refused, so the lower bound must be tested on
    // the value as sent.
    request.logLimit = call.integer("customLogNum").value_or(defaultLogNumber);
    if (request.logLimit < 1) {
        return badParameter("customLogNum must be at least 1, got " + std::to_string(request.logLimit));
    }
    request.logLimit = std::min(request.logLimit, maxDownloadRecords);
    request.format = call.optionalText("format").value_or("json");
    request.reverse = call.boolean("reverse");
    request.query = call.text("query");
    auto query = parseQueryParameter(request.query);
    if (!query) return std::move(query.error());
    // Points into the local `query`, or is null when there is none. It is valid only until this
    // handler returns, so work that outlasts the call has to start from the text in request.query.
    request.parsedQuery = *query ? &**query : nullptr;
    return answer(call.downloads->create(call.scope(), request), taskView);
}

Reply deleteTask(Store&, const Call& call) {
    // The reply is built from the task that remove() hands back, which is how it can name the unit
    // although the client sent only the task code.
    return answer(call.downloads->remove(call.scope(), call.text("taskCode")), [](const DownloadTask& task) {
        return Json{{"taskCode", task.code}, {"unitCode", task.unitCode}};
    });
}

Reply queryTask(Store&, const Call& call) {
    return answer(call.downloads->task(call.scope(), call.text("taskCode")), taskView);
}

Reply signUrl(Store&, const Call& call) {
    // The call's origin goes into making the link, and the expiry is reported beside the URL so a
    // client knows when to ask for a new one.
    return answer(call.downloads->link(call.scope(), call.text("taskCode"), call.origin),
                  [&](const DownloadLink& link) {
                      return Json{{"taskCode", call.text("taskCode")},
                                  {"url", link.url},
                                  {"expiresAt", isoTime(link.expires)}};
                  });
}

Reply listTasks(Store&, const Call& call) {
    // Without parameters this is page 1 with 10 tasks. The same page object goes to the query and
    // to the view, so both work from the same numbers.
    PageRequest page{call.integer("pageNum").value_or(1), call.integer("pageSize").value_or(defaultPageSize)};
    return answer(call.downloads->list(call.scope(), call.text("unitCode"), page),
                  [&](const Listing<DownloadTask>& listing) { return listingView(listing, taskView, &page); });
}

}  // namespace

// customLogNum has no check in the table because createTask bounds it itself. Creation alone is
// marked Workload::Adds.
std::vector<Route> downloadRoutes() {
    const Param unitCode{"unitCode", ParamType::Text, true, checkCode};
    return {
        {"POST", "/v1/dataDownload/create",
         {{"customLogNum", ParamType::Integer, false},
          {"format", ParamType::Text, false, checkFormat},
          {"from", ParamType::Integer, true, checkSeconds},
          {"query", ParamType::Text, false},
          {"reverse", ParamType::Boolean, false},
          {"to", ParamType::Integer, true, checkSeconds},
          unitCode},
         createTask, BodyKind::Parameters, Workload::Adds},
        {"POST", "/v1/dataDownload/delete", {taskCode}, deleteTask},
        {"GET", "/v1/dataDownload/getSignUrl", {taskCode}, signUrl},
        {"GET", "/v1/dataDownload/listTask",
         {unitCode, {"pageNum", ParamType::Integer, false, checkPageNumber},
          {"pageSize", ParamType::Integer, false, checkPageSize}},
         listTasks},
        {"GET", "/v1/dataDownload/query", {taskCode}, queryTask},
    };
}

}  // namespace local
