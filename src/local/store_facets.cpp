// The summary side of Store: a unit's matching records counted per time bucket and field value.

#include "local/search.h"
#include "local/search_facets.h"
#include "local/store.h"
#include "local/store_internal.h"

namespace local {

Result<LogFacets> Store::summarizeLogs(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                       const FacetSearch& search, Interruption* interruption) {
    return db_.read(
        [&](Connection& c) -> Result<LogFacets> {
            auto unit = detail::findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            auto index = detail::readIndex(c, *unit);
            if (!index && index.error().status != 404) return std::move(index.error());
            const UnitIndex* indexed = index ? &*index : nullptr;
            // The same refusals as a search of the same query.
            if (auto compiled = compileQuery(search.query, indexed, unit->id, factsOf(c)); !compiled) {
                return std::move(compiled.error());
            }
            return summarizeRecords(c, unit->id, indexed, search, interruption);
        },
        interruption);
}

}  // namespace local
