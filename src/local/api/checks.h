#pragma once
// What the service accepts as names, descriptions, codes, numbers and index fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/core/failure.h"

namespace local {

// Limits of the stored values.
inline constexpr std::size_t maxNameLength = 64;          // characters of a name or alias name
inline constexpr std::size_t maxDescriptionLength = 1024; // characters of a description
inline constexpr std::int64_t maxTtlDays = 3650;
inline constexpr std::int64_t maxPageSize = 100;
inline constexpr std::int64_t maxPageNumber = 1000000;
inline constexpr std::size_t maxIndexedFields = 100;
inline constexpr std::size_t maxFieldNameLength = 128;
inline constexpr std::size_t maxTags = 20;

// A project or unit name: 1 to 64 characters, no control characters, no comma (lists are
// comma-separated), no blank at either end. Quotes, SQL marks and non-ASCII are fine.
ravix::Status checkName(const Json& value);
// An alias name: like a name, or empty to clear it.
ravix::Status checkAliasName(const Json& value);
// A description: up to 1024 characters; tab and line breaks allowed, other control characters not.
ravix::Status checkDescription(const Json& value);
// A resource code: not empty.
ravix::Status checkCode(const Json& value);
// Days to keep records: 1 to 3650.
ravix::Status checkTtlDays(const Json& value);
// Page number 1 to 1000000 and page size 1 to 100.
ravix::Status checkPageNumber(const Json& value);
ravix::Status checkPageSize(const Json& value);
// Index fields: 1 to 100 entries, names of letters, digits, "_", ".", "@", "-" (1 to 128, unique),
// data type "double" or "text".
ravix::Status checkFields(const Json& value);
// Tags: up to 20 members, keys as names, values up to 256 characters.
ravix::Status checkTags(const Json& value);
// A time in whole seconds since 1970: not negative, and not so large that it must be milliseconds.
ravix::Status checkSeconds(const Json& value);
// A time range: the start before the end; error text naming both parameters otherwise.
ravix::Status checkTimeOrder(std::string_view startName, std::int64_t start, std::string_view endName, std::int64_t end);

}  // namespace local
