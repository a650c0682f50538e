#pragma once
// The firewall routes on a given host: registerFirewallRoutes uses this
// machine's; tests register them on a host whose commands never run.

#include "features/firewall/firewall_backends.h"

namespace vq::server {

class Router;

void registerFirewallRoutesWith(Router& r, firewall::FirewallHost host);

}  // namespace vq::server
