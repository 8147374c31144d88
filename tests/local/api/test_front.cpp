// The front's last resort: a fault inside the service is answered 500 InternalError in the usual
// envelope with the request's id, and what went wrong goes to the operator under that id, never to
// the client. And its own refusal of a busy server says when to ask again.

#include <stdexcept>

#include "local/service_fixture.h"

namespace local::testing {
namespace {

TEST(ServiceFrontTest, AFaultInTheServiceIsAnsweredInternalErrorAndOnlyTheOperatorHearsWhy) {
    testsupport::TempDir dir;
    auto opened = Database::open((dir.path() / "state.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto db = std::move(*opened);
    KeyRing keys;
    ASSERT_TRUE(Succeeded(keys.add(AccessKey{"AK1", "SK1", {"r1"}, "tenant-a"})));
    DownloadOptions downloadOptions;
    downloadOptions.directory = dir.path() / "downloads";
    auto started = Downloads::open(*db, downloadOptions);
    ASSERT_TRUE(started.ok()) << started.error();
    auto downloads = std::move(*started);
    {
        // A clock that fails stands for any fault the service does not turn into a reply itself.
        Service service(*db, keys, *downloads,
                        []() -> Authenticator::Clock::time_point { throw std::runtime_error("secret detail"); });
        ServiceFront front(service);
        SignedClient client(0, "AK1", "SK1", "r1", &front);

        ::testing::internal::CaptureStderr();
        Answer answer = client.send("GET", "/v1/project/count", "", "", "front-fault-7");
        const std::string logged = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.code(), "InternalError");
        EXPECT_EQ(answer.envelope.value("message", ""), "internal error");
        EXPECT_EQ(answer.envelope.value("requestId", ""), "front-fault-7");
        EXPECT_EQ(answer.envelope.dump().find("secret detail"), std::string::npos) << answer.envelope.dump();
        EXPECT_NE(logged.find("internal error in request front-fault-7: secret detail\n"), std::string::npos)
            << logged;
        // A busy server tells the client, collectors included, when to ask again; other refusals do not.
        EXPECT_NE(front.refusal(503, "ServerBusy", "busy", nullptr).extraHeaders.find("Retry-After: 1\r\n"),
                  std::string::npos);
        EXPECT_EQ(front.refusal(413, "PayloadTooLarge", "large", nullptr).extraHeaders.find("Retry-After"),
                  std::string::npos);
    }
    downloads.reset();
    EXPECT_TRUE(Succeeded(db->close()));
}

}  // namespace
}  // namespace local::testing
