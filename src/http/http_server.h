#pragma once
// The HTTP/1.1 transport. Every socket operation is asynchronous on a few
// network threads (one event loop each), so idle and slow clients cost no
// thread: a request's header, and its body when it fits the route's
// in-memory limit, are read there under deadlines before anything else
// happens. A handler that cannot block then runs right there; any other
// runs on a worker thread of its own (a pool that grows to the number of
// requests in flight), so it may block as long as it likes (an event
// stream, a long operation) without stalling any other request. Its
// flushes and the streamed bodies of uploads go through the network thread
// too, each under an idle deadline, so no client can hold a thread by
// sending or reading slowly; the end of an answer is sent from the network
// thread after the handler's thread is free again.
//
// Whatever a request does, the process goes on: every exception of the
// parser or a handler is caught per connection, which is answered (400,
// 431, 500) or closed, and always forgotten.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "http/router.h"
#include "util/error.h"

namespace vq::http {

// Listener settings; the defaults are the panel's, tests shorten them.
struct TransportOptions {
  // From a request's first byte to the end of its header; a connection
  // idle between requests has no limit.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  std::size_t headerLimit = 1 << 20;  // about 1 MiB of request header
  // A body, buffered or streamed, that stops arriving for this long ends
  // its connection; so does an answer the client stops reading.
  std::chrono::milliseconds bodyIdleTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds writeIdleTimeout = std::chrono::seconds(60);
  int bindAttempts = 40;
  std::chrono::milliseconds bindRetryDelay = std::chrono::milliseconds(250);
  int networkThreads = 0;              // event loops; 0: one per processor, 2 to 8
  std::size_t handlerThreads = 256;    // at most; further requests wait for one to be done
  std::size_t idleHandlerThreads = 4;  // kept when idle; the rest end after handlerIdleTimeout
  std::chrono::milliseconds handlerIdleTimeout = std::chrono::seconds(60);
};

struct HttpApp {
  // The body rules for a request whose header has been read (it may note
  // in the request what it found); called on a network thread, so it must
  // not block.
  std::function<RouteOptions(Request&)> bodyOptions;
  // The request chain.
  HandlerFunc handler;
  // Called once every network thread runs, before the first connection is
  // accepted.
  std::function<void()> onServing;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Read by listen().
  void configure(const TransportOptions& opts);

  // Binds and listens on host:port (empty host: every IPv4 interface; a
  // name is looked up). The error text is the system's ("listen tcp
  // 0.0.0.0:80: bind: ...").
  Status listen(const std::string& host, uint16_t port);
  // The port listen() bound (the system's choice for port 0).
  uint16_t port() const;

  // Serves until stop(); returns success then. Accepting goes on after
  // transient failures (too many open files) after a short pause.
  Status serve(HttpApp app);

  // Closes the listening socket; connections already accepted go on.
  void closeListener();
  // Closes the listener and every connection, cancels every request's
  // context, waits for the handlers still running and ends serve().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The connections' request reader without a socket, for the fuzz target:
// reads the requests in bytes one after another as a connection does (the
// header limit; bodies buffered up to bodyLimit, the rest of a longer one
// ends the reading), hands each one to onRequest with its target parsed,
// and returns how many it read. It stops at the first request that is
// malformed or incomplete.
std::size_t readRequestsForTest(std::string_view bytes, std::size_t headerLimit,
                                std::size_t bodyLimit,
                                const std::function<void(Request&)>& onRequest);

// "host:port" / "[v6]:port" into its parts; false when it does not split
// or the port is not a number from 0 to 65535.
bool splitHostPort(std::string_view addr, std::string& host, uint16_t& port);

}  // namespace vq::http
