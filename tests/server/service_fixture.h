#pragma once
// A panel with its service manager on a temporary root: the real server on
// a loopback port chosen by the system, the real components (Debian's, laid
// out by scripts/layout-components.sh) when a test asks for them, each on a
// free loopback port. Everything started is stopped at the end.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/process.h"
#include "redisc/redis_server.h"
#include "server/server.h"
#include "services/manager.h"
#include "support/http_client.h"

namespace vq::server::stacktest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Processes whose command line mentions the text: what a test left behind.
inline std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid() || !platform::processAlive(pid)) continue;
    std::string cmd = slurp(fs::path("/proc") / e->d_name / "cmdline");
    if (cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class ServiceStack : public ::testing::Test {
 protected:
  // Lay out the real components before the server starts.
  virtual bool wantComponents() const { return false; }
  // Changes to the configuration before the server starts.
  virtual void configure(config::Config&) {}

  void SetUp() override {
    char tmpl[] = "/tmp/vq-cfgapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // nginx workers run as nobody and read below the root.
    ::chmod(root.c_str(), 0755);
    shared.cfg = config::Default();
    auto& c = shared.cfg;
    c.port = 0;
    c.panel.bind = "127.0.0.1";
    c.nginx.port = vq::testing::freeLoopbackPort();
    c.php.port = vq::testing::freeLoopbackPort();
    c.mysql.port = vq::testing::freeLoopbackPort();
    c.redis.port = vq::testing::freeLoopbackPort();
    c.tomcat.port = vq::testing::freeLoopbackPort();
    configure(c);
    ASSERT_TRUE(c.EnsureDirs(root).has_value());
    ASSERT_TRUE(c.Save(root).has_value());
    if (wantComponents()) {
      const std::string script = std::string(VQ_SOURCE_DIR) + "/scripts/layout-components.sh";
      platform::CommandSpec spec{.program = "/bin/sh",
                                 .args = {script, root.string()},
                                 .dir = {},
                                 .environment = std::nullopt,
                                 .envOverrides = {},
                                 .window = platform::WindowMode::kDefault,
                                 .timeout = 60s};
      auto out = platform::runCommand(spec);
      ASSERT_TRUE(out.has_value() && out->success()) << (out ? out->output : out.error().message);
    }
    mgr = services::NewManager(root, shared);
    services::Timing t;
    t.stopPoll = 1500ms;
    t.pollStep = 50ms;
    t.afterKill = 100ms;
    t.restartPause = 100ms;
    mgr->setTimingForTest(t);
    srv = Server::New(root, shared, mgr.get());
    srv->transportForTest().bindAttempts = 4;
    runner = std::thread([this] {
      auto st = srv->Run();
      if (!st) ADD_FAILURE() << "Run: " << st.error().message;
    });
    port = srv->waitListeningForTest();
    ASSERT_NE(port, 0) << "the panel did not start listening";
  }

  void TearDown() override {
    if (srv) srv->stopForTest();
    if (runner.joinable()) runner.join();
    if (mgr) {
      std::lock_guard lock(shared.mu);
      for (const auto& key : services::ServiceNames()) (void)mgr->Stop(key);
    }
    // Status lists start version probes in the background.
    if (mgr) mgr->waitVersionProbesForTest();
    srv.reset();
    mgr.reset();
    const std::string rootText = root.string();
    if (!rootText.empty()) {
      for (int pid : processesMentioning(rootText)) {
        ADD_FAILURE() << "left running: " << pid;
        ::kill(pid, SIGKILL);
      }
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  }

  // Skips the test when the component's program is not laid out.
  bool haveProgram(const std::string& key) {
    std::error_code ec;
    auto p = fs::canonical(mgr->BinaryPath(key), ec);
    return !ec && fs::is_regular_file(p, ec);
  }

  test::HttpClient client() {
    auto session = srv->store->Create("admin");
    test::HttpClient c(port);
    c.setSession(session.ID, session.CSRF);
    return c;
  }

  config::Config configCopy() {
    std::lock_guard lock(shared.mu);
    return shared.cfg;
  }

  fs::path root;
  config::Shared shared;
  std::shared_ptr<services::Manager> mgr;
  std::unique_ptr<Server> srv;
  std::thread runner;
  uint16_t port = 0;
};

class WithComponents : public ServiceStack {
 protected:
  bool wantComponents() const override { return true; }
};

}  // namespace vq::server::stacktest
