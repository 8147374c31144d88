/*
 * Declares the service's operations as free functions that share no object or session: every call
 * takes ak, sk and endpoint first and regionId last, with its own arguments between them. The
 * download and index operations pass these on to postJson or getWithQuery together with a fixed
 * path. Nearly all parameters are the same string type, so swapped arguments still compile and
 * their order has to be checked by hand at each call. Results are raw reply text, which the caller
 * has to parse.
 */
#pragma once
// The operations of the service's OpenAPI. Each builds its query or JSON body and the one extra
// header `regionId`, sends one request through OpenApiRequest and returns the reply text unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orla {

using Text = std::string;
// An optional text: absent, or present with a value that may be empty.
using OptionalText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// Log projects: management.
Text CreateProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectName,
                   const OptionalText& description, const Text& regionId);
// Takes a projectCode where CreateProject takes a projectName; both are plain Text, so the
// compiler accepts one in place of the other.
Text DeleteProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& regionId);
// The optional description keeps std::nullopt apart from an empty string, so a caller with nothing
// to say about it should pass std::nullopt, not "".
Text UpdateProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const OptionalText& description, const Text& regionId);
Text RenameProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& aliasName, const Text& regionId);
// Here the description is required: unlike UpdateProject, this signature has no way to express an
// absent one.
Text UpdateProjectDescription(const Text& ak, const Text& sk, const Text& endpoint,
                              const Text& projectCode, const Text& description,
                              const Text& regionId);

// Log projects: lookups.
Text ListProject(const Text& ak, const Text& sk, const Text& endpoint,
                 const OptionalText& projectName, const Text& regionId);
// The result is the reply text, not a bare code that can be passed straight on as projectCode.
Text GetCodeByName(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectName,
                   const Text& regionId);
// Both the code and the name must be given, code first; neither is optional.
Text CheckProjectExist(const Text& ak, const Text& sk, const Text& endpoint,
                       const Text& projectCode, const Text& projectName, const Text& regionId);
Text CountProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId);
Text GetProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                const Text& regionId);
Text GetProjectDescription(const Text& ak, const Text& sk, const Text& endpoint,
                           const Text& projectCode, const Text& regionId);
// Has the same parameter list as GetProject and GetProjectDescription, so a call switched to the
// wrong one of them still compiles.
Text GetProjectByCode(const Text& ak, const Text& sk, const Text& endpoint,
                      const Text& projectCode, const Text& regionId);
// projectNameList is one string, not a TextList, so the caller has to put several names into a
// single text beforehand.
Text QueryAliasName(const Text& ak, const Text& sk, const Text& endpoint,
                    const Text& projectNameList, const Text& regionId);
// As with QueryAliasName, the list is a single Text, here of codes instead of names.
Text QueryNameByCode(const Text& ak, const Text& sk, const Text& endpoint,
                     const Text& projectCodeList, const Text& regionId);
// The page number comes before the page size, the reverse of ListTaskDownload; both are
// std::int64_t, so a swap goes unnoticed by the compiler.
Text PageProject(const Text& ak, const Text& sk, const Text& endpoint,
                 const OptionalText& projectName, std::int64_t pageNum, std::int64_t pageSize,
                 const Text& regionId);

// Log units: management.
Text CreateLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& unitName, std::int64_t ttlDays, const OptionalText& description,
                   const Text& regionId);
// ttlDays is not optional, so even a call meant to change only the description has to supply a
// value for it.
Text UpdateLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& unitCode, std::int64_t ttlDays, const OptionalText& description,
                   const Text& regionId);
// Needs the project code as well as the unit code, while RenameLogUnit, UpdateTtl and
// UpdateLogUnitDescription take the unit code alone.
Text DeleteLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& unitCode, const Text& regionId);
Text RenameLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                   const Text& aliasName, const Text& regionId);
// Takes neither a project code nor a description, unlike UpdateLogUnit, which also carries
// ttlDays.
Text UpdateTtl(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
               std::int64_t ttlDays, const Text& regionId);
