// The web firewall's routes: the overview and the per-site counts, the
// per-site defence switch, the attack log, and the IP bans with the loop
// that lifts timed ones.

#include <memory>
#include <optional>
#include <string>

#include "features/waf/attack_log.h"
#include "features/waf/ban_store.h"
#include "features/waf/waf_sites.h"
#include "fileops/files_paths.h"
#include "gen/validate.h"
#include "http/envelope.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"
#include "txn/save_plan.h"
#include "util/text.h"

namespace vq::features::waf {

namespace {

constexpr std::string_view kBadParams = "参数错误";

// A kept change's answer, with Nginx's output when Nginx cannot load it yet.
json::Value withOutput(json::Value answer, const std::optional<std::string>& nginxOutput) {
  // The key is absent when there is no output, so its presence alone tells a client that Nginx had
  // a complaint.
  if (nginxOutput) answer["output"] = *nginxOutput;
  return answer;
}

// A refused change; Nginx's test output beside the message when it was the
// test that refused it.
void writeRefusal(http::ResponseWriter& w, int status, const std::string& message,
                  const std::optional<std::string>& nginxOutput) {
  http::writeJSON(w, status, txn::saveFailureBody({message, nginxOutput}));
}

// page from 1, size within [1, max] or the default, as every listing reads
// them.
struct Paging {
  int64_t page;
  int64_t size;
};
// A page below 1 becomes 1, which keeps the first position of a listing from being negative.
Paging readPaging(const http::Request& r, int64_t defaultSize, int64_t maxSize) {
  Paging p{std::max<int64_t>(http::atoiDefault(r.queryValue("page"), 1), 1),
           http::atoiDefault(r.queryValue("size"), defaultSize)};
  // A size out of range falls back to the default and is not cut to the limit: for the bans,
  // size=500 gives 20, not 200.
  if (p.size < 1 || p.size > maxSize) p.size = defaultSize;
  return p;
}

// An empty result means no filter to both listings, so a value of blanks alone filters nothing.
std::string queryText(const http::Request& r, std::string_view key) {
  return std::string(trimSpace(r.queryValue(key)));
}

// The route table holds one handler type, so routes that do not use the bans still take the store,
// unnamed.
void handleWAFGet(server::Server& s, BanStore&, http::Request&, http::ResponseWriter& w) {
  http::writeOK(w, wafOverview(s.cfg, s.mgr));
}

void handleWAFSiteStats(server::Server& s, BanStore&, http::Request&, http::ResponseWriter& w) {
  http::writeOK(w, wafSiteStats(s.root, s.cfg, s.mgr));
}

struct DefendBody {
  std::string id;
  bool defend = false;
};
void fields(json::Fields& f, DefendBody& b) {
  f("id", b.id)("defend", b.defend);
}

void handleWAFDefendToggle(server::Server& s, BanStore&, http::Request& r,
                           http::ResponseWriter& w) {
  DefendBody body;
  // An empty id is refused here as a bad request; an id that matches no site gets 404 from
  // setSiteDefend.
  if (!decodeBody(r, body) || body.id.empty()) return http::writeErr(w, 400, kBadParams);
  auto out = setSiteDefend(s.root, s.cfg, s.mgr, body.id, body.defend);
  // A status of 200 can still come with Nginx output, when the switch was saved but Nginx could
  // not load some file; that case goes on to the normal answer below.
  if (out.status != 200) return writeRefusal(w, out.status, out.message, out.nginxOutput);
  json::Value answer = {{"message", std::move(out.message)}, {"config", std::move(out.config)}};
  http::writeOK(w, withOutput(std::move(answer), out.nginxOutput));
}

// The configuration lock covers only working out the path. It is released on return, so reading or
// emptying the log does not hold up other users of the configuration.
std::filesystem::path attackLog(server::Server& s) {
  std::lock_guard lock(s.cfg.mu);
  return attackLogPath(s.root, s.cfg.cfg);
}

void handleAttackLogGet(server::Server& s, BanStore&, http::Request& r, http::ResponseWriter& w) {
  const Paging p = readPaging(r, 50, 500);
  const AttackQuery q{p.page, p.size, queryText(r, "date"), queryText(r, "site")};
  const std::filesystem::path log = attackLog(s);
  // Checked before the log is opened: a link on its path could lead out of the root, and the
  // listing would then show a file from elsewhere.
  if (auto confined = fileops::confineToRoot(s.root, log); !confined)
    return http::writeErr(w, 400, confined.error().message);
  auto page = listAttackLog(log, q);
  // The page and size are those used after correction, so a request for page 0 is answered with
  // page 1.
  http::writeOK(w, {{"entries", json::encode(page.entries)},
                    {"total", page.total},
                    {"page", q.page},
                    {"size", q.size},
                    {"path", platform::pathToUtf8(std::filesystem::absolute(log))}});
}

void handleAttackLogClear(server::Server& s, BanStore&, http::Request&, http::ResponseWriter& w) {
  if (auto st = clearAttackLog(attackLog(s)); !st)
    return http::writeErr(w, 500, "清空失败（日志文件可能被 Nginx 占用）: " + st.error().message);
  http::writeOK(w, {{"message", "攻击日志已清空"}});
}

// The endTime here is the expected end, not the stored field: a ban of 60 minutes from 10:00 shows
// 11:00 while in force, though its record has no end yet. A permanent ban in force shows an empty
// text.
json::Value banRow(const BanRecord& r) {
  return {{"id", r.id},
          {"ip", r.ip},
          {"site", r.site},
          {"reason", r.reason},
          {"startTime", r.startTime},
          {"duration", r.duration},
          {"status", r.status},
          {"endTime", banExpectedEnd(r)}};
}

void handleBanList(server::Server&, BanStore& bans, http::Request& r, http::ResponseWriter& w) {
  const Paging p = readPaging(r, 20, 200);
  // Although this is a GET, the call runs the expiry pass first and so may save the store and
  // reload Nginx. A status text that no record has gives an empty list, not an error.
  auto page = bans.list({p.page, p.size, queryText(r, "status")});
  if (!page) return http::writeErr(w, 500, page.error().message);
  json::Value entries = json::Value::array();
  for (const auto& rec : page->entries) entries.push_back(banRow(rec));
  http::writeOK(w, {{"entries", std::move(entries)},
                    {"total", page->total},
                    {"page", p.page},
                    {"size", p.size}});
}

struct BanBody {
  std::string ip, site, reason;
  int64_t duration = 0;
};
// The duration is in minutes and is not checked in this file; BanStore::create brings it into
// range.
void fields(json::Fields& f, BanBody& b) {
  f("ip", b.ip)("site", b.site)("reason", b.reason)("duration", b.duration);
}

void handleBanCreate(server::Server&, BanStore& bans, http::Request& r, http::ResponseWriter& w) {
  BanBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadParams);
  std::string ip(trimSpace(body.ip));
  // BanStore::create does not check the address and it ends up in the Nginx deny list, so it must
  // pass here first. It is trimmed before the check, so the text checked is the text stored.
  if (!gen::validDenyIP(ip)) return http::writeErr(w, 400, "非法 IP / CIDR: " + ip);
  auto out = bans.create({std::move(ip), std::string(trimSpace(body.site)),
                          std::string(trimSpace(body.reason)), body.duration});
  if (out.status != 200) return writeRefusal(w, out.status, out.message, out.nginxOutput);
  // Reading the record is sound here because create sets it with every 200. This is the stored
  // form, so a new ban has no endTime key, unlike a row of the listing.
  json::Value answer = {{"message", std::move(out.message)}, {"record", json::encode(*out.record)}};
  http::writeOK(w, withOutput(std::move(answer), out.nginxOutput));
}

void handleBanUnban(server::Server&, BanStore& bans, http::Request& r, http::ResponseWriter& w) {
  // The name must match the {id} in the route's pattern. An unknown id gives 404 and a ban already
  // lifted gives 400.
  auto out = bans.unban(r.pathValue("id"));
  if (out.status != 200) return writeRefusal(w, out.status, out.message, out.nginxOutput);
  http::writeOK(w, withOutput({{"message", std::move(out.message)}}, out.nginxOutput));
}

constexpr server::Router::SharedRoute<BanStore> kWafRoutes[] = {
    {"GET", "/api/waf", handleWAFGet},
    {"GET", "/api/waf/sitestats", handleWAFSiteStats},
    {"PUT", "/api/waf/defend", handleWAFDefendToggle},
    {"GET", "/api/waf/log", handleAttackLogGet},
    {"DELETE", "/api/waf/log", handleAttackLogClear},
    {"GET", "/api/waf/bans", handleBanList},
    {"POST", "/api/waf/bans", handleBanCreate},
    {"POST", "/api/waf/bans/{id}/unban", handleBanUnban},
};

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  // The loop and the routes must share this one object, because its mutex is what keeps their
  // changes to the store file apart. Each holds a shared pointer, so the store lives as long as
  // either needs it; it keeps a reference to s.cfg, which must outlive it.
  auto bans = std::make_shared<BanStore>(s.root, s.cfg, s.mgr);
  // The first pass comes one period after this start, but a listing in the meantime runs its own.
  s.background().start("ban expiry",
                       [bans](std::stop_token stop) { bans->runExpiryLoop(std::move(stop)); });
  r.handleShared<BanStore>(bans, kWafRoutes);
}

}  // namespace vq::features::waf
