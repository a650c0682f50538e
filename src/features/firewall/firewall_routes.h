#pragma once
// The firewall routes on a given host: registerRoutes uses this
// machine's; tests register them on a host whose commands never run.

#include "features/firewall/firewall_backends.h"

namespace vq::server {
class Router;
}  // namespace vq::server

namespace vq::features::firewall {

void registerRoutesWith(server::Router& r, features::firewall::FirewallHost host);

}  // namespace vq::features::firewall
