#pragma once
// The transactional save every feature that changes the configuration goes
// through: apply the change in memory, write the files generated from it,
// save config.json, and undo all of it when any step fails, so that
// config.json always describes the files beside it.
//
//   SavePlan plan{
//       .apply = [&](Config& c) { c.sites.push_back(site); },
//       .steps = {regenNginxStep("配置重建失败: ")},
//       .saveErrorPrefix = "保存配置失败: ",
//   };
//   std::lock_guard lock(shared.mu);
//   if (auto st = commitPlan(root, shared.cfg, plan); !st) ...answer 500
//   ...then reload or restart, which may read the saved configuration.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "txn/snapshot.h"
#include "util/error.h"

namespace vq::server {

namespace fs = std::filesystem;

// One generator run over the changed configuration.
struct GenStep {
  using Run = std::function<Status(const fs::path& root, const config::Config&)>;
  using Touches = std::function<std::vector<Touched>(const fs::path& root, const config::Config&)>;

  std::string_view errorPrefix;  // before the cause when the step fails
  Run run;
  // What the step may write, snapshotted before it runs and put back by an
  // undo. Null, or a snapshot that could not be taken: the undo runs the
  // step again over the previous configuration instead.
  Touches touches;
};

struct SavePlan {
  std::function<void(config::Config&)> apply;
  std::vector<GenStep> steps;  // in order, after apply
  std::string_view saveErrorPrefix = "保存失败: ";
};

// Runs the plan over cfg; the caller holds the configuration lock. On a
// failure cfg is back as it was, every file the steps wrote is put back
// (newest first), and the error is the failing step's prefix and its cause.
Status commitPlan(const fs::path& root, config::Config& cfg, const SavePlan& plan);

// A step's touches for one file at a place the configuration names
// (relative: below that place, as "conf/server.xml" below JavaDir).
GenStep::Touches fileAt(fs::path (config::Config::*place)(const fs::path&) const,
                        const char* relative = nullptr);

// Every file of the Nginx set: the main file, the bans file and the regular
// files directly inside vhost/ and vhost/extra/ (the .conf.bak copies of
// closed sites included).
std::vector<Touched> nginxFiles(const fs::path& root, const config::Config& c);

// The Nginx set generated from the configuration (gen::GenerateNginx).
GenStep nginxFilesStep(std::string_view errorPrefix);
// The generation half of regenNginx: the maintenance page brought up to
// date, then the Nginx set. reloadNginxOnly after the save is the other
// half.
GenStep regenNginxStep(std::string_view errorPrefix);
// The TLS lines of one site's own file rewritten to follow its ssl block
// (gen::PatchSiteSSL): a hand-edited file keeps everything else, and the
// generator leaves such a file alone. A site that is gone is skipped.
GenStep patchSiteSSLStep(const std::string& siteId, std::string_view errorPrefix);

}  // namespace vq::server
