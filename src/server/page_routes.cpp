// The page and its assets, open to everyone.
#include "http/page.h"
#include "server/router.h"

namespace vq::server {

void registerPageRoutes(Router& r, Server&) {
  // Served from memory: never blocks, so it runs on the network thread.
  http::RouteOptions open;
  open.guard = http::Guard::kOpen;
  open.mayBlock = false;
  r.handle(
      "GET", "/", [](Server&, Request& q, ResponseWriter& w) { serveIndex(q, w); }, open);
  r.handle(
      "GET", "/assets/{name}", [](Server&, Request& q, ResponseWriter& w) { serveAsset(q, w); },
      open);
}

}  // namespace vq::server
