/*
 * Each change to the bans takes the same path: lock mu_, read the store file afresh, edit the
 * records in memory, then give the whole file to commitLocked, which saves the store and writes
 * the deny list from it in one plan. No records are kept in memory between calls; the object
 * remembers just the problems last logged and the file Nginx failed in. Expiry runs from the loop
 * and ahead of each listing, and a pass with nothing to lift looks at that failed file again. The
 * free functions take no lock, so BanStore calls them with mu_ held.
 */
#include "features/waf/ban_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "features/waf/paging.h"
#include "gen/gen.h"
#include "gen/validate.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "txn/nginx_last_good.h"
#include "txn/nginx_regen.h"
#include "txn/save_plan.h"
#include "util/background.h"
#include "util/log.h"

namespace vq::features::waf {

namespace {

constexpr std::filesystem::perms kStoreMode = std::filesystem::perms(0600);
constexpr std::string_view kDefaultReason = "手动封锁";

// The text names the path and the cause, and loadLocked compares it whole to tell a new problem
// from one already logged.
std::string brokenStore(const std::filesystem::path& path, std::string_view why) {
  return fmt::format("封锁记录文件 {} 无法读取（{}），在修复或移走该文件之前不会更改任何封锁",
                     platform::pathToUtf8(path), why);
}

}  // namespace

void fields(json::Fields& f, BanRecord& r) {
  f("id", r.id)("ip", r.ip)("site", r.site)("reason", r.reason)("startTime", r.startTime);
  f("duration", r.duration)("status", r.status);
  f.omitEmpty("endTime", r.endTime);
}

void fields(json::Fields& f, BanFile& b) {
  f("records", b.records);
}

std::filesystem::path bansPath(const std::filesystem::path& root) {
  return vq::config::configDir(root) / "waf-bans.json";
}

Result<BanFile> loadBans(const std::filesystem::path& path) {
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().is(platform::kNotFound)) return BanFile{};
    return fail(brokenStore(path, text.error().message));
  }
  auto doc = json::parse(*text);
  if (!doc) return fail(brokenStore(path, doc.error().message));
  // Checked ahead of decode, so that valid JSON of another kind, such as [] or null, is reported
  // as a broken store.
  if (!doc->is_object()) return fail(brokenStore(path, "不是 JSON 对象"));
  BanFile file;
  if (auto st = json::decode(*doc, file); !st) return fail(brokenStore(path, st.error().message));
  return file;
}

Status saveBans(const std::filesystem::path& path, const BanFile& file) {
  // The folder is made first, so the first ban can be saved where it does not exist yet.
  if (auto st = platform::makeDirs(path.parent_path()); !st) return st;
  return platform::writeFileAtomic(path, json::write(json::encode(file), {.indent = true}),
                                   kStoreMode);
}

// The addresses go out as stored, with no merging of duplicates; create is what refuses a second
// active record for one address.
std::vector<std::string> activeBanIPs(const BanFile& file) {
  std::vector<std::string> out;
  for (const auto& r : file.records) {
    if (r.status == kBanned) out.push_back(r.ip);
  }
  return out;
}

int expireBans(BanFile& file, WallSeconds now) {
  int lifted = 0;
  for (auto& r : file.records) {
    if (r.status != kBanned || r.duration <= 0) continue;
    const auto start = readWallText(r.startTime);
    // The end itself counts as run out: a ban of 30 minutes from 10:00:00 stays at 10:29:59 and is
    // lifted by a pass at 10:30:00 or later.
    if (!start || now < *start + std::chrono::minutes(r.duration)) continue;
    r.status = kUnbanned;
    // The end written is the time of the pass, which can be later than the time the ban was due to
    // end.
    r.endTime = wallText(now);
    ++lifted;
  }
  return lifted;
}

std::string banExpectedEnd(const BanRecord& r) {
  if (r.status == kUnbanned) return r.endTime;
  if (r.duration <= 0) return {};
  const auto start = readWallText(r.startTime);
  return start ? wallText(*start + std::chrono::minutes(r.duration)) : std::string();
}

