#pragma once
// What the overview query asks of the service stack.

#include "json/json.h"

namespace vq::server {

class Server;

// The status records of the five components in the service manager's order
// (nginx, php, mysql, redis, tomcat); an empty list while the server has no
// service manager. Defined in overview_services.cpp, which the service
// stack fills in.
json::Value overviewServices(Server& s);

}  // namespace vq::server
