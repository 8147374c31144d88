#pragma once
// How stored things appear in replies, and helpers the operation handlers share.

#include <string>
#include <string_view>
#include <vector>

#include "local/api/reply.h"
#include "local/storage/store.h"

namespace local {


// The reply forms of a project, a unit, an index and an instance.
Json projectView(const Project& project);
Json unitView(const Unit& unit);
Json indexView(const UnitIndex& index);
Json instanceView(const Instance& instance, std::string_view region);

// {"total": n, "list": [...]}, plus "pageNum" and "pageSize" when the listing is one page.
template <class T, class View>
Json listingView(const Listing<T>& listing, View view, const PageRequest* page = nullptr) {
    Json list = Json::array();
    for (const auto& item : listing.items) list.push_back(view(item));
    Json data = {{"total", listing.total}, {"list", std::move(list)}};
    if (page) {
        data["pageNum"] = page->number;
        data["pageSize"] = page->size;
    }
    return data;
}

// The reply for a result: its refusal, or "OK" with the view of its value.
template <class T, class View>
Reply answer(Result<T> result, View view) {
    if (!result) return std::move(result.error());
    return ok(view(*result));
}


// Splits a comma-separated list, trimming blanks around items and dropping empty ones.
std::vector<std::string> splitList(std::string_view text);

}  // namespace local
