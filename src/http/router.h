#pragma once
// The route table: method + path pattern -> handler. It knows no feature
// and no session: routes behind the gate (Guard::kSession) are admitted by
// the RouteGate its owner gives it.
//
// Matching rules: the path is cleaned first (a path not in clean form is
// redirected with 301, query kept); a pattern segment is literal text or a
// wildcard {name} matching one non-empty segment, whose decoded text the
// handler reads with Request::pathValue("name"); the pattern "/" alone
// matches every path; a GET route also answers HEAD; the most specific
// pattern wins (literal beats wildcard at the same place, anything beats
// "/"); a path claimed only for other methods answers 405 with Allow.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace vq::http {

// JSON bodies are read up to this size (decodeBody).
inline constexpr std::size_t kJSONBodyLimit = 4 * 1024 * 1024;

enum class Guard {
  kSession,  // behind the gate: the session check and, for writing methods, the CSRF check
  kOpen,     // the handler runs without a session
};

// The owner's check for routes behind the gate.
struct RouteGate {
  // Whether the request would pass, without answering; a route it would not
  // pass has no body worth reading.
  std::function<bool(const Request&)> admits;
  // The check in place: answers the refusal and returns false, or returns
  // true for the handler to run.
  std::function<bool(Request&, ResponseWriter&)> pass;
};

struct RouteOptions {
  Guard guard = Guard::kSession;
  // Bytes of body buffered into Request::body (or allowed through the
  // BodyReader when streaming).
  std::size_t bodyLimit = kJSONBodyLimit;
  // The handler reads the body itself through Request::bodyReader, for
  // uploads that go to disk instead of memory. Such a handler runs on a
  // worker thread while the body arrives.
  bool streamBody = false;
  // False for a handler that never waits (no lock held for long by others,
  // no program, no network): the transport may run it on the network thread
  // that read the request, without the hand-off to a worker.
  bool mayBlock = true;
};

// What routing decided for one request.
struct RouteMatch {
  enum Kind { kRoute, kRedirect, kMethodNotAllowed, kNotFound, kBadRequest } kind = kNotFound;
  const struct Route* route = nullptr;                     // kRoute
  std::map<std::string, std::string, std::less<>> values;  // kRoute: decoded wildcards
  std::string location;                                    // kRedirect: cleaned path + "?" + query
  std::string allow;                                       // kMethodNotAllowed: "GET, HEAD, POST"
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // the pattern split at '/'; "{id}" marks a wildcard
  HandlerFunc handler;
  RouteOptions options;
};

class Router {
 public:
  explicit Router(RouteGate gate) : gate_(std::move(gate)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds one route. A second route with the same method and pattern is a
  // programming error and aborts at start-up.
  void handle(std::string_view method, std::string_view pattern, HandlerFunc handler,
              RouteOptions options = {});

  // Routing only; rawPath is the escaped path of the request target.
  RouteMatch match(std::string_view method, std::string_view rawPath,
                   std::string_view rawQuery) const;

  // The body rules of the route that the request will reach. A request
  // answered without its body (a redirect, 400, 404, 405, or 401 before a
  // protected route) reads none and cannot block.
  // It keeps the match in the request (Request::route, pathValues) for
  // serve().
  RouteOptions bodyOptions(Request& r) const;

  // The innermost link of the chain: answers redirects and 405 itself,
  // otherwise runs the route's handler behind its guard.
  void serve(Request& r, ResponseWriter& w) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  RouteGate gate_;
  std::vector<Route> routes_;
};

// Go's cleanPath: doubled slashes become one, "." segments go, ".." removes
// the segment before it, a trailing slash stays; always begins with '/'.
std::string cleanURLPath(std::string_view p);

}  // namespace vq::http
