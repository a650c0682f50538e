// The built program started on a root whose ban store already holds a ban
// of 127.0.0.1 that has run out, with Debian's nginx as its only component:
// Nginx refuses the first request (the deny list was written before Nginx
// started), and the expiry loop then lifts the ban and Nginx lets the
// address in again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "features/waf/ban_store.h"
#include "features/waf/waf_time.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "vq_test_paths.h"

namespace vq::features::waf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vq::test::readAll;
using vq::test::writeAll;

// Nginx's program and the two files its prefix folder must hold.
void layOutNginx(const std::filesystem::path& root) {
  const std::filesystem::path nginx = root / "service/linux/nginx";
  std::filesystem::create_directories(nginx / "sbin");
  std::filesystem::create_directories(nginx / "logs");
  std::filesystem::create_directories(nginx / "temp");
  std::filesystem::create_directories(nginx / "conf");
  std::filesystem::create_symlink("/usr/sbin/nginx", nginx / "sbin/nginx");
  std::filesystem::copy_file("/etc/nginx/mime.types", nginx / "conf/mime.types");
  std::filesystem::copy_file("/etc/nginx/fastcgi_params", nginx / "conf/fastcgi_params");
}

TEST(WafBoot, BansHoldFromTheFirstRequestAndRunOutThroughTheLoop) {
  if (!std::filesystem::exists("/usr/sbin/nginx") ||
      !std::filesystem::exists("/etc/nginx/mime.types"))
    GTEST_SKIP() << "nginx is not installed";
  test::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "root";
  const int panelPort = test::freeLoopbackPort();
  int nginxPort = test::freeLoopbackPort(), sitePort = test::freeLoopbackPort();
  while (nginxPort == panelPort) nginxPort = test::freeLoopbackPort();
  while (sitePort == panelPort || sitePort == nginxPort) sitePort = test::freeLoopbackPort();
  // A site that serves a file: the probe server's fixed answer comes
  // before any access rule, so only a site shows the deny list at work.
  writeAll(root / "panel/config/config.json",
           fmt::format(R"({{"port": {}, "panel": {{"bind": "127.0.0.1"}}, "nginx": {{"port": {}}},)"
                       R"( "sites": [{{"id": "b00t", "name": "boot", "domain": "boot.test",)"
                       R"( "root": "www/boot", "port": {}}}]}})",
                       panelPort, nginxPort, sitePort));
  writeAll(root / "www/boot/index.html", "boot page\n");
  layOutNginx(root);
  // Ran out a minute ago, still marked as in force: edited by hand, or the
  // panel was not running when it ended.
  features::waf::BanFile bans;
  features::waf::BanRecord r;
  r.id = "0123456789ab";
  r.ip = "127.0.0.1";
  r.reason = "手动封锁";
  r.startTime = features::waf::wallText(features::waf::wallNow() - 2min);
  r.duration = 1;
  r.status = "banned";
  bans.records.push_back(r);
  ASSERT_TRUE(features::waf::saveBans(features::waf::bansPath(root), bans));

  test::ChildProcess panel(VQ_BINARY, {"-root", root.string()}, tmp.path() / "panel.log");
  ASSERT_TRUE(panel.started()) << panel.error();
  auto fetch = [&] {
    test::HttpRequest req;
    req.headers = {{"Host", "boot.test"}};
    req.timeout = 5s;
    return test::sendRequest(static_cast<uint16_t>(sitePort), req);
  };
  test::HttpResponse first;
  ASSERT_TRUE(test::eventually(
      [&] {
        first = fetch();
        return first.status != 0;
      },
      20s, 50ms))
      << panel.log();
  EXPECT_EQ(first.status, 403) << first.body << "\n" << panel.log();
  EXPECT_NE(readAll(root / "panel/config/nginx/banned_ips.conf").find("deny 127.0.0.1;"),
            std::string::npos);

  // One expiry period, then the reload.
  EXPECT_TRUE(test::eventually([&] { return fetch().status == 200; }, 60s, 500ms)) << panel.log();
  auto after = features::waf::loadBans(features::waf::bansPath(root));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->records.size(), 1u);
  EXPECT_EQ(after->records[0].status, "unbanned");
  EXPECT_TRUE(features::waf::readWallText(after->records[0].endTime).has_value())
      << after->records[0].endTime;
  EXPECT_EQ(readAll(root / "panel/config/nginx/banned_ips.conf"),
            "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\n");

  auto stopped = platform::runCommand(
      {.program = VQ_BINARY, .args = {"-root", root.string(), "stop"}, .timeout = 60s});
  EXPECT_TRUE(stopped && stopped->success()) << (stopped ? stopped->output : "");
  panel.stop();
  EXPECT_TRUE(test::processesMentioning(root.string()).empty());
}

}  // namespace
}  // namespace vq::features::waf
