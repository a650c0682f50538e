/*
 * Builds two start-up texts, the banner and the default-account notice, and returns them to the
 * caller without printing or logging. componentChecks turns a fixed table into pairs of label and
 * path, asking the caller's binaryPath for the programs. bannerText then tests those paths on
 * disk, so a mark shows the state at the time the text is built.
 */
#include "app/banner.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/service.h"
#include "util/version.h"

namespace vq::app {

namespace {

// Label and component key in the banner's order; Tomcat is checked by its
// bootstrap jar, the JDK by the program that runs Tomcat.
struct CheckRow {
  std::string_view label;
  // Empty means binaryPath is not asked; componentChecks then builds the path from the service
  // folder.
  std::string_view key;
};
constexpr CheckRow kChecks[] = {
    {"Nginx", "nginx"}, {"PHP", "php"}, {"MySQL", "mysql"},
    {"Redis", "redis"}, {"Tomcat", ""}, {"JDK8", "tomcat"},
};

// The error_code overload keeps an unreadable place from throwing at start-up; it shows as
// missing, as an empty path does.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

}  // namespace

std::vector<ComponentCheck> componentChecks(
    const fs::path& root, const config::Config& cfg,
    const std::function<fs::path(std::string_view key)>& binaryPath) {
  std::vector<ComponentCheck> out;
  for (const auto& row : kChecks) {
    fs::path path = row.key.empty() ? cfg.serviceDir(root) / "tomcat" / "bin" / "bootstrap.jar"
                                    : binaryPath(row.key);
    out.push_back({std::string(row.label), path});
  }
  return out;
}

std::string bannerText(const fs::path& root, const config::Config& cfg,
                       const std::vector<ComponentCheck>& checks) {
  const std::string rule(38, '=');
  std::string out = rule + "\n";
  out += " Varnoke 离线集成环境管理面板\n";
  out += fmt::format(" 系统: {}/{}  版本: {}\n", platform::osName(), platform::archName(),
                     kPanelVersion);
  out += fmt::format(" 根目录: {}\n", platform::pathToUtf8(root));
  out += fmt::format(" 面板地址: http://{}\n", cfg.bindAddr());
  out += " 组件检测:\n";
  for (const auto& c : checks) {
    // Both marks fill seven columns where a Chinese character takes two (4 + 3 spaces, 6 + 1), so
    // the labels line up.
    out += fmt::format(" {}{}  {}\n", pathExists(c.path) ? "[OK]   " : "[缺失] ", c.label,
                       platform::pathToUtf8(c.path));
  }
  out += fmt::format("{}\n", platform::serviceRegistration().bannerNote);
  out += rule + "\n";
  return out;
}

std::string defaultAccountNotice(const fs::path& passwordFile, std::string_view username) {
  return fmt::format(
      "未发现 {}，已生成默认超级管理员: "
      "{}，密码为部署时设定的初始密码（删除该文件并重启面板即可恢复默认）",
      platform::pathToUtf8(passwordFile), username);
}

}  // namespace vq::app
