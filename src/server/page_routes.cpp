// The page and its assets, open to everyone.
#include "http/page.h"
#include "server/router.h"

namespace vq::server {

void registerPageRoutes(Router& r, Server&) {
  RouteOptions open;
  open.guard = Guard::kOpen;
  r.handle(
      "GET", "/", [](Server&, Request& q, ResponseWriter& w) { serveIndex(q, w); }, open);
  r.handle(
      "GET", "/assets/{name}", [](Server&, Request& q, ResponseWriter& w) { serveAsset(q, w); },
      open);
}

}  // namespace vq::server
