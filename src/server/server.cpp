/*
 * Takes the panel from binding its address to the end of serving. run binds through listen unless
 * that was done earlier, has the registrars fill a route table, wraps the table in the handler
 * chain and stays in serve. Progress is kept in RunState under its mutex, so another thread can
 * wait for the port or cut the bind retries short. The allowed host names and the restart hooks
 * each have a lock of their own and are handed out or run as copies.
 */
#include "server/server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auditlog/audit.h"
#include "http/http_server.h"
#include "platform/memory.h"
#include "server/guards.h"
#include "server/router.h"
#include "util/log.h"

namespace vq::server {

// listen's and run's progress, for waitListeningForTest and the bind retries.
struct Server::RunState {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool bound = false;  // listen() holds the address
  std::string addr;    // the address it holds
  // Set once serving has begun, which is later than bound: in between, the address is held but
  // listeningPort still answers 0.
  bool listening = false;
  bool failed = false;
  bool stopRequested = false;
};

Server::Server(std::filesystem::path root, config::Shared& cfg, services::Manager* mgr,
               Registrar routes)
    : root(std::move(root)),
      cfg(cfg),
      mgr(mgr),
      store(auth::Store::newStore()),
      started(std::chrono::system_clock::now()),
      routes_(std::move(routes)),
      http_(std::make_unique<http::HttpServer>()),
      run_(std::make_unique<RunState>()) {}

Server::~Server() {
  // Requests end before the tasks are joined, since a handler may still start one. Both happen in
  // the body, while the members they use still exist.
  http_->stop();
  background_.stopAndJoin();
}

std::unique_ptr<Server> Server::create(std::filesystem::path root, config::Shared& cfg,
                                       services::Manager* mgr, Registrar routes) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(root), cfg, mgr, std::move(routes)));
}

std::optional<auth::Session> Server::sessionFromRequest(const http::Request& r) const {
  auto sid = r.cookie(std::string(kSessionCookie));
  if (!sid) return std::nullopt;
  return store->get(*sid);
}

Status Server::listen() {
  RunState& state = *run_;
  {
    std::lock_guard lock(state.mu);
    if (state.bound) return ok();
  }
  std::string addr;
  {
    // setAllowedHosts takes hostsMu_ while cfg.mu is held. The order is always that one, so code
    // holding hostsMu_ must not go on to take cfg.mu.
    std::lock_guard lock(cfg.mu);
    addr = cfg.cfg.bindAddr();
    setAllowedHosts(cfg.cfg.panel.allowedHosts);
  }
  // Marks the failure and wakes the waiters, so that waitListeningForTest returns 0 at once
  // instead of sitting out its timeout.
  auto giveUp = [&](const Error& cause) {
    {
      std::lock_guard lock(state.mu);
      state.failed = true;
    }
    state.cv.notify_all();
    return failf("面板地址 {} 监听失败: {}", addr, cause.message);
  };

  std::string host;
  uint16_t port = 0;
  // An address without a port fails without a retry, as waiting would not change it.
  if (!http::splitHostPort(addr, host, port))
    return giveUp(Error("listen tcp " + addr + ": missing port in address"));

  http_->configure(transport_);
  Error lastError;
  for (int attempt = 0; attempt < transport_.bindAttempts; ++attempt) {
    auto st = http_->listen(host, port);
    if (st) {
      std::lock_guard lock(state.mu);
      state.bound = true;
      state.addr = addr;
      return ok();
    }
    lastError = st.error();
    // A panel restart starts the new process before the old one has let go
    // of the address; the wait also follows the last attempt.
    std::unique_lock lock(state.mu);
    // The wait is both the pause between attempts and the way out on a stop: 40 attempts 250 ms
    // apart give up after about 10 seconds, while a stop ends the wait at once and leaves failed
    // unset.
    if (state.cv.wait_for(lock, transport_.bindRetryDelay, [&] { return state.stopRequested; }))
      return fail("面板已停止");
  }
  return giveUp(lastError);
}

