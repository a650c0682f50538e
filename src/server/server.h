#pragma once
// The server object: the one object through which every request is
// answered. It holds the root folder, the shared configuration and the
// long-lived parts of every subsystem; every route handler is a function
// taking it first (handleSiteCreate(Server&, Request&, ResponseWriter&)).
//
// Fields are set once by create and never reassigned afterwards, so handlers
// and background tasks read them without a lock; the objects they point to
// guard themselves (the configuration through cfg.mu).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.h"
#include "config/config.h"
#include "http/http_server.h"
#include "server/handler.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::services {
class Manager;
}

namespace vq::server {
class Router;
}  // namespace vq::server

namespace vq::server {

namespace fs = std::filesystem;

class Server {
 public:
  // Never fails. mgr may be null (tests of the core run without the service
  // stack); routes registers the panel's routes when run builds the table.
  using Registrar = std::function<void(vq::server::Router&, Server&)>;
  static std::unique_ptr<Server> create(fs::path root, config::Shared& cfg, services::Manager* mgr,
                                        Registrar routes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the configured address (40 attempts, 250 ms apart) and holds it
  // from then on; fails with "面板地址 {} 监听失败: {}" when it cannot bind.
  // Start-up binds before it starts anything, so that a panel that cannot
  // serve leaves nothing running. Once bound, a second call does nothing.
  Status listen();
  // Binds as listen() unless bound already, logs "Varnoke 已启动: http://{}"
  // and serves until serving ends. Returns success after stopForTest().
  Status run();

  const fs::path root;
  config::Shared& cfg;
  services::Manager* const mgr;
  const std::shared_ptr<auth::Store> store;
  const std::chrono::system_clock::time_point started;  // when create ran (local time shown)

  // The session named by the first vq_sid cookie, looked up in the store
  // (which moves a live session's expiry to 12 hours from now); none
  // without a cookie or live session.
  std::optional<auth::Session> sessionFromRequest(const http::Request& r) const;

  // The host names the administrator allowed besides IP addresses and
  // loopback names (config panel.allowedHosts), kept apart from the
  // configuration so that a request never waits for the configuration lock.
  std::vector<std::string> allowedHosts() const;
  void setAllowedHosts(std::vector<std::string> names);

  // Stops accepting and closes the listening socket at once, so another
  // process can bind the address; requests in progress go on.
  void releaseListener();

  // Ends run for good (a stop of the panel, stopPanel of server/stop.h):
  // closes every connection, waits for the handlers still running to
  // return, then stops and joins the background tasks. A run that has not
  // begun returns at once.
  void stopServing();

  // The owner of the panel's background work (the restart): the
  // destructor, after the last request has returned, stops and joins every
  // task, so none outlives the server.
  BackgroundTasks& background() { return background_; }

  // Work that a panel restart runs before it starts the new copy: what
  // would not survive the restart (the terminal's shells) is ended there.
  // Added once, by the unit that owns that work; run in the order added.
  void addBeforeRestart(std::function<void()> fn);
  void runBeforeRestart();

  // The port run listens on; 0 before it listens.
  uint16_t listeningPort() const;

  // Test hooks. transportForTest() is read when run starts.
  http::TransportOptions& transportForTest() { return transport_; }
  // Extra routes, registered after every registrar when run builds the
  // table (handlers that block, throw, stream).
  void addRoutesForTest(Registrar registrar) { testRoutes_.push_back(std::move(registrar)); }
  // Waits until run is listening (or has failed) and returns the bound port;
  // 0 when run failed or the wait timed out.
  uint16_t waitListeningForTest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends run: closes the listener and every connection, waits for handlers
  // that are still running to return.
  void stopForTest();

 private:
  Server(fs::path root, config::Shared& cfg, services::Manager* mgr, Registrar routes);

  struct RunState;

  Registrar routes_;
  http::TransportOptions transport_;
  std::vector<Registrar> testRoutes_;
  std::unique_ptr<http::HttpServer> http_;
  std::unique_ptr<RunState> run_;
  mutable std::mutex hostsMu_;  // guards allowedHosts_; a leaf lock
  std::vector<std::string> allowedHosts_;
  std::mutex restartMu_;  // guards beforeRestart_; a leaf lock
  std::vector<std::function<void()>> beforeRestart_;
  BackgroundTasks background_;
};

}  // namespace vq::server