Text UpdateLogUnitDescription(const Text& ak, const Text& sk, const Text& endpoint,
                              const Text& unitCode, const Text& description, const Text& regionId);

// Log units: lookups.
Text ListLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const OptionalText& unitName, const Text& regionId);
// Page number first, then page size, as in PageProject.
Text PageLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const OptionalText& unitName, std::int64_t pageNum, std::int64_t pageSize,
                 const Text& regionId);
Text CountUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
               const Text& regionId);
Text GetUnitByCode(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                   const Text& regionId);
Text GetLogUnitTags(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                    const Text& regionId);
Text GetLogUnitNote(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                    const Text& regionId);
Text GetLogUnitOriginName(const Text& ak, const Text& sk, const Text& endpoint,
                          const Text& unitCode, const Text& regionId);
Text GetLogUnitAliasName(const Text& ak, const Text& sk, const Text& endpoint,
                         const Text& unitCode, const Text& regionId);
Text GetLogUnitTtlDays(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                       const Text& regionId);
// Takes a project code, whereas GetLogUnitAliasName takes the code of one unit; the same holds for
// QueryLogUnitOriginNames and GetLogUnitOriginName.
Text QueryLogUnitAliasNames(const Text& ak, const Text& sk, const Text& endpoint,
                            const Text& projectCode, const Text& regionId);
Text QueryLogUnitOriginNames(const Text& ak, const Text& sk, const Text& endpoint,
                             const Text& projectCode, const Text& regionId);
// Looks up by unit name and has no parameter for a project code.
Text CheckLogUnitExist(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitName,
                       const Text& regionId);

// Field indexes of a log unit.
Text GetIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
              const Text& unitCode, const Text& regionId);
// fieldName and dataType are matched by position, and fieldName sets the number of entries. With
// names {"level", "cost"} and types {"text"}, "cost" is sent with an empty type; types beyond the
// last name are dropped. An empty fieldName sends an empty "fields" array.
Text CreateIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const Text& unitCode, bool fullTextIndex, const TextList& fieldName,
                 const TextList& dataType, const Text& regionId);
// Builds the same body as CreateIndex and differs only in the path. It sends just the fields
// passed in and does not read or merge the current index first.
Text UpdateIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const Text& unitCode, bool fullTextIndex, const TextList& fieldName,
                 const TextList& dataType, const Text& regionId);
// Sent as a GET with the same query as GetIndex; only the path tells the removal from the lookup,
// so do not treat this GET as free of side effects.
Text DeleteIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const Text& unitCode, const Text& regionId);
Text GetIndexCount(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                   const Text& regionId);

// Log search.
Text GetLogs(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
             const Text& unitCode, std::int64_t startTime, std::int64_t endTime,
             const Text& query, bool reverse, const Text& searchType, std::int64_t limit,
             const Text& cursor, const Text& regionId);

// Data-download tasks.
Text CreateDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                    std::int64_t from, std::int64_t to, std::int64_t customLogNum,
                    const Text& query, const Text& format, bool reverse, const Text& regionId);
// Posts the task code in a JSON body, while GetSignUrlDownload and QueryDownload send it in the
// query of a GET.
Text DeleteDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& taskCode,
                    const Text& regionId);
Text GetSignUrlDownload(const Text& ak, const Text& sk, const Text& endpoint,
                        const Text& taskCode, const Text& regionId);
// Page size comes before page number, unlike PageProject and PageLogUnit. A value of 0 or below is
// left out of the query: pageSize 20 with pageNum 0 sends unitCode and pageSize=20 only.
Text ListTaskDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                      std::int64_t pageSize, std::int64_t pageNum, const Text& regionId);
// Sends the same query as GetSignUrlDownload to a different path.
Text QueryDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& taskCode,
                   const Text& regionId);

// The tenant's service instance.
Text OrderLogInstance(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId);
// Takes no instance code: beyond the credentials and endpoint, regionId is the only argument, as
// in OrderLogInstance and GetInstanceStatus.
Text GetInstanceInfo(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId);
Text GetInstanceStatus(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId);

}  // namespace orla
