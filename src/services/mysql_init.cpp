// The one-time initialisation of the MySQL data folder.
#include "gen/gen.h"
#include "platform/path_text.h"
#include "services/manager.h"

namespace vq::services {

Outcome Manager::MySQLInit() {
  const auto& c = cfg();
  if (c.MySQLInitialized(root_)) return {"数据目录已初始化，无需重复操作", ok()};
  if (auto st = prep_.mysqlIni(root_, c); !st) return {"", st};
  const fs::path mysqld = BinaryPath("mysql");
  if (!gen::fileExists(mysqld)) return {"", failf("未找到 mysqld：{}", pathToUtf8(mysqld))};

  // The version text tells MariaDB from MySQL; it is needed now, so a cold
  // cache is filled by a probe of its own (bounded like every probe).
  std::string versionText;
  {
    std::lock_guard lock(vmu_);
    if (auto it = versions_.find("mysql"); it != versions_.end()) versionText = it->second.text;
  }
  if (versionText.empty()) {
    versionText = probe(versionCommand("mysql", mysqld));
    std::lock_guard lock(vmu_);
    versions_["mysql"] = VersionEntry{versionText, std::chrono::steady_clock::now()};
  }
  const CommandLine cmd = mysqlInitCommand(root_, c, versionText, facts(), hostOS());
  if (!gen::fileExists(cmd.program)) {
    return {"",
            failf("未找到 {}：{}", pathToUtf8(cmd.program.filename()), pathToUtf8(cmd.program))};
  }
  Outcome out = runCmd(cmd, timing_.longLimit);
  if (out.status) return {"MySQL 数据目录初始化完成", ok()};
  return {out.text, failf("初始化失败: {}\n{}", out.status.error().message, out.text)};
}

}  // namespace vq::services
