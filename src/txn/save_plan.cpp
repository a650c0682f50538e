#include "txn/save_plan.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "gen/gen.h"
#include "gen/overwrites.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "services/launch.h"
#include "services/manager.h"
#include "txn/nginx_last_good.h"
#include "txn/nginx_regen.h"
#include "txn/nginx_strays.h"
#include "util/log.h"

namespace vq::txn {

namespace {

using vq::config::Config;

using StepSnapshots = std::vector<FileSnapshot>;

bool allTaken(const StepSnapshots& snaps) {
  for (const auto& s : snaps) {
    if (!s.taken) return false;
  }
  return true;
}

// A step's undo is the snapshots beside it (taken before it ran, or made
// from what its writes recorded).
bool undoneBySnapshots(const GenStep& step, const StepSnapshots& snaps) {
  return (step.touches || step.recordsWrites) && allTaken(snaps);
}

// The recorded writes as snapshots of single files, oldest first.
StepSnapshots snapshotsOf(gen::OverwriteRecord record) {
  StepSnapshots out;
  for (auto& f : record.files) {
    FileSnapshot snap;
    snap.path = std::move(f.path);
    snap.taken = true;
    snap.existed = f.was.has_value();
    if (f.was) snap.files.push_back({"", std::move(*f.was), f.perms});
    out.push_back(std::move(snap));
  }
  if (!record.complete) out.push_back(FileSnapshot{});  // not taken
  return out;
}

// Puts back what steps [0, count) wrote, newest first.
void undoSteps(const std::filesystem::path& root, const Config& before,
               const std::vector<GenStep>& steps, const std::vector<StepSnapshots>& snaps,
               size_t count) {
  for (size_t i = count; i-- > 0;) {
    Status st;
    if (undoneBySnapshots(steps[i], snaps[i])) {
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

namespace {

// What the change wrote, as far as its snapshots tell.
struct Written {
  std::vector<std::filesystem::path> files;
  // A step that writes Nginx files without a full snapshot: it might have
  // written any of them.
  bool unknown = false;
};

Written writtenBy(const SavePlan& plan, const std::vector<StepSnapshots>& snaps) {
  Written out{plan.writtenBefore, false};
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (plan.steps[i].writesNginx && !undoneBySnapshots(plan.steps[i], snaps[i])) {
      out.unknown = true;
    }
    for (const auto& snap : snaps[i]) {
      for (auto& p : changedSince(snap)) out.files.push_back(std::move(p));
    }
  }
  return out;
}

// Whether Nginx's failure lies in a file that the change did not write.
bool failsElsewhere(const std::optional<NginxFault>& fault, const Written& w) {
  if (!fault) return false;
  const std::filesystem::path file = platform::pathFromUtf8(fault->file);
  return !w.unknown && !namesOneOf(file, w.files);
}

// Nginx stops at the first error, so a file broken elsewhere hides what
// it would say of the change's own files: they are tested again with the
// site files behind that failure left out, until the test passes (the
// change is not to blame) or fails in a file of the change (the refusal's
// output). Each broken file costs one more test.
std::optional<std::string> ownRefusal(const std::filesystem::path& root, const config::Config& cfg,
                                      NginxFault fault, const Written& w) {
  std::vector<std::filesystem::path> left;
  while (true) {
    const size_t before = left.size();
    for (auto& f : siteFilesNaming(root, cfg, platform::pathFromUtf8(fault.file))) {
      if (!namesOneOf(f, left)) left.push_back(std::move(f));
    }
    if (left.size() == before) return std::nullopt;  // nothing more to leave out
    auto refused = nginxRefusalWithout(root, cfg, left);
    if (!refused) return std::nullopt;
    auto next = nginxFault(*refused);
    if (!failsElsewhere(next, w)) return refused;
    fault = std::move(*next);
  }
}

}  // namespace

namespace {

std::string joined(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : "、") + platform::pathToUtf8(f);
  return out;
}

}  // namespace

std::string heldBackText(const NginxHeldBack& held) {
  if (held.fallback && held.fault) {
    std::string out = fmt::format("，但 {} 未通过检测: {}", held.fault->file, held.fault->line);
    if (!held.fallback->replaced.empty()) {
      out += "，在修复之前 " + joined(held.fallback->replaced) + " 沿用上次检测通过的副本";
    }
    if (!held.fallback->standIn.empty()) {
      out += "，在修复之前 " + joined(held.fallback->standIn) + " 的站点显示维护页";
    }
    if (!held.fallback->left.empty()) out += "，在修复之前不加载 " + joined(held.fallback->left);
    return out;
  }
  if (!held.fault) {
    std::string first = held.output.substr(0, held.output.find('\n'));
    return fmt::format("Nginx 无法加载新配置: {}，运行中的 Nginx 保持原配置", first);
  }
  return fmt::format("在修复 {} 之前 Nginx 无法加载新配置: {}，运行中的 Nginx 保持原配置",
                     held.fault->file, held.fault->line);
}

std::string notesText(const SaveKept& kept) {
  std::string out;
  for (const auto& n : kept.notes) out += "，" + n;
  return out;
}

SaveStatus commitPlan(const std::filesystem::path& root, config::Config& cfg,
                      const SavePlan& plan) {
  const config::Config before = cfg;
  plan.apply(cfg);
  // Before the steps: the generation would delete a stray file, and write a
  // missing hand-edited one as generated.
  StrayMoves strays;
  std::vector<std::string> missing;
  // Looked at before the steps, which write the main file as generated: with
  // a site file known broken, a reload would only be refused.
  services::Manager* live = plan.liveNginx;
  // The main file as it stood goes back with an undo too: a fallback
  // written for the new set does not stay.
  FileSnapshot mainBefore;
  if (writesNginx(plan)) {
    mainBefore = takeSnapshot({cfg.nginxConf(root), Keep::kFile});
    strays = recycleStraySiteFiles(root, cfg, before);
    missing = missingHandEdits(root, cfg);
    if (live && fallbackMainInPlace(root, cfg)) live = nullptr;
  }

  std::vector<StepSnapshots> snaps;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const GenStep& step = plan.steps[i];
    StepSnapshots taken;
    if (step.touches) {
      for (const auto& what : step.touches(root, cfg)) taken.push_back(takeSnapshot(what));
    }
    gen::OverwriteRecord record;
    Status st = ok();
    {
      std::optional<gen::RecordOverwrites> recording;
      if (step.recordsWrites) recording.emplace(record);
      st = step.run(root, cfg);
    }
    if (step.recordsWrites) {
      for (auto& snap : snapshotsOf(std::move(record))) taken.push_back(std::move(snap));
    }
    snaps.push_back(std::move(taken));
    if (!st) {
      cfg = before;
      undoSteps(root, before, plan.steps, snaps, i + 1);
      takeBackStrays(root, strays);
      return failed(std::string(step.errorPrefix) + st.error().message);
    }
  }
  SaveKept kept{.notes = std::move(strays.notes)};
  unmarkRegenerated(root, cfg, missing, kept.notes);
  if (!writesNginx(plan)) {
    if (auto st = cfg.save(root); !st) {
      cfg = before;
      undoSteps(root, before, plan.steps, snaps, plan.steps.size());
      return failed(std::string(plan.saveErrorPrefix) + st.error().message);
    }
    return kept;
  }
  // config.json is written and flushed while Nginx tests the files, so the
  // two costs overlap; a refusal writes the previous one back. Both only
  // read cfg until the saver is joined.
  Status saved = ok();
  NginxTrial trial;
  {
    std::jthread saver([&] { saved = cfg.save(root); });
    trial = tryGeneratedNginx(root, cfg, live);
  }
  std::optional<std::string>& refused = trial.refused;
  const auto undo = [&] {
    cfg = before;
    undoSteps(root, before, plan.steps, snaps, plan.steps.size());
    takeBackStrays(root, strays);
    if (mainBefore.taken) {
      if (auto st = restoreSnapshot(mainBefore); !st) {
        logf("恢复配置文件失败: {}", st.error().message);
      }
    }
    if (saved) {
      if (auto st = cfg.save(root); !st) logf("恢复配置文件失败: {}", st.error().message);
    }
    // A master that has not answered the trial reads the files when it
    // does: waiting again for it would only double the change's wait.
    if (trial.reloaded || trial.unanswered) {
      if (auto st = trial.unanswered ? plan.liveNginx->askNginxReload()
                                     : plan.liveNginx->reloadTestedNginx();
          !st) {
        logf("Nginx 恢复原配置失败: {}", st.error().message);
      }
    }
  };
  // The running Nginx refused a set that passed the test: what it could not
  // do (bind a port) is the change's, whichever route made it.
  const auto refusedByNginx = [&](const std::string& line) {
    undo();
    return failed(reloadRefusedText(plan.refusedMessage, line), line);
  };
  if (refused) {
    auto fault = nginxFault(*refused);
    std::optional<std::string> own;
    if (!plan.keptWhenNginxRefuses) {
      const Written w = writtenBy(plan, snaps);
      own = failsElsewhere(fault, w) ? ownRefusal(root, cfg, *fault, w) : refused;
    }
    if (own) {
      undo();
      return failed(std::string(plan.refusedMessage), std::move(own));
    }
  }
  if (!saved) {
    undo();
    return failed(std::string(plan.saveErrorPrefix) + saved.error().message);
  }
  if (trial.reloadRefused && !plan.keptWhenNginxRefuses)
    return refusedByNginx(*trial.reloadRefused);
  if (refused) {
    kept.nginxHeld = heldBackWithFallback(root, cfg, std::move(*refused));
  } else {
    kept.nginxTested = true;
    kept.nginxReloaded = trial.reloaded;
  }
  kept.nginxUnanswered = trial.unanswered;
  // A running Nginx that has not taken the set yet is asked to now, within
  // the change: its refusal undoes the change as the test's would, and the
  // copies become the last good ones only once it has taken them.
  const bool loadable = !kept.nginxHeld || kept.nginxHeld->fallback;
  if (plan.liveNginx && loadable && !trial.reloaded && !trial.unanswered &&
      plan.liveNginx->pidOf("nginx") > 0) {
    auto st = plan.liveNginx->reloadTestedNginx();
    if (st) {
      kept.nginxReloaded = true;
      std::vector<fs::path> notLoaded;
      if (kept.nginxHeld) {
        const NginxFallback& f = *kept.nginxHeld->fallback;
        for (const auto* list : {&f.replaced, &f.standIn, &f.left}) {
          notLoaded.insert(notLoaded.end(), list->begin(), list->end());
        }
      }
      placeCopies(trial, notLoaded);
    } else if (st.error().is(services::kNginxReloadRefused) && !plan.keptWhenNginxRefuses) {
      return refusedByNginx(st.error().message);
    } else {
      kept.nginxUnanswered = st.error().message;
    }
  }
  return kept;
}

std::string reloadRefusedText(std::string_view refusedMessage, std::string_view line) {
  // "Nginx 配置检测未通过，已还原" keeps what follows its comma.
  const size_t comma = refusedMessage.find("，");
  const std::string_view done =
      comma == std::string_view::npos ? "已还原" : refusedMessage.substr(comma + 3);
  return fmt::format("Nginx 未能加载新配置: {}，{}", line, done);
}

GenStep::Touches fileAt(std::filesystem::path (config::Config::*place)(const std::filesystem::path&)
                            const,
                        const char* relative) {
  return [place, relative](const fs::path& root, const Config& c) {
    fs::path p = (c.*place)(root);
    return std::vector<Touched>{{relative ? p / relative : p, Keep::kFile}};
  };
}

std::vector<Touched> nginxFiles(const std::filesystem::path& root, const config::Config& c) {
  const std::filesystem::path vhost = c.nginxVhostDir(root);
  // Folders before what lies inside them: an undo goes backwards.
  return {{c.nginxConf(root), Keep::kFile},
          {gen::bannedIPsPath(root, c), Keep::kFile},
          {vhost, Keep::kFolderFiles},
          {vhost / "extra", Keep::kFolderFiles}};
}

GenStep nginxFilesStep(std::string_view errorPrefix) {
  return {errorPrefix, gen::generateNginx, nullptr, true, true};
}

GenStep regenNginxStep(std::string_view errorPrefix) {
  return {errorPrefix, regenerateNginxFiles, nullptr, true, true};
}

GenStep patchSiteSSLStep(const std::string& siteId, std::string_view errorPrefix) {
  return {
      errorPrefix,
      [siteId](const fs::path& root, const Config& c) -> Status {
        const config::Site* s = c.findSite(siteId);
        return s ? gen::patchSiteSsl(root, c, *s) : ok();
      },
      [siteId](const fs::path& root, const Config& c) {
        std::vector<Touched> out;
        if (const config::Site* s = c.findSite(siteId)) {
          out.push_back({gen::siteConfPath(root, c, *s)});
        }
        return out;
      },
      true,
  };
}

}  // namespace vq::txn
