// Bytes from the network as a connection reads them: requests one after
// another (pipelined), each then taken apart as the handlers do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_server.h"
#include "http/router.h"

namespace {

using namespace vq::http;

// Feeds fuzz input through the connection's request parsing, then runs each request through the
// lookups, path cleaning and route matching that handlers depend on. The results are dropped, so
// only a crash, a hang or a sanitizer report counts as a finding. The route table is built on the
// first call and then shared by all inputs, so no input may change it.
const Router& table() {
  static Router* r = [] {
    auto* t = new Router(RouteGate{.admits = [](const Request&) { return false; },
                                   .pass = [](Request&, ResponseWriter&) { return false; }});
    auto none = [](Request&, ResponseWriter&) {};
    RouteOptions open;
    open.guard = Guard::kOpen;
    t->handle("GET", "/", none, open);
    t->handle("GET", "/assets/{name}", none, open);
    t->handle("POST", "/api/login", none, open);
    t->handle("GET", "/api/sites/{id}", none);
    t->handle("PUT", "/api/sites/{id}", none);
    t->handle("POST", "/api/services/{name}/{action}", none);
    // The one route with a streamed body, so bodyOptions has differing routes to choose between.
    t->handle("POST", "/api/tomcat/deploy", none, RouteOptions{.streamBody = true});
    return t;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readRequestsForTest(bytes, 16 * 1024, 4096, [](Request& r) {
    (void)r.cookie("vq_sid");
    (void)r.queryValue("path");
    (void)r.header("Content-Type");
    (void)cleanURLPath(r.rawPath);
    // Matches the raw path, not the cleaned one, so odd escapes and dots reach the router too.
    RouteMatch m = table().match(r.method, r.rawPath, r.rawQuery);
    (void)m;
    (void)table().bodyOptions(r);
  });
  return 0;
}