Status Server::run() {
  RunState& state = *run_;
  if (auto st = listen(); !st) {
    std::lock_guard lock(state.mu);
    // A stop during the retries makes listen return an error, but for the caller it is a normal
    // end.
    if (state.stopRequested) return ok();
    return st;
  }
  std::string addr;
  {
    std::lock_guard lock(state.mu);
    // The address listen really bound, since the configuration may have changed after an earlier
    // call to it.
    addr = state.addr;
  }
  // Whatever load freed memory (many connections, large answers), it goes
  // back to the system soon after, not only after the handlers that call
  // releaseFreeMemory themselves.
  (void)background_.start("memory trim", [](std::stop_token stop) {
    // sleepFor returns false once a stop is requested, which ends the loop without waiting out the
    // ten seconds.
    constexpr std::chrono::seconds kTrimEvery{10};
    while (sleepFor(stop, kTrimEvery)) platform::releaseFreeMemory();
  });
  // The callbacks below hold references to this local table, so it has to outlive serving; run
  // stays in serve for that time.
  http::Router table(http::RouteGate{
      .admits = [this](const Request& r) { return sessionFromRequest(r).has_value(); },
      .pass = [this](Request& r, ResponseWriter& w) { return passSessionCheck(*this, r, w); },
  });
  Router router(table, *this);
  if (routes_) routes_(router, *this);
  for (auto& extra : testRoutes_) extra(router, *this);
  http::HttpApp app;
  app.bodyOptions = [&table](Request& r) {
    RouteOptions opts = table.bodyOptions(r);
    // The audit recorder writes to a file after the answer: such a request
    // goes to a worker even when its handler cannot block.
    if (!auditlog::auditSkips(r.method, r.path)) opts.mayBlock = true;
    return opts;
  };
  app.handler = buildChain(*this, [&table](Request& r, ResponseWriter& w) { table.serve(r, w); });

  app.onServing = [&state] {
    {
      std::lock_guard lock(state.mu);
      state.listening = true;
    }
    state.cv.notify_all();
  };
  logf("Varnoke 已启动: http://{}", addr);
  Status st = http_->serve(std::move(app));
  return st;
}

std::vector<std::string> Server::allowedHosts() const {
  std::lock_guard lock(hostsMu_);
  return allowedHosts_;
}

void Server::setAllowedHosts(std::vector<std::string> names) {
  std::lock_guard lock(hostsMu_);
  allowedHosts_ = std::move(names);
}

void Server::addBeforeRestart(std::function<void()> fn) {
  std::lock_guard lock(restartMu_);
  beforeRestart_.push_back(std::move(fn));
}

void Server::runBeforeRestart() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(restartMu_);
    // The hooks run from a copy with the lock released, so a slow one blocks nobody and one may
    // itself call addBeforeRestart. The list is kept, so a second call runs them again.
    hooks = beforeRestart_;
  }
  for (auto& h : hooks) h();
}

void Server::releaseListener() {
  http_->closeListener();
}

uint16_t Server::listeningPort() const {
  std::lock_guard lock(run_->mu);
  return run_->listening ? http_->port() : 0;
}

uint16_t Server::waitListeningForTest(std::chrono::milliseconds timeout) {
  RunState& state = *run_;
  std::unique_lock lock(state.mu);
  state.cv.wait_for(lock, timeout, [&] { return state.listening || state.failed; });
  return state.listening ? http_->port() : 0;
}

void Server::stopServing() {
  // Handlers have to be finished first, because one still running could start another background
  // task.
  stopForTest();
  background_.stopAndJoin();
}

void Server::stopForTest() {
  RunState& state = *run_;
  {
    // Setting the flag under the mutex keeps listen from missing the wake-up between testing it
    // and going to sleep. The flag ends the bind retries, and http_->stop ends serving.
    std::lock_guard lock(state.mu);
    state.stopRequested = true;
  }
  state.cv.notify_all();
  http_->stop();
}

}  // namespace vq::server