void writeBanListAtStart(const std::filesystem::path& root, const vq::config::Config& cfg) {
  auto file = loadBans(bansPath(root));
  if (!file) {
    logLine(file.error().message);
    return;
  }
  if (auto st = gen::writeBannedIPs(root, cfg, activeBanIPs(*file)); !st)
    logf("封锁列表写入失败: {}", st.error().message);
}

BanStore::BanStore(std::filesystem::path root, vq::config::Shared& shared,
                   vq::services::Manager* mgr)
    : root_(std::move(root)), path_(bansPath(root_)), shared_(shared), mgr_(mgr) {}

// The loop reads the store every 30 seconds, so a lasting problem is logged only when its text
// changes. A good read clears the memory, and the same problem coming back is logged again.
Result<BanFile> BanStore::loadLocked() {
  auto file = loadBans(path_);
  if (!file && file.error().message != lastProblem_) {
    lastProblem_ = file.error().message;
    logLine(lastProblem_);
  }
  if (file) lastProblem_.clear();
  return file;
}

namespace {

// A missing file gives no stamp, and two missing stamps compare equal: a file that stays away
// counts as unchanged, one that appears or disappears as changed.
std::optional<std::pair<std::chrono::system_clock::time_point, std::uint64_t>> stampOf(
    const std::filesystem::path& file) {
  auto info = platform::entryInfo(file);
  if (!info) return std::nullopt;
  return std::pair{info->modTime, info->size};
}

}  // namespace

void BanStore::noteReloadLocked(const txn::SaveKept& kept, const std::string& reload) {
  // Forgotten first, so a reload without a named faulty file leaves nothing for retryHeldLocked to
  // watch.
  held_.reset();
  if (kept.nginxHeld && kept.nginxHeld->fault) {
    const std::filesystem::path named = platform::pathFromUtf8(kept.nginxHeld->fault->file);
    held_ = HeldFile{named, stampOf(named)};
  }
  // A failed reload is recognised by how its text begins, so this prefix must stay in step with
  // the message txn::reloadAfterSave gives.
  const bool problem = kept.nginxHeld || reload.starts_with("Nginx 配置重载失败");
  if (problem && reload != lastReloadProblem_) logf("封锁列表已写入，{}", reload);
  lastReloadProblem_ = problem ? reload : std::string();
}

BanOutcome BanStore::commitLocked(const BanFile& file, const std::string& done) {
  std::lock_guard lock(shared_.mu);
  // Bans are not part of the configuration, so apply changes nothing. The store is saved before
  // the deny list, and both are written from the same file argument, so they describe the same set
  // of bans.
  const txn::SavePlan plan{
      .apply = [](vq::config::Config&) {},
      .steps = {{"保存失败: ",
                 [&](const fs::path&, const vq::config::Config&) { return saveBans(path_, file); },
                 [&](const fs::path&, const vq::config::Config&) {
                   return std::vector<txn::Touched>{{path_}};
                 }},
                {"封锁列表写入失败: ",
                 [&](const fs::path& root, const vq::config::Config& c) {
                   return gen::writeBannedIPs(root, c, activeBanIPs(file));
                 },
                 [](const fs::path& root, const vq::config::Config& c) {
                   return std::vector<txn::Touched>{{gen::bannedIPsPath(root, c)}};
                 },
                 true}},
      // The deny list holds checked addresses only: a ban, an unban or an
      // expiry is kept whatever else on disk Nginx cannot load.
      .keptWhenNginxRefuses = true,
      .liveNginx = mgr_,
  };
  auto saved = txn::commitPlan(root_, shared_.cfg, plan);
  if (!saved) return {saved.error().status(), saved.error().message, std::nullopt, std::nullopt};
  const std::string reload = txn::reloadAfterSave(mgr_, *saved);
  noteReloadLocked(*saved, reload);
  // The status is 200 even when the reload failed, because the ban change itself was kept; the
  // message and the Nginx output carry the problem.
  return {200, done + "，" + reload, std::nullopt, txn::heldOutput(*saved)};
}

