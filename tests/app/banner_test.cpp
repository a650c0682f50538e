/*
 * Checks the start-up texts against exact Chinese wording: the whole banner for a root with some
 * components planted, the service note for each kind of system, and the notice about the default
 * account. The expected banner is built from the same root and platform names as the real one, so
 * the test holds on different machines.
 */
#include "app/banner.h"

#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/os.h"
#include "platform/service.h"
#include "support/temp_dir.h"

namespace vq::app {
namespace {

TEST(Banner, FourteenLinesWithComponentMarks) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  config::Config cfg = config::defaultConfig();
  cfg.port = 18123;
  cfg.panel.bind = "127.0.0.1";
  const fs::path svc = cfg.serviceDir(root);
  fs::create_directories(svc / "nginx");
  std::ofstream(svc / "nginx" / "nginx.bin") << "x";
  fs::create_directories(svc / "tomcat" / "bin" / "bootstrap.jar");  // a folder counts as present

  // The callback stands in for the program lookup. A path that does not exist is still printed
  // beside the missing mark, while an empty one leaves nothing after the name, as in the JDK8
  // line. Tomcat counts as present through its jar, although its key yields no path here.
  auto checks = componentChecks(root, cfg, [&](std::string_view key) -> fs::path {
    if (key == "nginx") return svc / "nginx" / "nginx.bin";
    if (key == "tomcat") return {};  // no JDK
    return svc / std::string(key) / "missing";
  });
  const std::string text = bannerText(root, cfg, checks);
  const std::string rule(38, '=');
  const std::string note(platform::serviceRegistration().bannerNote);
  const std::string want =
      rule + "\n" + " Varnoke 离线集成环境管理面板\n" +
      " 系统: " + std::string(platform::osName()) + "/" + std::string(platform::archName()) +
      "  版本: 1.0.0\n" + " 根目录: " + root.string() + "\n" +
      " 面板地址: http://127.0.0.1:18123\n" + " 组件检测:\n" + " [OK]   Nginx  " +
      (svc / "nginx" / "nginx.bin").string() + "\n" + " [缺失] PHP  " +
      (svc / "php" / "missing").string() + "\n" + " [缺失] MySQL  " +
      (svc / "mysql" / "missing").string() + "\n" + " [缺失] Redis  " +
      (svc / "redis" / "missing").string() + "\n" + " [OK]   Tomcat  " +
      (svc / "tomcat" / "bin" / "bootstrap.jar").string() + "\n" + " [缺失] JDK8  \n" + note +
      "\n" + rule + "\n";
  EXPECT_EQ(text, want);
}

TEST(Banner, NoteNamesTheWayToRegisterTheServiceOfThisSystem) {
  const std::string text = bannerText("/r", config::defaultConfig(), {});
  const std::string windows =
      " 说明: 服务由面板托管；开机自启请用 varnoke-service 脚本注册系统服务";
  const std::string systemd =
      " 说明: 服务由面板托管；开机自启请用 packaging/varnoke.service 注册 systemd 服务";
  const std::string& want = platform::isWindows() ? windows : systemd;
  // The newlines on both sides make the note match as a whole line.
  EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << text;
  // The banner shows only this system's note, so the table is read directly to check both wordings
  // on either system.
  EXPECT_EQ(platform::kServiceRegistration[0].bannerNote, windows);
  EXPECT_EQ(platform::kServiceRegistration[1].bannerNote, systemd);
}

TEST(Banner, DefaultAccountNoticeNamesFileAndUserButNoPassword) {
  std::string notice = defaultAccountNotice("/r/panel/config/pwd.conf", "admin");
  // Start and end are fixed word for word; the middle need only mention the initial password.
  EXPECT_TRUE(notice.starts_with("未发现 /r/panel/config/pwd.conf，已生成默认超级管理员: admin"))
      << notice;
  EXPECT_TRUE(notice.ends_with("（删除该文件并重启面板即可恢复默认）")) << notice;
  EXPECT_NE(notice.find("初始密码"), std::string::npos);
}

}  // namespace
}  // namespace vq::app
