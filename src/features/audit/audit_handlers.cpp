// The audit page's endpoints: paging through the log and clearing it; and
// the timer that writes the collapsed lines of a minute once it is over.

#include <chrono>

#include "auditlog/audit.h"
#include "fileops/files_paths.h"
#include "http/envelope.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"
#include "util/background.h"

namespace vq::features::audit {

namespace {

// How soon after its minute a collapsed line reaches the file when no
// later request writes it.
constexpr std::chrono::seconds kReleaseInterval{5};

void handleAuditGet(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::filesystem::path path = auditlog::auditPath(s.root);
  if (auto confined = fileops::confineToRoot(s.root, path); !confined)
    return http::writeErr(w, 400, confined.error().message);
  auto page = auditlog::readAuditPage(path, http::atoiDefault(r.queryValue("page"), 1),
                                      http::atoiDefault(r.queryValue("size"), 50));
  json::Value entries = json::Value::array();
  for (const auto& e : page.entries) entries.push_back(json::encode(e));
  http::writeOK(w, {{"entries", std::move(entries)},
                    {"total", page.total},
                    {"page", page.page},
                    {"size", page.size},
                    {"path", platform::pathToUtf8(path)}});
}

void handleAuditClear(server::Server& s, http::Request&, http::ResponseWriter& w) {
  if (auto st = auditlog::clearAudit(s.root); !st)
    return http::writeErr(w, 500, "清空失败: " + st.error().message);
  http::writeOK(w, {{"message", "操作日志已清空"}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  r.handle("GET", "/api/audit", handleAuditGet);
  r.handle("DELETE", "/api/audit", handleAuditClear);
  // Held lines live in memory: a stop or a restart writes them first, and
  // the timer bounds what a crash can lose to the minute being held.
  s.addBeforeRestart([&s] { auditlog::flushAudit(s.root); });
  s.background().start("audit release", [&s](std::stop_token stop) {
    while (sleepFor(stop, kReleaseInterval))
      auditlog::releaseAuditMinute(s.root, std::chrono::system_clock::now());
    auditlog::flushAudit(s.root);
  });
}

}  // namespace vq::features::audit
