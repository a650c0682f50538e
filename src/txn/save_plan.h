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
// The change is refused only when Nginx fails in a file the change wrote
// (or names no file at all). When it fails in a file the change left alone
// (a site file broken by hand on disk, a certificate moved away), the change
// is kept, and the answer says which file Nginx cannot load: one broken file
// must not stop every other change, bans least of all. Nginx then loads the
// change with that file's last good copy in its place (txn/nginx_last_good.h):
// the broken file's site keeps its last good configuration until the file is
// mended.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "txn/nginx_fault.h"
#include "txn/snapshot.h"
#include "util/error.h"

namespace vq::services {
class Manager;
}

namespace vq::txn {

namespace fs = std::filesystem;

// One generator run over the changed configuration.
struct GenStep {
  using Run = std::function<Status(const std::filesystem::path& root, const vq::config::Config&)>;
  using Touches = std::function<std::vector<Touched>(const std::filesystem::path& root,
                                                     const vq::config::Config&)>;

  std::string_view errorPrefix;  // before the cause when the step fails
  Run run;
  // What the step may write, snapshotted before it runs and put back by an
  // undo. Null, or a snapshot that could not be taken: the undo runs the
  // step again over the previous configuration instead.
  Touches touches;
  // The step writes Nginx files: the plan is kept only when Nginx's
  // configuration test passes over them, or fails in a file the plan did
  // not write.
  bool writesNginx = false;
  // The step writes through the generators, which record what each write
  // replaces (gen/overwrites.h): that record is the undo, and touches is
  // not needed. An incomplete record runs the step again instead.
  bool recordsWrites = false;
};

struct SavePlan {
  std::function<void(vq::config::Config&)> apply;
  std::vector<GenStep> steps;  // in order, after apply
  std::string_view saveErrorPrefix = "保存失败: ";
  // The plan's Nginx files are written from checked values only (the deny
  // list), so Nginx refusing the set is never their fault: the plan is
  // kept whatever the test says.
  bool keptWhenNginxRefuses = false;
  // Files the change wrote before the plan ran (a certificate pair): Nginx
  // failing in one of them refuses the change as for the steps' own files.
  std::vector<fs::path> writtenBefore = {};
  // The failure's message when Nginx refuses a file the plan wrote.
  std::string_view refusedMessage = "Nginx 配置检测未通过，已还原";
  // The components, when the change is to reach a running Nginx: its
  // reload stands for the test of the new files (the master parses them as
  // the test would), so that a change costs one parse of the set instead
  // of two. Anything but a reload it takes falls back to the test, and a
  // change undone after it is reloaded back. A change is kept only once the
  // running Nginx has taken it (or a fallback for a file broken elsewhere):
  // a set it refuses though the test passes (a port another program holds)
  // is undone and refused as the test's refusal would be.
  services::Manager* liveNginx = nullptr;
};

inline constexpr std::string_view kNginxTestRefused = "Nginx 配置检测未通过，已还原";

// What the main file loads in place of site files that fail Nginx's test
// (see txn/nginx_last_good.h).
struct NginxFallback {
  std::vector<fs::path> replaced;  // site files loaded as their last copy that passed
  std::vector<fs::path> standIn;   // site files whose site answers the maintenance page
  std::vector<fs::path> left;      // site files left out: nothing of theirs passes
};

// A kept change whose set Nginx cannot load until another file is mended.
struct NginxHeldBack {
  std::optional<NginxFault> fault;  // the file Nginx failed in, when it names one
  std::string output;               // Nginx's test output
  // The main file now loads the change with the failing site files swapped
  // for their last good copies (or left out), and that passed the test: the
  // reload goes ahead. Nothing when no such set passes: Nginx is not asked
  // to reload and keeps its last good configuration.
  std::optional<NginxFallback> fallback = std::nullopt;
};

struct SaveKept {
  // Nginx's test ran over the new files and passed: the reload that
  // follows needs no test of its own.
  bool nginxTested = false;
  // The running Nginx has taken the new files (the plan's liveNginx): no
  // reload follows.
  bool nginxReloaded = false;
  std::optional<NginxHeldBack> nginxHeld = std::nullopt;
  // The running Nginx was asked to take the set and did not answer in time
  // (or could not be asked): what stands in the answer in place of
  // "已重载". The files are kept and tested; it reads them once it answers.
  std::optional<std::string> nginxUnanswered = std::nullopt;
  // What the change did besides (txn/nginx_strays.h): a site file no site
  // owns moved to the recycle bin, a hand-edited site whose file was gone
  // generated again.
  std::vector<std::string> notes = {};
};

// The notes of a kept change, each after "，", for the end of its answer.
std::string notesText(const SaveKept& kept);

// Nginx's output for the answer of a held-back change, nothing otherwise.
inline std::optional<std::string> heldOutput(const SaveKept& kept) {
  if (!kept.nginxHeld) return std::nullopt;
  return kept.nginxHeld->output;
}

// The answer's text for a held-back change without a fallback, in place of
// a reload's outcome: "在修复 <file> 之前 Nginx 无法加载新配置: <Nginx's
// line>，运行中的 Nginx 保持原配置". With a fallback, what follows the
// reload's outcome: "，但 <file> 未通过检测: <Nginx's line>，在修复之前
// <site files> 沿用上次检测通过的副本" (and which answer the maintenance
// page, which stay out).
std::string heldBackText(const NginxHeldBack& held);

struct SaveFailure {
  // The failing step's prefix and its cause, or kNginxTestRefused.
  std::string message;
  // What Nginx's test printed when it refused the new files.
  std::optional<std::string> nginxOutput = std::nullopt;

