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
//   if (auto st = commitPlan(root, shared.cfg, plan); !st)
//     ...answer st.error().status() with saveFailureBody(st.error())
//   ...then reload or restart, which may read the saved configuration.
//
// A plan with a step that writes Nginx files has Nginx test the new files
// (when the Nginx program is there) before anything is kept: a value Nginx
// refuses would otherwise stop every later reload, and Nginx's next start.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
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
  // The step writes Nginx files: the plan is kept only when Nginx's
  // configuration test passes over them.
  bool writesNginx = false;
};

struct SavePlan {
  std::function<void(config::Config&)> apply;
  std::vector<GenStep> steps;  // in order, after apply
  std::string_view saveErrorPrefix = "保存失败: ";
};

inline constexpr std::string_view kNginxTestRefused = "Nginx 配置检测未通过，已还原";

struct SaveFailure {
  // The failing step's prefix and its cause, or kNginxTestRefused.
  std::string message;
  // What Nginx's test printed when it refused the new files.
  std::optional<std::string> nginxOutput = std::nullopt;

  // A refused value is the request's fault; anything else the server's.
  int status() const { return nginxOutput ? 400 : 500; }
};
using SaveStatus = std::expected<void, SaveFailure>;

// The answer's body: {"error", "ok": false} and, after Nginx's refusal,
// its output as "output".
json::Value saveFailureBody(const SaveFailure& f);

// Runs the plan over cfg; the caller holds the configuration lock. On a
// failure cfg is back as it was, every file the steps wrote is put back
// (newest first), and the failure names the failing step (its prefix and
// cause) or Nginx's refusal of the new files.
SaveStatus commitPlan(const fs::path& root, config::Config& cfg, const SavePlan& plan);

// Nginx's configuration test over the files as they now stand: its output
// when Nginx refuses them (or the test could not run to its end), nothing
// when they pass or no Nginx program is there.
std::optional<std::string> nginxRefusal(const fs::path& root, const config::Config& c);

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
