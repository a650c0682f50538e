// The overview query carries the service manager's status records, in the
// same order and shape as the service list.
#include <string>
#include <vector>

#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

class OverviewServices : public ServiceStack {};

TEST_F(OverviewServices, SameRecordsAsTheServiceList) {
  auto c = client();
  auto overview = c.get("/api/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  auto list = c.get("/api/services");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto got = overview.json()["services"];
  ASSERT_TRUE(got.is_array());
  std::vector<std::string> names;
  for (const auto& s : got) names.push_back(s["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "php", "mysql", "redis", "tomcat"}));
  EXPECT_EQ(got, list.json()["services"]);
  // Without programs laid out nothing is installed or running.
  for (const auto& s : got) {
    EXPECT_FALSE(s["installed"].get<bool>()) << s["name"];
    EXPECT_FALSE(s["running"].get<bool>()) << s["name"];
  }
}

class OverviewWithComponents : public WithComponents {};

TEST_F(OverviewWithComponents, StatesFollowTheActionsAtOnce) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto c = client();
  // The overview keeps the states it read for a moment; an action through
  // the panel has them read again at the next query.
  auto nginxRunning = [&] { return c.get("/api/overview").json()["services"][0]["running"]; };
  EXPECT_EQ(nginxRunning(), false);
  ASSERT_EQ(c.post("/api/services/nginx/start", "").status, 200);
  EXPECT_EQ(nginxRunning(), true);
  ASSERT_EQ(c.post("/api/services/nginx/stop", "").status, 200);
  EXPECT_EQ(nginxRunning(), false);
}

}  // namespace
}  // namespace vq::server::stacktest
