// The recycle bin's endpoints: list, restore, delete for good and clear.

#include <string>
#include <vector>

#include "fileops/recycle.h"
#include "http/envelope.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::server {

namespace {

struct IdsBody {
  std::vector<std::string> ids;
};

void fields(json::Fields& f, IdsBody& b) {
  f("ids", b.ids);
}

// The identifiers of the body; none when it does not decode or lists none.
std::vector<std::string> readIds(const Request& r) {
  IdsBody body;
  if (!decodeBody(r, body)) return {};
  return body.ids;
}

void handleRecycleList(Server& s, Request& r, ResponseWriter& w) {
  auto page = listRecycle(s.root, atoiDefault(r.queryValue("page"), 1),
                          atoiDefault(r.queryValue("size"), 20));
  if (!page) return writeErr(w, 500, "读取回收站失败: " + page.error().message);
  json::Value items = json::Value::array();
  for (const auto& item : page->items) items.push_back(json::encode(item));
  writeOK(w, {{"items", std::move(items)},
              {"total", page->total},
              {"page", page->page},
              {"size", page->size}});
}

void handleRecycleRestore(Server& s, Request& r, ResponseWriter& w) {
  auto ids = readIds(r);
  if (ids.empty()) return writeErr(w, 400, "请选择要恢复的项");
  auto out = restoreRecycle(s.root, ids);
  if (!out.failures.empty()) {
    return writeErr(w, 500, fmt::format("成功恢复 {} 项；失败：{}", out.done, out.failureText()));
  }
  writeOK(w, {{"message", fmt::format("已恢复 {} 项", out.done)}});
}

void handleRecycleDelete(Server& s, Request& r, ResponseWriter& w) {
  auto ids = readIds(r);
  if (ids.empty()) return writeErr(w, 400, "请选择要彻底删除的项");
  auto out = purgeRecycle(s.root, ids);
  // An entry that could not be removed is said so instead of being
  // silently left out of the count.
  if (!out.failures.empty()) {
    return writeErr(w, 500,
                    fmt::format("成功彻底删除 {} 项；失败：{}", out.done, out.failureText()));
  }
  writeOK(w, {{"message", fmt::format("已彻底删除 {} 项", out.done)}});
}

void handleRecycleClear(Server& s, Request&, ResponseWriter& w) {
  auto count = clearRecycle(s.root);
  if (!count) return writeErr(w, 500, "清空回收站失败: " + count.error().message);
  writeOK(w, {{"message", fmt::format("已清空回收站，共 {} 项", *count)}});
}

}  // namespace

void registerRecycleRoutes(Router& r, Server&) {
  r.handle("GET", "/api/recycle", handleRecycleList);
  r.handle("POST", "/api/recycle/restore", handleRecycleRestore);
  r.handle("DELETE", "/api/recycle", handleRecycleDelete);
  r.handle("POST", "/api/recycle/clear", handleRecycleClear);
}

}  // namespace vq::server
