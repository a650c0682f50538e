#include "features/cron/script_upgrade.h"

#include <algorithm>

#include "util/text.h"

namespace vq::features::cron {

namespace {

// The first lines of the backup scripts the task page generates.
constexpr std::string_view kGeneratedHeaders[] = {
    "# Varnoke 面板自动生成的 MySQL 备份脚本（POSIX shell）",
    "# Varnoke 面板自动生成的网站备份脚本（POSIX shell）",
};

constexpr std::string_view kPrivate = "umask 077";

}  // namespace

std::optional<std::string> upgradedBackupScript(std::string_view script) {
  const std::vector<std::string_view> lines = splitFileLines(script);
  if (std::ranges::find(kGeneratedHeaders, trimSpace(lines.front())) == std::end(kGeneratedHeaders))
    return std::nullopt;
  if (std::ranges::any_of(lines, [](std::string_view l) { return trimSpace(l) == kPrivate; }))
    return std::nullopt;
  // After the header comments, where the page puts it.
  std::size_t at = 0;
  while (at < script.size() && script[at] == '#') {
    const std::size_t end = script.find('\n', at);
    at = end == std::string_view::npos ? script.size() : end + 1;
  }
  std::string out(script.substr(0, at));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += kPrivate;
  out += '\n';
  out += script.substr(at);
  return out;
}

}  // namespace vq::features::cron
