#include "txn/save_plan.h"

#include <chrono>

#include "gen/gen.h"
#include "platform/process.h"
#include "services/launch.h"
#include "txn/nginx_regen.h"
#include "util/log.h"

namespace vq::server {

namespace {

using config::Config;

using StepSnapshots = std::vector<FileSnapshot>;

bool allTaken(const StepSnapshots& snaps) {
  for (const auto& s : snaps) {
    if (!s.taken) return false;
  }
  return true;
}

// Puts back what steps [0, count) wrote, newest first.
void undoSteps(const fs::path& root, const Config& before, const std::vector<GenStep>& steps,
               const std::vector<StepSnapshots>& snaps, size_t count) {
  for (size_t i = count; i-- > 0;) {
    Status st;
    if (steps[i].touches && allTaken(snaps[i])) {
      for (size_t j = snaps[i].size(); j-- > 0;) {
        if (auto one = restoreSnapshot(snaps[i][j]); !one && st) st = std::move(one);
      }
    } else {
      st = steps[i].run(root, before);
    }
    if (!st) logf("恢复配置文件失败: {}", st.error().message);
  }
}

bool writesNginx(const SavePlan& plan) {
  for (const auto& step : plan.steps) {
    if (step.writesNginx) return true;
  }
  return false;
}

std::unexpected<SaveFailure> failed(std::string message,
                                    std::optional<std::string> nginxOutput = std::nullopt) {
  return std::unexpected(SaveFailure{std::move(message), std::move(nginxOutput)});
}

}  // namespace

json::Value saveFailureBody(const SaveFailure& f) {
  json::Value out = {{"error", f.message}, {"ok", false}};
  if (f.nginxOutput) out["output"] = *f.nginxOutput;
  return out;
}

std::optional<std::string> nginxRefusal(const fs::path& root, const Config& c) {
  using namespace std::chrono_literals;
  const fs::path exe = gen::NginxExe(root, c);
  if (!gen::fileExists(exe)) return std::nullopt;
  const auto run = platform::runCommand(services::commandSpec(
      services::nginxTestCommand(root, c, exe), platform::WindowMode::kHiddenNoWindow, 10s));
  if (!run) return run.error().message;
  if (auto bad = run->failure()) return run->output.empty() ? bad->message : run->output;
  return std::nullopt;
}

SaveStatus commitPlan(const fs::path& root, Config& cfg, const SavePlan& plan) {
  const Config before = cfg;
  plan.apply(cfg);

  std::vector<StepSnapshots> snaps;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const GenStep& step = plan.steps[i];
    StepSnapshots taken;
    if (step.touches) {
      for (const auto& what : step.touches(root, cfg)) taken.push_back(takeSnapshot(what));
    }
    snaps.push_back(std::move(taken));
    if (auto st = step.run(root, cfg); !st) {
      cfg = before;
      undoSteps(root, before, plan.steps, snaps, i + 1);
      return failed(std::string(step.errorPrefix) + st.error().message);
    }
  }
  if (writesNginx(plan)) {
    if (auto refused = nginxRefusal(root, cfg)) {
      cfg = before;
      undoSteps(root, before, plan.steps, snaps, plan.steps.size());
      return failed(std::string(kNginxTestRefused), std::move(refused));
    }
  }
  if (auto st = cfg.Save(root); !st) {
    cfg = before;
    undoSteps(root, before, plan.steps, snaps, plan.steps.size());
    return failed(std::string(plan.saveErrorPrefix) + st.error().message);
  }
  return {};
}

GenStep::Touches fileAt(fs::path (Config::*place)(const fs::path&) const, const char* relative) {
  return [place, relative](const fs::path& root, const Config& c) {
    fs::path p = (c.*place)(root);
    return std::vector<Touched>{{relative ? p / relative : p, Keep::kFile}};
  };
}

std::vector<Touched> nginxFiles(const fs::path& root, const Config& c) {
  const fs::path vhost = c.NginxVhostDir(root);
  // Folders before what lies inside them: an undo goes backwards.
  return {{c.NginxConf(root), Keep::kFile},
          {gen::BannedIPsPath(root, c), Keep::kFile},
          {vhost, Keep::kFolderFiles},
          {vhost / "extra", Keep::kFolderFiles}};
}

GenStep nginxFilesStep(std::string_view errorPrefix) {
  return {errorPrefix, gen::GenerateNginx, nginxFiles, true};
}

GenStep regenNginxStep(std::string_view errorPrefix) {
  return {errorPrefix, regenerateNginxFiles, nginxFiles, true};
}

GenStep patchSiteSSLStep(const std::string& siteId, std::string_view errorPrefix) {
  return {
      errorPrefix,
      [siteId](const fs::path& root, const Config& c) -> Status {
        const config::Site* s = c.FindSite(siteId);
        return s ? gen::PatchSiteSSL(root, c, *s) : ok();
      },
      [siteId](const fs::path& root, const Config& c) {
        std::vector<Touched> out;
        if (const config::Site* s = c.FindSite(siteId)) {
          out.push_back({gen::SiteConfPath(root, c, *s)});
        }
        return out;
      },
      true,
  };
}

}  // namespace vq::server
