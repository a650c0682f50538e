/*
 * Answers requests with files embedded in the program: one handler sends the index page, the other
 * an asset whose type is picked by its name's suffix. Both share one plain 404 for a file that was
 * not embedded, and both forbid storing the page or asset, so browsers fetch it anew.
 */
#include "http/page.h"

#include "assets/assets.h"

namespace vq::http {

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

void notFound(ResponseWriter& w) {
  writePlainError(w, 404, "404 page not found");
}

}  // namespace

void serveIndex(Request&, ResponseWriter& w) {
  auto page = assets::embeddedFile("web/index.html");
  if (!page) return notFound(w);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(*page);
}

void serveAsset(Request& r, ResponseWriter& w) {
  std::string name = r.pathValue("name");
  // Stands when no listed suffix fits, as for "logo.png".
  std::string_view type = kDefaultType;
  for (const auto& t : kAssetTypes) {
    if (std::string_view(name).ends_with(t.suffix)) {
      type = t.type;
      break;
    }
  }
  w.header().set("Content-Type", type);
  auto data = assets::embeddedFile("web/" + name);
  if (!data) return notFound(w);
  w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
  w.writeHeader(200);
  w.write(*data);
}

}  // namespace vq::http
