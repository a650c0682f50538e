#pragma once
// The host settings routes on a given HostEnv: registerHostRoutes uses this
// host's; tests register them on fakes.

#include "features/host/host_settings.h"

namespace vq::server {

class Router;

void registerHostRoutesWith(Router& r, host::HostEnv env);

}  // namespace vq::server
