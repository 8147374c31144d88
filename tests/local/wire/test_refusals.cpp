// The transport's own refusals: one entry per name with a status, a reason phrase and a code a client
// can tell apart, and every refusal made by name carries its entry and the detail that says why.

#include <gtest/gtest.h>

#include <set>

#include "local/wire/http_reply.h"
#include "local/wire/refusals.h"

namespace local {
namespace {

using namespace std::chrono_literals;

// The checks run over the whole table, so a newly added kind is covered without editing this test.
TEST(RefusalsTest, EveryKindHasAnErrorStatusAndACodeOfItsOwn) {
    std::set<std::string_view> codes;
    for (const RefusalKind& kind : refusalKinds()) {
        // Comparing addresses, not values, means the lookup must return this very entry; if two
        // entries shared a name, at least one of them would fail here.
        EXPECT_EQ(&kindOf(kind.name), &kind) << kind.code;
        EXPECT_GE(kind.status, 400) << kind.code;
        EXPECT_LE(kind.status, 599) << kind.code;
        EXPECT_FALSE(kind.code.empty());
        // The second member of what insert returns is false when the code is already in the set,
        // which is how a duplicate shows.
        EXPECT_TRUE(codes.insert(kind.code).second) << kind.code << " is given twice";
        // "Error" is the phrase a status gets when it has none of its own, as 299 does in the
        // reply head test.
        EXPECT_STRNE(reasonPhrase(kind.status), "Error") << kind.code << " has no reason phrase";
    }
}

TEST(RefusalsTest, EachRefusalCarriesItsKindAndWhatWentWrong) {
    // Several rows share a name, such as the three under ServerBusy, and only the detail tells
    // those apart. A refusal without a row here goes unchecked.
    const struct {
        WireRefusal made;
        Refusal name;
        // A part of the message, not all of it; the two timeouts differ so that swapping them
        // would fail.
        const char* detail;
    } cases[] = {
        {badRequest("the request is empty"), Refusal::BadRequest, "the request is empty"},
        {unknownMethod(), Refusal::BadRequest, "unknown method"},
        {requestTimeout(1500ms, 2500ms), Refusal::RequestTimeout, "head within 1500 ms, body within 2500 ms"},
        {lengthRequired("PATCH"), Refusal::LengthRequired, "a PATCH needs"},
        {payloadTooLarge(65536), Refusal::PayloadTooLarge, "65536 bytes"},
        {uriTooLong(8192), Refusal::UriTooLong, "8192 bytes"},
        {unsupportedContentEncoding("br"), Refusal::UnsupportedContentEncoding, "got \"br\""},
        {expectationFailed(), Refusal::ExpectationFailed, "100-continue"},
        {headersTooLarge(16384), Refusal::HeadersTooLarge, "16384 bytes"},
        {bodiesInFlightFull(1000), Refusal::ServerBusy, "limit of 1000 bytes"},
        {noMemoryForBody(), Refusal::ServerBusy, "no memory to hold the request body"},
        {workersBusy(), Refusal::ServerBusy, "too many requests are waiting"},
        {searchWaitedTooLong(2500ms), Refusal::SearchTimeout, "waited in the queue for a worker past its budget of 2500 ms"},
        {internalError(), Refusal::InternalError, "internal error"},
    };
    for (const auto& c : cases) {
        // Expected values come from the table, so changing a status or code there needs no change
        // here.
        const RefusalKind& kind = kindOf(c.name);
        EXPECT_EQ(c.made.status, kind.status) << c.detail;
        EXPECT_EQ(c.made.code, kind.code) << c.detail;
        EXPECT_NE(c.made.message.find(c.detail), std::string::npos) << c.made.message;
    }
}

}  // namespace
}  // namespace local
