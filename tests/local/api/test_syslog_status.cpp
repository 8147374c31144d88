// /v1/local/listWork shows the syslog listeners that store in the caller's tenant and region, with
// what they counted, and no one else's.
#include <gtest/gtest.h>

#include "local/service_fixture.h"

namespace local::testing {
namespace {

class SyslogStatusTest : public ServiceFixture {
protected:
    void SetUp() override {
        intake = [] {
            return std::vector<IntakeStatus>{
                {"tenant-a", "r1", {{"listener", "udp://127.0.0.1:5514"}, {"unitCode", "unit-a"}, {"kernelDropped", 3}}},
                {"tenant-b", "r1", {{"listener", "tcp://127.0.0.1:5515"}, {"unitCode", "unit-b"}, {"cutFrames", 1}}},
            };
        };
        ServiceFixture::SetUp();
    }
};

TEST_F(SyslogStatusTest, EachCallerSeesItsOwnListeners) {
    auto own = client("AK1", "r1").get("/v1/local/listWork").data();
    EXPECT_EQ(own["syslog"], Json::array({{{"listener", "udp://127.0.0.1:5514"}, {"unitCode", "unit-a"}, {"kernelDropped", 3}}}));
    EXPECT_EQ(own["total"], 0);
    auto other = client("AK2", "r1").get("/v1/local/listWork").data();
    ASSERT_EQ(other["syslog"].size(), 1u);
    EXPECT_EQ(other["syslog"][0]["unitCode"], "unit-b");
    EXPECT_EQ(client("AK1", "r2").get("/v1/local/listWork").data()["syslog"], Json::array());
}

}  // namespace
}  // namespace local::testing
