#include "txn/save_plan.h"

#include "gen/gen.h"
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

}  // namespace

Status commitPlan(const fs::path& root, Config& cfg, const SavePlan& plan) {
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
      return fail(st.error().wrap(step.errorPrefix));
    }
  }
  if (auto st = cfg.Save(root); !st) {
    cfg = before;
    undoSteps(root, before, plan.steps, snaps, plan.steps.size());
    return fail(st.error().wrap(plan.saveErrorPrefix));
  }
  return ok();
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
  return {errorPrefix, gen::GenerateNginx, nginxFiles};
}

GenStep regenNginxStep(std::string_view errorPrefix) {
  return {errorPrefix, regenerateNginxFiles, nginxFiles};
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
  };
}

}  // namespace vq::server
