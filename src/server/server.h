#pragma once
// The server object: the one object through which every request is
// answered. It holds the root folder, the shared configuration and the
// long-lived parts of every subsystem; every route handler is a function
// taking it first (handleSiteCreate(Server&, Request&, ResponseWriter&)).
//
// Fields are set once by New and never reassigned afterwards, so handlers
// and background tasks read them without a lock; the objects they point to
// guard themselves (the configuration through Cfg.mu).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "auth/session.h"
#include "config/config.h"
#include "server/http.h"
#include "util/error.h"

namespace vq::services {
class Manager;
}
namespace vq::cron {
class Scheduler;
}

namespace vq::server {

namespace fs = std::filesystem;

class HttpServer;
class Router;
// Seams of the subsystems that add them later; null until they exist.
class TermManager;
class CertManager;
class StatsEngine;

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

class Server {
 public:
  // Never fails. mgr may be null (until the service stack is built, and in
  // tests of the core).
  static std::unique_ptr<Server> New(fs::path root, config::Shared& cfg, services::Manager* mgr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the configured address (40 attempts, 250 ms apart), logs
  // "Varnoke 已启动: http://%s" and serves until serving ends. Fails with
  // "面板地址 %s 监听失败: %w" when it cannot bind. Returns success after
  // stopForTest().
  Status Run();

  const fs::path Root;
  config::Shared& Cfg;
  services::Manager* const Mgr;
  const std::shared_ptr<auth::Store> store;
  const std::chrono::system_clock::time_point started;  // when New ran (local time shown)

  // Built by New once their subsystems exist.
  std::shared_ptr<cron::Scheduler> cronS;
  std::shared_ptr<TermManager> terms;
  std::shared_ptr<CertManager> certs;
  std::shared_ptr<StatsEngine> stats;

  // The session named by the first vq_sid cookie, looked up in the store
  // (which moves a live session's expiry to 12 hours from now); none
  // without a cookie or live session.
  std::optional<auth::Session> sessionFromRequest(const Request& r) const;

  // Stops accepting and closes the listening socket at once, so another
  // process can bind the address; requests in progress go on. For the
  // panel restart.
  void releaseListener();

  // Test hooks. transportForTest() is read when Run starts.
  TransportOptions& transportForTest() { return transport_; }
  // Extra routes, registered after every registrar when Run builds the
  // table (handlers that block, panic, stream).
  void addRoutesForTest(std::function<void(Router&, Server&)> registrar) {
    testRoutes_.push_back(std::move(registrar));
  }
  // Waits until Run is listening (or has failed) and returns the bound port;
  // 0 when Run failed or the wait timed out.
  uint16_t waitListeningForTest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends Run: closes the listener and every connection, waits for handlers
  // that are still running to return.
  void stopForTest();

 private:
  Server(fs::path root, config::Shared& cfg, services::Manager* mgr);

  struct RunState;

  TransportOptions transport_;
  std::vector<std::function<void(Router&, Server&)>> testRoutes_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<RunState> run_;
};

}  // namespace vq::server