void BanStore::retryHeldLocked() {
  // A stamp is the modification time and size, so an unchanged file costs one look and no Nginx
  // test.
  if (!held_ || stampOf(held_->path) == held_->stamp) return;
  std::lock_guard lock(shared_.mu);
  txn::SaveKept kept{.nginxTested = true};
  if (auto refused = txn::testGeneratedNginx(root_, shared_.cfg)) {
    kept.nginxHeld = txn::heldBackWithFallback(root_, shared_.cfg, std::move(*refused));
  }
  // If the set still fails, this stores the faulty file with its new stamp, so the next test waits
  // for another change.
  noteReloadLocked(kept, txn::reloadAfterSave(mgr_, kept));
}

// An unreadable store only skips the lifting; the retry at the end still runs, as it needs no ban
// records.
void BanStore::expire() {
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  // A failed save is tried again by the next pass.
  if (file && expireBans(*file, wallNow()) > 0) {
    (void)commitLocked(*file, "到期封锁已解除");
    // A commit that succeeds has already renewed held_ through noteReloadLocked, so the retry is
    // left to later passes.
    return;
  }
  retryHeldLocked();
}

void BanStore::runExpiryLoop(std::stop_token stop) {
  while (sleepFor(stop, kBanExpiryPeriod)) expire();
}

Result<BanPage> BanStore::list(const BanQuery& q) {
  // Must come before the lock below: expire takes mu_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  expire();
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return fail(file.error());
  std::vector<BanRecord> kept;
  // Newest first among equal start times too: the later record leads.
  for (auto it = file->records.rbegin(); it != file->records.rend(); ++it) {
    if (q.status.empty() || it->status == q.status) kept.push_back(std::move(*it));
  }
  // Start times are compared as text. The sort is stable, so equal times keep the reversed order
  // built above.
  std::stable_sort(kept.begin(), kept.end(), [](const BanRecord& a, const BanRecord& b) {
    return a.startTime > b.startTime;
  });
  BanPage out;
  out.total = static_cast<int64_t>(kept.size());
  // With 45 records and size 20, page 3 gives 40 to 45 and page 4 gives 45 to 45, an empty page.
  // The inner minimum keeps first + size from overflowing. The page must be at least 1 and the
  // size not negative, or the positions would leave the vector.
  const int64_t first = std::min(pageFirst(q.page, q.size), out.total);
  const int64_t last = std::min(out.total, first + std::min(q.size, out.total - first));
  out.entries.assign(kept.begin() + first, kept.begin() + last);
  return out;
}

BanOutcome BanStore::create(NewBan ban) {
  // A negative duration becomes 0, a ban until lifted by hand; anything above 43200 minutes
  // becomes 43200, which is 30 days.
  ban.duration = std::clamp<int64_t>(ban.duration, 0, kMaxBanMinutes);
  if (ban.reason.empty()) ban.reason = kDefaultReason;
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return {500, file.error().message, std::nullopt};
  // Only records in force count as duplicates, so an address whose ban was lifted gets a new
  // record beside the old one.
  for (const auto& r : file->records) {
    // Compared as Nginx will read them: "::1" and "0:0::1" are one address.
    if (r.status == kBanned && gen::denyIPText(r.ip) == gen::denyIPText(ban.ip))
      return {400, "该 IP 已在封锁中", std::nullopt};
  }
  BanRecord record{.id = vq::config::newId(),
                   .ip = ban.ip,
                   .site = ban.site,
                   .reason = ban.reason,
                   .startTime = wallText(wallNow()),
                   .duration = ban.duration,
                   .status = std::string(kBanned),
                   .endTime = {}};
  file->records.push_back(record);
  BanOutcome out = commitLocked(*file, "已封锁 " + record.ip);
  // The record is handed out only for a kept change; the create route relies on it being set
  // whenever the status is 200.
  if (out.status == 200) out.record = std::move(record);
  return out;
}

BanOutcome BanStore::unban(const std::string& id) {
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return {500, file.error().message, std::nullopt};
  auto it = std::find_if(file->records.begin(), file->records.end(),
                         [&](const BanRecord& r) { return r.id == id; });
  if (it == file->records.end()) return {404, "封锁记录不存在", std::nullopt};
  // Checked so that a second unban cannot overwrite the end time of the first.
  if (it->status != kBanned) return {400, "该记录已解封", std::nullopt};
  it->status = kUnbanned;
  it->endTime = wallText(wallNow());
  const std::string ip = it->ip;
  return commitLocked(*file, "已解封 " + ip);
}

}  // namespace vq::features::waf
