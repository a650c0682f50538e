#pragma once
// The route table as the features see it. Every feature adds its routes in
// a registrar of its own file,
//
//   void registerRoutes(Router& r, Server& s) {
//     r.handle("GET", "/api/sites", handleSites);
//     r.handle("PUT", "/api/sites/{id}", handleSiteUpdate);
//   }
//
// and routes/routes.cpp calls every registrar once (one line per feature).
// Handlers take the server first; the transport's table underneath knows
// neither the server nor its features.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "server/server.h"

namespace vq::server {

class Router {
 public:
  using Handler = std::function<void(Server&, vq::http::Request&, vq::http::ResponseWriter&)>;

  Router(http::Router& table, Server& server) : table_(table), server_(server) {}

  void handle(std::string_view method, std::string_view pattern, Handler handler,
              http::RouteOptions options = {}) {
    table_.handle(
        method, pattern,
        [&s = server_, h = std::move(handler)](Request& r, ResponseWriter& w) { h(s, r, w); },
        options);
  }

  // Routes whose handlers share one object of the feature (its store, its
  // engine), which lives as long as the routes do.
  template <class T>
  struct SharedRoute {
    std::string_view method;
    std::string_view pattern;
    void (*handler)(Server&, T&, vq::http::Request&, vq::http::ResponseWriter&);
  };
  template <class T>
  void handleShared(std::shared_ptr<T> shared, std::span<const SharedRoute<T>> routes) {
    for (const auto& route : routes) {
      handle(route.method, route.pattern,
             [shared, h = route.handler](Server& s, Request& r, ResponseWriter& w) {
               h(s, *shared, r, w);
             });
    }
  }

  Server& server() const { return server_; }

 private:
  http::Router& table_;
  Server& server_;
};

}  // namespace vq::server
