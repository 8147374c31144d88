// Authentication of arrived requests: signatures recomputed from what arrived, the date window and
// replayed request ids, under a fixed clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "local/auth/auth.h"
#include "orla/sign.h"
#include "local/succeeded.h"

namespace local {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A key ring with one key, a clock the test moves, and a helper that signs like the client does.
class AuthTest : public ::testing::Test {
protected:
    // AK1 may use r1 and r2, which leaves r3 as the region the refusal cases ask for. A
    // constructor cannot hold a fatal gtest assertion, since ASSERT_* returns, so the check here
    // is an EXPECT.
    AuthTest() {
        EXPECT_TRUE(Succeeded(keys.add(AccessKey{"AK1", "secret-1", {"r1", "r2"}, "tenant-a"})));
    }

    // A request whose wire query is `wireQuery`, signed over `signedQuery` (the client sends the
    // same text for both) at the time `at`.
    struct Built {
        // The region has a default and comes last, so build() can leave it out of its braces and a
        // test may overwrite it afterwards.
        std::string query, body, id, date, authorization, region = "r1";
        SignedRequest view() const { return {query, body, id, date, authorization, region}; }
    };
    // Signs with the text of `at` as the date, so a test shifts the request's time against the
    // server's by passing something other than `now`. Tests that need a bad signature either pass
    // another secret or change a field of the result after signing.
    Built build(std::string wireQuery, std::string body, std::string id, Authenticator::Clock::time_point at,
                std::string signedQuery = "-", std::string sk = "secret-1", std::string ak = "AK1") const {
        Built built{std::move(wireQuery), std::move(body), std::move(id), orla::SignTimestamp(at), ""};
        // "-" stands for "sign what is sent". An empty string could not serve as the marker,
        // because an empty query is a real query that the POST cases sign.
        if (signedQuery == "-") signedQuery = built.query;
        // Body, id, date and query go under the signature, the region does not. A test may
        // therefore change the region of a built request and the signature still holds.
        built.authorization = orla::SignWithTimestamp(built.body, built.id, ak, sk, built.date, signedQuery);
        return built;
    }

    static std::unique_ptr<Database> memoryDatabase() {
        return *Database::open(":memory:");
    }

    // Members are initialised in the order they stand here, and auth takes keys, db and the clock
    // over now, so it must stay last. Being last it is also destroyed first, while what it was
    // given still exists.
    KeyRing keys;
    std::unique_ptr<Database> db = memoryDatabase();
    // 1'700'000'000 is 2023-11-14T22:13:20Z.
    Authenticator::Clock::time_point now = Authenticator::Clock::from_time_t(1'700'000'000);
    // The lambda reads `now` at each call, so assigning to the member moves the server's time for
    // later requests. The fixture must not be copied or moved, as the lambda holds `this`.
    Authenticator auth{keys, *db, [this] { return now; }};
};

TEST_F(AuthTest, AcceptsAGoodRequestAndDecodesItsQuery) {
    // The project name carries an escaped & and =. The query must be split into pairs before it is
    // decoded: app+logs%26x%3Dy gives "app logs&x=y", whereas decoding first would cut it into two
    // pairs.
    auto request = build("pageNum=1&pageSize=10&projectName=app+logs%26x%3Dy", "", "id-1", now);
    auto caller = auth.authenticate(request.view());
    ASSERT_TRUE(caller.ok()) << caller.error().message;
    EXPECT_EQ(caller->key->tenant, "tenant-a");
    EXPECT_EQ(caller->region, "r1");
    orla::QueryPairs expected = {{"pageNum", "1"}, {"pageSize", "10"}, {"projectName", "app logs&x=y"}};
    EXPECT_EQ(caller->query, expected);
}

TEST_F(AuthTest, AcceptsAPostAndAQueryThatArrivesInAnotherOrder) {
    // A POST here has no query, so the signature covers the body and an empty query text.
    auto post = build("", R"({"projectName":"web"})", "id-post", now);
    EXPECT_TRUE(auth.authenticate(post.view()).ok());
    // The server sorts what arrived before it signs, as the client sorted before it sent.
    auto shuffled = build("unitName=app+logs&projectCode=p1", "", "id-order", now, "projectCode=p1&unitName=app+logs");
    EXPECT_TRUE(auth.authenticate(shuffled.view()).ok());
}

TEST_F(AuthTest, RefusesChangedBodyOrQueryAndSaysWhatItComputed) {
    auto changedBody = build("", R"({"projectName":"web"})", "id-body", now);
    // One letter changes after signing, so the signature is still well formed but belongs to
    // another body.
    changedBody.body = R"({"projectName":"wex"})";
    auto refusal = auth.authenticate(changedBody.view());
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error().kind, FailureKind::Unauthenticated);
    EXPECT_EQ(refusal.error().code, "SignatureDoesNotMatch");
    // The refusal gives back the text the server signed, made from the body that arrived and not
    // the one the client signed. A client can hold it against its own text to find where the two
    // part.
    EXPECT_EQ(refusal.error().details["stringToSign"],
              orla::StringToSign(changedBody.body, "id-body", changedBody.date, ""));
    // The details are meant for the caller, so the secret used in the computation must not slip
    // into the message.
    EXPECT_EQ(refusal.error().message.find("secret-1"), std::string::npos);