  // A refused value is the request's fault; anything else the server's.
  int status() const { return nginxOutput ? 400 : 500; }
};
using SaveStatus = std::expected<SaveKept, SaveFailure>;

// The failure's message when the running Nginx refused a set that passed the
// test (a port another program holds): "Nginx 未能加载新配置: <Nginx's
// line>，" and what refusedMessage says after its comma ("已还原").
std::string reloadRefusedText(std::string_view refusedMessage, std::string_view line);

// The answer's body: {"error", "ok": false} and, after Nginx's refusal,
// its output as "output".
json::Value saveFailureBody(const SaveFailure& f);

// Runs the plan over cfg; the caller holds the configuration lock. On a
// failure cfg is back as it was, every file the steps wrote is put back
// (newest first), and the failure names the failing step (its prefix and
// cause) or Nginx's refusal of the new files. Nginx is tested at most once.
SaveStatus commitPlan(const fs::path& root, config::Config& cfg, const SavePlan& plan);

// Nginx's configuration test over the files as they now stand: its output
// when Nginx refuses them (or the test could not run to its end), nothing
// when they pass or no Nginx program is there.
std::optional<std::string> nginxRefusal(const fs::path& root, const config::Config& c);
// The same test of a main file's text (written to a trial file in RunDir).
std::optional<std::string> nginxRefusalOf(const fs::path& root, const config::Config& c,
                                          std::string_view mainText);
// A site file of vhost/ loaded from another file, or (with nothing) not at all.
struct SiteSwap {
  fs::path site;
  std::optional<fs::path> with;
};
// The main file on disk with its "*.conf" include turned into one include
// per site file, swapped as swaps say.
Result<std::string> nginxMainSwapping(const fs::path& root, const config::Config& c,
                                      const std::vector<SiteSwap>& swaps);
// Nginx's test of the main file as generated, its "*.conf" include turned
// into one include per site file, swapped as swaps say: a file that is not
// (yet) in vhost tested in a site file's place.
std::optional<std::string> nginxRefusalSwapping(const fs::path& root, const config::Config& c,
                                                const std::vector<SiteSwap>& swaps);
// The site files Nginx's "*.conf" takes from vhost, in its order.
std::vector<fs::path> nginxSiteFiles(const fs::path& vhost);
// The same test with the site files left out of the main file's "*.conf"
// (the main file on disk stands otherwise as it is).
std::optional<std::string> nginxRefusalWithout(const fs::path& root, const config::Config& c,
                                               const std::vector<fs::path>& left);
// The site files (directly in vhost/) that are file or name it in their
// text: what Nginx would not read if file were left out.
std::vector<fs::path> siteFilesNaming(const fs::path& root, const config::Config& c,
                                      const fs::path& file);

// A step's touches for one file at a place the configuration names
// (relative: below that place, as "conf/server.xml" below JavaDir).
GenStep::Touches fileAt(fs::path (config::Config::*place)(const std::filesystem::path&) const,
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

}  // namespace vq::txn
