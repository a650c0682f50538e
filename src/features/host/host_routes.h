#pragma once
// The host settings routes on a given HostEnv: registerRoutes uses this
// host's; tests register them on fakes.

#include "features/host/host_settings.h"

namespace vq::server {
class Router;
}  // namespace vq::server

namespace vq::features::host {

void registerRoutesWith(server::Router& r, features::host::HostEnv env);

}  // namespace vq::features::host