    auto changedQuery = build("projectCode=p1", "", "id-query", now);
    // The same holds for a query changed on the way: the refusal shows p2, which arrived, and not
    // p1, which was signed.
    changedQuery.query = "projectCode=p2";
    refusal = auth.authenticate(changedQuery.view());
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error().code, "SignatureDoesNotMatch");
    EXPECT_EQ(refusal.error().details["canonicalQuery"], "projectCode=p2");
    EXPECT_NE(refusal.error().message.find("projectCode=p2"), std::string::npos);

    // Everything the server can see is as sent; the secret alone differs, and the answer has the
    // same code as for changed content.
    auto wrongSecret = build("", "", "id-sk", now, "-", "secret-2");
    EXPECT_EQ(auth.authenticate(wrongSecret.view()).error().code, "SignatureDoesNotMatch");
}

TEST_F(AuthTest, DateMustBeWithinFifteenMinutesOfTheLocalClock) {
    struct Case {
        const char* name;
        seconds offset;  // request time minus server time
        const char* code;  // "" when accepted
        const char* wording;
    };
    // The limit itself is still accepted: 15 minutes is 900 seconds, and 16 minutes gives the 960
    // in the wording. The sign of the offset decides between "behind" and "ahead of".
    const Case cases[] = {
        {"fourteen minutes old", -minutes(14), "", ""},
        {"exactly at the limit", -minutes(15), "", ""},
        {"sixteen minutes old", -minutes(16), "RequestTimeTooSkewed", "960 seconds behind"},
        {"sixteen minutes ahead", minutes(16), "RequestTimeTooSkewed", "960 seconds ahead of"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets an id of its own, so that an accepted request cannot make a later one
        // fail as a replay.
        auto request = build("", "", "id-date-" + std::to_string(n++), now + c.offset);
        auto result = auth.authenticate(request.view());
        if (std::string(c.code).empty()) {
            // gtest evaluates the streamed text on failure, so error() is not asked of a result
            // that holds a caller.
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, FailureKind::Unauthenticated) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name;
        EXPECT_NE(result.error().message.find(c.wording), std::string::npos) << c.name << ": "
                                                                               << result.error().message;
    }
}

TEST_F(AuthTest, ReplayedRequestIdIsRefusedWhileItsDateIsValid) {
    auto request = build("projectCode=p1", "", "id-replay", now);
    ASSERT_TRUE(auth.authenticate(request.view()).ok());
    // The very same request, signature and date included, is refused on its id alone, and as a
    // conflict instead of a failed authentication.
    auto again = auth.authenticate(request.view());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, FailureKind::Conflict);
    EXPECT_EQ(again.error().code, "ReplayedRequest");

    // Once the date has left the window the date check refuses it, and the id is forgotten.
    now += minutes(16);
    EXPECT_EQ(auth.authenticate(request.view()).error().code, "RequestTimeTooSkewed");
}

