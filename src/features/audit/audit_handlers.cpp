// The audit page's endpoints: paging through the log and clearing it.

#include "auditlog/audit.h"
#include "fileops/files_paths.h"
#include "http/envelope.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::server {

namespace {

void handleAuditGet(Server& s, Request& r, ResponseWriter& w) {
  const fs::path path = auditPath(s.root);
  if (auto confined = confineToRoot(s.root, path); !confined)
    return writeErr(w, 400, confined.error().message);
  auto page = readAuditPage(path, atoiDefault(r.queryValue("page"), 1),
                            atoiDefault(r.queryValue("size"), 50));
  json::Value entries = json::Value::array();
  for (const auto& e : page.entries) entries.push_back(json::encode(e));
  writeOK(w, {{"entries", std::move(entries)},
              {"total", page.total},
              {"page", page.page},
              {"size", page.size},
              {"path", pathToUtf8(path)}});
}

void handleAuditClear(Server& s, Request&, ResponseWriter& w) {
  if (auto st = clearAudit(s.root); !st) return writeErr(w, 500, "清空失败: " + st.error().message);
  writeOK(w, {{"message", "操作日志已清空"}});
}

}  // namespace

void registerAuditRoutes(Router& r, Server&) {
  r.handle("GET", "/api/audit", handleAuditGet);
  r.handle("DELETE", "/api/audit", handleAuditClear);
}

}  // namespace vq::server
