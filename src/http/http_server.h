#pragma once
// The HTTP/1.1 transport. Accepting connections and reading request headers
// are asynchronous on a few network threads, so idle and slow clients cost
// no thread; each request, once its header is in, runs on a worker thread
// of its own (a pool that grows to the number of requests in flight), which
// reads the body, runs the handler and writes the answer with blocking
// calls. A handler may therefore block as long as it likes (an event
// stream, a long operation) without stalling any other request.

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
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  std::size_t headerLimit = 1 << 20;  // about 1 MiB of request header
  int bindAttempts = 40;
  std::chrono::milliseconds bindRetryDelay = std::chrono::milliseconds(250);
  int networkThreads = 2;            // threads that accept and read headers; handlers get their own
  std::size_t handlerThreads = 256;  // at most; further requests wait for one to be done
  std::size_t idleHandlerThreads = 4;  // kept when idle; the rest end after handlerIdleTimeout
  std::chrono::milliseconds handlerIdleTimeout = std::chrono::seconds(60);
};

struct HttpApp {
  // The body rules for a request whose header has been read.
  std::function<RouteOptions(const Request&)> bodyOptions;
  // The request chain.
  HandlerFunc handler;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Read by listen().
  void configure(const TransportOptions& opts);

  // Binds and listens on host:port (empty host: every IPv4 interface).
  // The error text is the system's ("listen tcp 0.0.0.0:80: bind: ...").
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

// "host:port" / "[v6]:port" into its parts; false when it does not split
// or the port is not a number from 0 to 65535.
bool splitHostPort(std::string_view addr, std::string& host, uint16_t& port);

}  // namespace vq::http
