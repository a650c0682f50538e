#pragma once
// Every feature's routes: what the panel's server is built with.

namespace vq::server {
class Router;
class Server;
}  // namespace vq::server

namespace vq::routes {

void registerAllRoutes(server::Router& r, server::Server& s);

}  // namespace vq::routes
