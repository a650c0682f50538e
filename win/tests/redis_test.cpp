// The RESP client over Winsock against a redis-server that the test script
// runs on the build machine's loopback (VQ_TEST_REDIS_PORT).
#include <gtest/gtest.h>

#include <cstdlib>

#include "redisc/client.h"
#include "support.h"

namespace vq::redisc {
namespace {

TEST(RedisWin, CommandsAndShutdownOverWinsock) {
  const char* port = std::getenv("VQ_TEST_REDIS_PORT");
  if (!port || !*port) GTEST_SKIP() << "VQ_TEST_REDIS_PORT not set (no redis-server)";
  const std::string addr = std::string("127.0.0.1:") + port;
  auto client = Client::dial(addr, "", 1, std::chrono::seconds(5));
  ASSERT_TRUE(client) << client.error().message;
  auto set = client->call({"SET", "vq:key", "中文 value"});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->text, "OK");
  auto get = client->call({"GET", "vq:key"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->text, "中文 value");
  auto missing = client->call({"GET", "vq:none"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->isNil());
  EXPECT_TRUE(client->close());

  ASSERT_TRUE(shutdown(addr, ""));
  EXPECT_TRUE(wintest::eventually(
      [&] { return !Client::dial(addr, "", 0, std::chrono::milliseconds(500)); }));
}

}  // namespace
}  // namespace vq::redisc
