// The route table of the whole panel: every feature folder registers its
// routes in the registrar of its <name>_handlers.cpp, and this list calls
// them in order after the page's routes. Adding a feature is one line here,
// "  X(name) \" above the end marker, for a function
// void vq::features::name::registerRoutes(server::Router&, server::Server&).
#include "routes/routes.h"

#include "server/router.h"

namespace vq::server {

void registerPageRoutes(Router& r, Server& s);

}  // namespace vq::server

#define VQ_ROUTE_REGISTRARS(X) \
  X(admin)                     \
  X(audit)                     \
  X(recycle)                   \
  X(services)                  \
  X(config)                    \
  X(phpext)                    \
  X(tomcat)                    \
  X(redisadmin)                \
  X(sites)                     \
  X(files)                     \
  X(certs)                     \
  X(sysinfo)                   \
  X(mysql)                     \
  X(exec)                      \
  X(terminal)                  \
  X(cron)                      \
  X(stats)                     \
  X(firewall)                  \
  X(waf)                       \
  X(host)                      \
  /* end of the registrars */

namespace vq::features {

#define VQ_DECLARE_REGISTRAR(name)                       \
  namespace name {                                       \
  void registerRoutes(server::Router&, server::Server&); \
  }
VQ_ROUTE_REGISTRARS(VQ_DECLARE_REGISTRAR)
#undef VQ_DECLARE_REGISTRAR

}  // namespace vq::features

namespace vq::routes {

void registerAllRoutes(server::Router& r, server::Server& s) {
  server::registerPageRoutes(r, s);
#define VQ_CALL_REGISTRAR(name) features::name::registerRoutes(r, s);
  VQ_ROUTE_REGISTRARS(VQ_CALL_REGISTRAR)
#undef VQ_CALL_REGISTRAR
}

}  // namespace vq::routes