TEST_F(AuthTest, RefusalsBeforeTheSignature) {
    struct Case {
        const char* name;
        // Runs on a request that is already signed. The lambdas in the table capture nothing,
        // which lets them convert to this plain function pointer.
        void (*spoil)(AuthTest::Built&);
        FailureKind kind;
        const char* code;
    };
    using K = FailureKind;
    // Each case spoils one part and expects the code for that part. The broken escape no longer
    // matches the signature either, yet InvalidQuery is expected, so the query has to be decoded
    // before signatures are compared. The authorization starts with the ak, which is why replacing
    // its first three characters names another key.
    const Case cases[] = {
        {"no authorization", [](Built& b) { b.authorization.clear(); }, K::Unauthenticated, "MissingAuthentication"},
        {"no request id", [](Built& b) { b.id.clear(); }, K::Unauthenticated, "MissingAuthentication"},
        {"no date", [](Built& b) { b.date.clear(); }, K::Unauthenticated, "MissingAuthentication"},
        {"scheme word in front", [](Built& b) { b.authorization = "QEL " + b.authorization; }, K::Unauthenticated,
         "MalformedAuthorization"},
        {"short signature", [](Built& b) { b.authorization.pop_back(); }, K::Unauthenticated, "MalformedAuthorization"},
        {"unknown key", [](Built& b) { b.authorization.replace(0, 3, "AK9"); }, K::Unauthenticated, "UnknownAccessKey"},
        {"impossible date", [](Built& b) { b.date = "20230230T120000Z"; }, K::Unauthenticated, "InvalidDate"},
        {"UTC-style date", [](Built& b) { b.date = "2023-11-14T12:00:00Z"; }, K::Unauthenticated, "InvalidDate"},
        {"broken escape", [](Built& b) { b.query = "projectName=%zz"; }, K::Invalid, "InvalidQuery"},
        {"no region", [](Built& b) { b.region.clear(); }, K::Invalid, "MissingRegionId"},
        {"region of another key", [](Built& b) { b.region = "r3"; }, K::Forbidden, "RegionNotAllowed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto request = build("projectName=x", "", "id-refuse-" + std::to_string(n++), now);
        c.spoil(request);
        auto result = auth.authenticate(request.view());
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error().message;
    }
}

TEST_F(AuthTest, ARefusedRequestDoesNotSpendItsId) {
    auto request = build("", "", "id-kept", now);
    request.region = "r3";
    ASSERT_EQ(auth.authenticate(request.view()).error().code, "RegionNotAllowed");
    // The id is the one just refused, and no new signature is needed because the region is not
    // signed. This passes only if an id is recorded after the other checks, the region's included;
    // otherwise a client could not correct its request and send it again.
    request.region = "r2";
    EXPECT_TRUE(auth.authenticate(request.view()).ok());
}

// admit() takes the ak, the id, the request's date and the current time, and yields true for an id
// not yet held and false for a repeat. An id is held until 900 seconds after its date, not after
// its arrival.
TEST(ReplayGuardTest, ForgetsIdsWhoseDateLeftTheWindow) {
    auto db = *Database::open(":memory:");
    ReplayGuard guard(*db);
    const std::time_t start = 1'000'000;
    EXPECT_TRUE(*guard.admit("AK1", "a", start, start));
    EXPECT_TRUE(*guard.admit("AK1", "b", start + 600, start));
    // At 900 seconds exactly the date would still be accepted, so the id must still be held; at
    // 901 below it is gone.
    EXPECT_FALSE(*guard.admit("AK1", "a", start, start + 900));
    EXPECT_TRUE(*guard.admit("AK2", "a", start, start + 900));  // the same id of another key
    EXPECT_TRUE(*guard.admit("AK1", "c", start + 901, start + 901));
    EXPECT_TRUE(*guard.admit("AK1", "a", start + 901, start + 901));  // "a" has expired by now
    // Expired ids take room until the sweep, at most a minute later: AK2's "a" goes then.
    EXPECT_TRUE(*guard.admit("AK1", "d", start + 1000, start + 1000));
    // Held now are AK1's "b", which lasts until start + 1500, and its "c", second "a" and "d".
    // Without the sweep AK2's "a" would make five.
    EXPECT_EQ(guard.size(), 4);
}

// A key holder sending as fast as the server answers must not pin memory without bound: an id
// costs a fixed size whatever its length, and one key may hold only its share.
TEST(ReplayGuardTest, AnIdCostsAtMost64BytesWhateverItsLength) {
    auto db = *Database::open(":memory:");
    // The share is set above the 200'000 ids sent below, so the per-key limit does not end the
    // loop early.
    ReplayGuard guard(*db, 1'000'000);
    const std::time_t now = 1'000'000;
    // With this tail an id alone is over 120 characters, so a guard that kept ids whole could not
    // stay within 64 bytes each.
    const std::string longTail(120, 'x');
    for (int i = 0; i < 200'000; ++i) {
        ASSERT_TRUE(*guard.admit("AK1", std::to_string(i) + longTail, now, now));
    }
    EXPECT_EQ(guard.size(), 200'000);
    EXPECT_LE(guard.bytes(), 64u * 200'000) << guard.bytes() / 200'000 << " bytes an id";
}

TEST(ReplayGuardTest, AKeyPastItsShareIsRefusedUntilItsIdsExpire) {
    auto db = *Database::open(":memory:");
    ReplayGuard guard(*db, 3);
    const std::time_t start = 1'000'000;
    // Each id is dated when it arrives, so the three expire 100 seconds apart and fill the share
    // of 3.
    for (std::time_t at : {start, start + 100, start + 200}) {
        ASSERT_TRUE(*guard.admit("AK1", "id-" + std::to_string(at), at, at));
    }
    auto refused = guard.admit("AK1", "one-more", start + 300, start + 300);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "TooManyRequests");
    EXPECT_EQ(refused.error().kind, FailureKind::TooMany);
    EXPECT_NE(refused.error().message.find("--key-request-limit"), std::string::npos);
    // The oldest id expires 900 s after its date: 601 s from now.
    EXPECT_EQ(refused.error().retryAfterSeconds, 601);
    EXPECT_TRUE(*guard.admit("AK2", "one-more", start + 300, start + 300)) << "another key keeps its share";
    // At start + 901 the first id has gone and two remain, so there is room for one more.
    EXPECT_TRUE(*guard.admit("AK1", "one-more", start + 901, start + 901)) << "the oldest id has expired";
}

// Ids survive a restart, and the whole ids earlier versions kept still count after the move to digests.
TEST(ReplayGuardTest, KeepsIdsAcrossARestartIncludingThoseOfEarlierVersions) {
    // The process id in the name keeps test runs at the same time apart, and the folder is cleared
    // first in case an earlier process with the same id left one.
    auto folder = std::filesystem::temp_directory_path() / ("replay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "db.sqlite").string();
    const std::time_t now = std::time(nullptr);
    {
        // The spent ids live in a database file of their own, next to the main one. This block
        // writes it in the older layout, where ak and id stand in one text with a blank between
        // them, and closes it before the guard opens.
        auto earlier = *Connection::open(path + ".replay", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(Succeeded(earlier.script("CREATE TABLE spent_request_ids (id TEXT PRIMARY KEY,"
                                             " expires INTEGER NOT NULL) WITHOUT ROWID")));
        ASSERT_TRUE(Succeeded(earlier.run("INSERT INTO spent_request_ids VALUES ('AK1 kept-by-old', ?1)",
                                          {std::int64_t{now + 300}})));
    }
    {
        // The block ends the life of guard and database, which stands for the restart; what
        // follows can know "kept-by-new" only from disk.
        auto db = *Database::open(path);
        ReplayGuard guard(*db);
        EXPECT_TRUE(*guard.admit("AK1", "kept-by-new", now, now));
    }
    auto db = *Database::open(path);
    ReplayGuard guard(*db);
    EXPECT_FALSE(*guard.admit("AK1", "kept-by-old", now, now));
    EXPECT_FALSE(*guard.admit("AK1", "kept-by-new", now, now));
    // The ak still counts after the reload: the same id under another key is new.
    EXPECT_TRUE(*guard.admit("AK2", "kept-by-new", now, now));
    std::filesystem::remove_all(folder);
}

TEST(QelDateTest, ReadsLocalWallClockTime) {
    auto at = Authenticator::Clock::from_time_t(1'700'000'000);
    // A round trip through the client's own writer, so the expected value does not depend on the
    // time zone of the machine.
    EXPECT_EQ(parseQelDate(orla::SignTimestamp(at)), std::optional<std::time_t>(1'700'000'000));
    // In turn: empty, no final Z, X in place of T, a letter in the day, month 13, and hour 24 with
    // minute 60.
    for (const char* bad : {"", "20231114T221320", "20231114X221320Z", "2023111AT221320Z", "20231314T221320Z",
                            "20231114T246000Z"}) {
        EXPECT_EQ(parseQelDate(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace local
