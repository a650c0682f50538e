// The recycle bin's endpoints: list, restore, delete for good and clear.

#include <string>
#include <vector>

#include "fileops/recycle.h"
#include "http/envelope.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::recycle {

namespace {

struct IdsBody {
  std::vector<std::string> ids;
};

void fields(json::Fields& f, IdsBody& b) {
  f("ids", b.ids);
}

// The identifiers of the body; none when it does not decode or lists none.
std::vector<std::string> readIds(const http::Request& r) {
  IdsBody body;
  // A body that does not decode and one without ids look the same to the callers, which answer
  // both with 400.
  if (!decodeBody(r, body)) return {};
  return body.ids;
}

void handleRecycleList(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  // Without the query values this asks for page 1 with 20 entries.
  auto page = fileops::listRecycle(s.root, http::atoiDefault(r.queryValue("page"), 1),
                                   http::atoiDefault(r.queryValue("size"), 20));
  if (!page) return http::writeErr(w, 500, "读取回收站失败: " + page.error().message);
  json::Value items = json::Value::array();
  for (const auto& item : page->items) items.push_back(json::encode(item));
  // The page and size answered are those in the listing's result, not the query's values.
  http::writeOK(w, {{"items", std::move(items)},
                    {"total", page->total},
                    {"page", page->page},
                    {"size", page->size}});
}

void handleRecycleRestore(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto ids = readIds(r);
  if (ids.empty()) return http::writeErr(w, 400, "请选择要恢复的项");
  auto out = fileops::restoreRecycle(s.root, ids);
  // One failure makes the answer a 500 although other entries may have been restored. With three
  // ids and one failure the text reports 2 restored and the reason for the third, so a client
  // should reload the list after an error too.
  if (!out.failures.empty()) {
    return http::writeErr(w, 500,
                          fmt::format("成功恢复 {} 项；失败：{}", out.done, out.failureText()));
  }
  http::writeOK(w, {{"message", fmt::format("已恢复 {} 项", out.done)}});
}

void handleRecycleDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto ids = readIds(r);
  // An empty selection is refused and never taken to mean everything; emptying the whole bin is
  // left to handleRecycleClear.
  if (ids.empty()) return http::writeErr(w, 400, "请选择要彻底删除的项");
  auto out = fileops::purgeRecycle(s.root, ids);
  // An entry that could not be removed is said so instead of being
  // silently left out of the count.
  if (!out.failures.empty()) {
    return http::writeErr(w, 500,
                          fmt::format("成功彻底删除 {} 项；失败：{}", out.done, out.failureText()));
  }
  http::writeOK(w, {{"message", fmt::format("已彻底删除 {} 项", out.done)}});
}

void handleRecycleClear(server::Server& s, http::Request&, http::ResponseWriter& w) {
  auto out = fileops::clearRecycle(s.root);
  // Two levels of failure: here the clearing as a whole failed and there are no counts to report.
  // Below, it ran but some entries remain, so the text gives both numbers, such as 5 deleted and 2
  // still in the bin.
  if (!out) return http::writeErr(w, 500, "清空回收站失败: " + out.error().message);
  if (!out->failures.empty()) {
    return http::writeErr(w, 500,
                          fmt::format("已彻底删除 {} 项，{} 项未能删除，仍在回收站中：{}",
                                      out->done, out->failures.size(), out->failureText()));
  }
  http::writeOK(w, {{"message", fmt::format("已清空回收站，共 {} 项", out->done)}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/recycle", handleRecycleList);
  r.handle("POST", "/api/recycle/restore", handleRecycleRestore);
  // The ids travel in the body of the DELETE request, where readIds looks for them, not in the
  // path or query.
  r.handle("DELETE", "/api/recycle", handleRecycleDelete);
  r.handle("POST", "/api/recycle/clear", handleRecycleClear);
}

}  // namespace vq::features::recycle
