#include "local/api/views.h"

#include "local/records/record.h"

#include <ctime>

namespace local {

Json projectView(const Project& project) {
    return {{"projectCode", project.code},
            {"projectName", project.name},
            {"aliasName", project.aliasName},
            {"description", project.description},
            {"unitCount", project.unitCount},
            {"createdAt", isoTime(project.createdAt)},
            {"updatedAt", isoTime(project.updatedAt)}};
}

Json unitView(const Unit& unit) {
    return {{"unitCode", unit.code},
            {"projectCode", unit.projectCode},
            {"unitName", unit.name},
            {"aliasName", unit.aliasName},
            {"description", unit.description},
            {"ttlDays", unit.ttlDays},
            {"tags", unit.tags},
            {"createdAt", isoTime(unit.createdAt)},
            {"updatedAt", isoTime(unit.updatedAt)}};
}

Json indexView(const UnitIndex& index) {
    Json fields = Json::array();
    for (const auto& field : index.fields) {
        fields.push_back({{"fieldName", field.fieldName}, {"dataType", field.dataType}});
    }
    return {{"projectCode", index.projectCode},
            {"unitCode", index.unitCode},
            {"fullTextIndex", index.fullText},
            {"fields", std::move(fields)},
            {"createdAt", isoTime(index.createdAt)},
            {"updatedAt", isoTime(index.updatedAt)}};
}

Json instanceView(const Instance& instance, std::string_view region) {
    return {{"instanceId", instance.instanceId},
            {"regionId", region},
            {"status", instance.status},
            {"openedAt", isoTime(instance.openedAt)}};
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(',', start);
        auto item = text.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        if (end == std::string_view::npos) return items;
        start = end + 1;
    }
}

}  // namespace local
