// The one-time initialisation of the MySQL data folder.
#include "config/root_files.h"
#include "gen/gen.h"
#include "platform/file.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "platform/site_account.h"
#include "services/manager.h"

namespace vq::services {

namespace {

constexpr std::string_view kInitRunning = "MySQL 正在初始化";

}  // namespace

bool Manager::mysqlInitRunning() {
  std::lock_guard lock(mu_);
  return mysqlInitRunning_;
}

Outcome Manager::mySqlInit(const std::string& rootPassword) {
  {
    std::lock_guard lock(mu_);
    if (mysqlInitRunning_) return {"", fail(std::string(kInitRunning))};
    mysqlInitRunning_ = true;
  }
  Outcome out = initialiseMySQL(rootPassword);
  std::lock_guard lock(mu_);
  mysqlInitRunning_ = false;
  return out;
}

Outcome Manager::initialiseMySQL(const std::string& rootPassword) {
  // The configuration lock is held only to read the configuration and to
  // write my.ini from it: the set-up program, which may take minutes, runs
  // without it, so that the rest of the panel answers meanwhile.
  config::Config c;
  fs::path pending, mysqld;
  LaunchFacts launchFacts;
  {
    std::lock_guard lock(shared_.mu);
    c = cfg();
    if (c.mySqlInitialized(root_)) return {"数据目录已初始化，无需重复操作", ok()};
    // Written first and removed last: until then the folder does not count
    // as initialised, here or in any other process, also after a cut-off
    // set-up.
    pending = config::mySqlInitPendingMarker(c.mySqlDataDir(root_));
    // A set-up cut short left its marker and a half-made folder, on which a
    // second run would only add what the first had not made: it is moved
    // aside (never removed: it may be all someone has) and made anew.
    if (platform::entryExists(pending) && platform::entryExists(c.mySqlDataDir(root_))) {
      fs::path aside = c.mySqlDataDir(root_);
      aside += ".unfinished-" + config::newHexId(4);
      std::error_code ec;
      fs::rename(c.mySqlDataDir(root_), aside, ec);
      if (ec) {
        return {"", failf("初始化失败: 无法移开未完成的数据目录 {}: {}",
                          platform::pathToUtf8(c.mySqlDataDir(root_)), ec.message())};
      }
    }
    if (auto st = platform::makeDirs(pending.parent_path()); !st) return {"", st};
    if (auto st = platform::writeFileAtomic(pending, "", fs::perms(0644)); !st) return {"", st};
    if (auto st = prep_.mysqlIni(root_, c); !st) return {"", st};
    mysqld = binaryPath("mysql");
    launchFacts = facts();
  }
  if (!gen::fileExists(mysqld))
    return {"", failf("未找到 mysqld：{}", platform::pathToUtf8(mysqld))};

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
    if (!versionText.empty())
      versions_["mysql"] = VersionEntry{versionText, std::chrono::steady_clock::now()};
  }
  // The server's bootstrap runs as the account that runs the server, which
  // must write the data folder and the error log.
  const StartSpec launch = buildStartSpec("mysql", root_, c, launchFacts, hostOS());
  if (auto lines = handOverToAccount(launch, root_); !lines.empty()) {
    return {"", failf("初始化失败: {}", lines.front())};
  }
  // The password is in the file only while the set-up runs; the file is
  // the panel's (and the server's account's, which may read it itself).
  const fs::path rootSql = rootPassword.empty() ? fs::path() : config::mySqlRootSqlFile(root_, c);
  const CommandLine cmd = mysqlInitCommand(root_, c, versionText, launchFacts, hostOS(), rootSql);
  if (!gen::fileExists(cmd.program)) {
    return {"", failf("未找到 {}：{}", platform::pathToUtf8(cmd.program.filename()),
                      platform::pathToUtf8(cmd.program))};
  }
  if (!rootSql.empty()) {
    Status st = platform::writeFileAtomic(rootSql, mysqlRootSql(versionText, rootPassword),
                                          fs::perms(0600));
    if (st && !launch.runAs.empty()) st = platform::handOverFile(rootSql, launch.runAs);
    if (!st) {
      std::error_code ec;
      fs::remove(rootSql, ec);
      return {"", failf("初始化失败: {}", st.error().message)};
    }
  }
  Outcome out = runCmd(cmd, timing_.longLimit);
  if (!rootSql.empty()) {
    std::error_code ec;
    fs::remove(rootSql, ec);
  }
  if (out.status) {
    std::error_code ec;
    if (!fs::remove(pending, ec) && ec) {
      return {"",
              failf("初始化失败: 无法删除 {}: {}", platform::pathToUtf8(pending), ec.message())};
    }
    return {"MySQL 数据目录初始化完成", ok()};
  }
  return {out.text, failf("初始化失败: {}\n{}", out.status.error().message, out.text)};
}

}  // namespace vq::services
