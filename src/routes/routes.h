#pragma once
// Every feature's routes: what the panel's server is built with.

namespace vq::server {

class Router;
class Server;

void registerAllRoutes(Router& r, Server& s);

}  // namespace vq::server
