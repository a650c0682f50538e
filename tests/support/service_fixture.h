#pragma once
// A panel with its service manager on a temporary root: the real server on
// a loopback port chosen by the system, the real components (Debian's, laid
// out by scripts/layout-components.sh) when a test asks for them, each on a
// free loopback port. Everything started is stopped at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/process.h"
#include "routes/routes.h"
#include "server/server.h"
#include "services/manager.h"
#include "support/component_root.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "txn/nginx_regen.h"

namespace vq::server::stacktest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::readAll;
using test::writeAll;

class ServiceStack : public test::ComponentRoot {
 protected:
  // Lay out the real components before the server starts.
  virtual bool wantComponents() const { return false; }
  // Changes to the configuration before the server starts.
  virtual void configure(config::Config&) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeRoot("vq-cfgapi"));
    shared.cfg = componentConfig();
    auto& c = shared.cfg;
    c.port = 0;
    c.panel.bind = "127.0.0.1";
    configure(c);
    ASSERT_TRUE(c.ensureDirs(root).has_value());
    ASSERT_TRUE(c.save(root).has_value());
    if (wantComponents()) {
      ASSERT_NO_FATAL_FAILURE(layoutComponents());
    }
    // As the program wires it: Nginx starts over the fallback of its save.
    services::Preparers prep = services::defaultPreparers();
    prep.nginx = txn::prepareNginxStart;
    startManager(fastTiming(), std::move(prep));
    srv = Server::create(root, shared, mgr.get(), routes::registerAllRoutes);
    srv->transportForTest().bindAttempts = 4;
    runner = std::thread([this] {
      auto st = srv->run();
      if (!st) ADD_FAILURE() << "run: " << st.error().message;
    });
    port = srv->waitListeningForTest();
    ASSERT_NE(port, 0) << "the panel did not start listening";
  }

  void TearDown() override {
    if (srv) srv->stopForTest();
    if (runner.joinable()) runner.join();
    stopServices();
    srv.reset();
    expectNothingLeftRunning();
    removeRoot();
  }

  test::HttpClient client() {
    auto session = srv->store->create("admin");
    test::HttpClient c(port);
    c.setSession(session.ID, session.CSRF);
    return c;
  }

  // A free loopback port that none of the components nor the panel use
  // (for a site of its own).
  int otherFreePort() {
    const auto cfg = configCopy();
    const std::set<int64_t> taken = {cfg.nginx.port, cfg.php.port,    cfg.mysql.port,
                                     cfg.redis.port, cfg.tomcat.port, port};
    int p = 0;
    do {
      p = test::freeLoopbackPort();
    } while (taken.count(p));
    return p;
  }

  config::Config configCopy() {
    std::lock_guard lock(shared.mu);
    return shared.cfg;
  }

  // The present moment on the clock that process start times count in (a
  // new thread's start), to tell Nginx's workers from before a change.
  static std::uint64_t nginxMark() {
    std::uint64_t now = 0;
    std::thread([&] { now = platform::processStartTime(::gettid()).value_or(0); }).join();
    return now;
  }
  // After a reload Nginx's master starts the new workers first and asks the
  // old ones to go only a moment later; meanwhile either may take a
  // request. True once every worker started at mark or later, so that only
  // a configuration the master read since then answers. A change reloads
  // with the mark taken before it, and the reload before that has to be
  // through (this holds for it), or its workers may still come after mark.
  bool nginxWorkersSince(std::uint64_t mark) {
    return eventually(
        [&] {
          const int master = mgr->pidOf("nginx");
          const auto workers =
              master > 0 ? platform::processDescendants(master) : std::vector<int>{};
          if (workers.empty()) return false;
          for (int w : workers) {
            auto start = platform::processStartTime(w);
            if (start && *start < mark) return false;
          }
          return true;
        },
        30s, 50ms);
  }

  std::unique_ptr<Server> srv;
  std::thread runner;
  uint16_t port = 0;
};

class WithComponents : public ServiceStack {
 protected:
  bool wantComponents() const override { return true; }
};

}  // namespace vq::server::stacktest
