// Field indexes of log units: /v1/index/*.

#include "local/api/checks.h"
#include "local/api/routes.h"
#include "local/api/views.h"

namespace local {

namespace {

const Param projectCode{"projectCode", ParamType::Text, true, checkCode};
const Param unitCode{"unitCode", ParamType::Text, true, checkCode};

// Keeps the fields in the order sent, duplicates included. Neither the member lookup nor
// get<std::string>() allows for an absent or non-text member, so each entry must already hold both
// as text; the write routes attach checkFields to the parameter for that.
std::vector<IndexedField> fieldsOf(const Call& call) {
    std::vector<IndexedField> fields;
    for (const auto& entry : call.value("fields")) {
        fields.push_back({entry["fieldName"].get<std::string>(), entry["dataType"].get<std::string>()});
    }
    return fields;
}

Reply createIndex(Store& store, const Call& call) {
    // fullTextIndex is read with no fallback because both write routes declare it required. Making
    // it optional in the table would need a default here and in updateIndex.
    return answer(store.createIndex(call.scope(), call.text("projectCode"), call.text("unitCode"),
                                    call.value("fullTextIndex").get<bool>(), fieldsOf(call)),
                  indexView);
}

Reply updateIndex(Store& store, const Call& call) {
    return answer(store.updateIndex(call.scope(), call.text("projectCode"), call.text("unitCode"),
                                    call.value("fullTextIndex").get<bool>(), fieldsOf(call)),
                  indexView);
}

Reply getIndex(Store& store, const Call& call) {
    return answer(store.index(call.scope(), call.text("projectCode"), call.text("unitCode")), indexView);
}

Reply deleteIndex(Store& store, const Call& call) {
    // The reply takes both codes from the index the store hands back, not from the request.
    return answer(store.deleteIndex(call.scope(), call.text("projectCode"), call.text("unitCode")),
                  [](const UnitIndex& index) {
                      return Json{{"projectCode", index.projectCode}, {"unitCode", index.unitCode}};
                  });
}

Reply countIndexes(Store& store, const Call& call) {
    // The store yields a bare number, so the unit code is echoed from the request.
    return answer(store.indexedFieldCount(call.scope(), call.text("unitCode")), [&](std::int64_t count) {
        return Json{{"unitCode", call.text("unitCode")}, {"count", count}};
    });
}

}  // namespace

std::vector<Route> indexRoutes() {
    // One list serves create and update, so a change to it alters what both accept. deleteIndex is
    // routed as GET although it changes the store.
    const std::vector<Param> writeParams = {projectCode, unitCode,
                                            {"fullTextIndex", ParamType::Boolean, true},
                                            {"fields", ParamType::FieldList, true, checkFields}};
    return {
        {"POST", "/v1/index/createIndex", writeParams, createIndex, BodyKind::Parameters, Workload::Adds},
        {"POST", "/v1/index/updateIndex", writeParams, updateIndex, BodyKind::Parameters, Workload::Adds},
        {"GET", "/v1/index/getIndex", {projectCode, unitCode}, getIndex},
        {"GET", "/v1/index/deleteIndex", {projectCode, unitCode}, deleteIndex},
        {"GET", "/v1/index/getIndexCount", {unitCode}, countIndexes},
    };
}

}  // namespace local
