// The route table of the whole panel: every feature registers its routes in
// a registrar of its own file, and this list calls them in order. Adding a
// feature is one line here, "  X(Name) \" above the end marker, for a
// function void registerNameRoutes(Router&, Server&) in the feature's file.
#include "routes/routes.h"

#include "server/router.h"

namespace vq::server {

#define VQ_ROUTE_REGISTRARS(X) \
  X(Page)                      \
  X(Auth)                      \
  X(Overview)                  \
  X(Audit)                     \
  X(Recycle)                   \
  X(Service)                   \
  X(Config)                    \
  X(PHPExt)                    \
  X(Tomcat)                    \
  X(Redis)                     \
  X(Site)                      \
  X(Files)                     \
  X(Cert)                      \
  X(Sysinfo)                   \
  X(MySQL)                     \
  X(Exec)                      \
  X(Terminal)                  \
  X(Cron)                      \
  X(Stats)                     \
  X(Firewall)                  \
  X(Waf)                       \
  X(Host)                      \
  /* end of the registrars */

#define VQ_DECLARE_REGISTRAR(name) void register##name##Routes(Router&, Server&);
VQ_ROUTE_REGISTRARS(VQ_DECLARE_REGISTRAR)
#undef VQ_DECLARE_REGISTRAR

void registerAllRoutes(Router& r, Server& s) {
#define VQ_CALL_REGISTRAR(name) register##name##Routes(r, s);
  VQ_ROUTE_REGISTRARS(VQ_CALL_REGISTRAR)
#undef VQ_CALL_REGISTRAR
}

}  // namespace vq::server
