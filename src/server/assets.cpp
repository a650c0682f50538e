/*
 * Answers requests for the index page and its assets from files embedded in the program. Both
 * handlers look up a name under web/ through one validated binary search and answer 404 when
 * nothing matches; the asset handler also picks a content type by suffix. Headers are set before
 * writeHeader sends the status, and the body follows.
 */
#include "server/assets.h"

#include <algorithm>

#include "server/router.h"

namespace vq::server {

namespace {

struct ContentType {
  std::string_view suffix;
  std::string_view type;
};

constexpr ContentType kAssetTypes[] = {
    {".js", "application/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
};
constexpr std::string_view kDefaultType = "application/octet-stream";

// A name inside the embedded tree: no empty, "." or ".." elements, no
// leading or trailing slash.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    // Without a slash, find gives npos and substr takes the whole rest. "web/" leaves an empty
    // last element and is refused.
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

void notFound(ResponseWriter& w) {
  writePlainError(w, 404, "404 page not found");
}

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  auto files = embeddedFiles();
  // The search needs embeddedFiles() sorted by name. It lands on the first name not less than the
  // one asked for, hence the equality test after it.
  auto it = std::ranges::lower_bound(files, name, {}, &EmbeddedFile::name);
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->data;
}

void serveIndex(Server&, Request&, ResponseWriter& w) {
  auto page = embeddedFile("web/index.html");
  if (!page) return notFound(w);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(*page);
}

void serveAsset(Server&, Request& r, ResponseWriter& w) {
  std::string name = r.pathValue("name");
  std::string_view type = kDefaultType;
  for (const auto& t : kAssetTypes) {
    if (std::string_view(name).ends_with(t.suffix)) {
      type = t.type;
      break;
    }
  }
  w.header().set("Content-Type", type);
  // A requested name of ".." becomes "web/..", which validName refuses, so the lookup ends in a
  // 404.
  auto data = embeddedFile("web/" + name);
  if (!data) return notFound(w);
  w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
  w.writeHeader(200);
  w.write(*data);
}

void registerPageRoutes(Router& r, Server&) {
  RouteOptions open;
  open.guard = Guard::kOpen;
  r.handle("GET", "/", serveIndex, open);
  r.handle("GET", "/assets/{name}", serveAsset, open);
}

}  // namespace vq::server
