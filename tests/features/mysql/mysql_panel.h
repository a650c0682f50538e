#pragma once
// One panel with a real MariaDB server for the whole test binary: Debian's
// server laid out below a temporary root, initialised and started through
// POST /api/mysql/init with a root password full of quotes and
// backslashes. Built on first use; stopped and removed when the binary
// ends.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/process.h"
#include "routes/routes.h"
#include "server/server.h"
#include "services/manager.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace vq::test {

using namespace std::chrono_literals;

inline const std::string kRootPassword = "it's a \\'root\\' \"pass\"";

class MySQLPanel {
 public:
  static MySQLPanel& get() {
    static MySQLPanel* panel = new MySQLPanel();  // ended by MySQLPanelEnv
    return *panel;
  }
  static void end();

  bool ready() const { return error.empty(); }
  std::string error;  // why the panel is not there
  std::string skip;   // the server is not installed here
  HttpResponse initAnswer;

  fs::path root;
  vq::config::Shared shared;
  std::shared_ptr<vq::services::Manager> mgr;
  std::unique_ptr<server::Server> srv;
  uint16_t port = 0;
  int64_t mysqlPort = 0;

  HttpClient client() {
    auto session = srv->store->create("admin");
    HttpClient c(port);
    c.setSession(session.ID, session.CSRF);
    return c;
  }

  // The mariadb client as an account over TCP to the server (from host
  // 127.0.0.1), or through its socket (from localhost). Names and values
  // go as UTF-8 whatever the locale (without LANG the client would take
  // latin1 and the server store them double-encoded).
  platform::CommandOutput asAccount(const std::string& user, const std::string& password,
                                    const std::string& sql, const std::string& socket = "") {
    std::vector<std::string> to = {"-h127.0.0.1", "-P" + std::to_string(mysqlPort)};
    if (!socket.empty()) to = {"--protocol=socket", "-S" + socket};
    std::vector<std::string> args = {"--no-defaults", "--default-character-set=utf8mb4"};
    args.insert(args.end(), to.begin(), to.end());
    for (const auto& a :
         {"-u" + user, std::string("-N"), std::string("-B"), std::string("-e"), sql})
      args.push_back(a);
    platform::CommandSpec spec{.program = *findProgram("mariadb"),
                               .args = args,
                               .dir = {},
                               .environment = std::nullopt,
                               .envOverrides = {{"MYSQL_PWD", password}},
                               .window = platform::WindowMode::kDefault,
                               .timeout = 30s};
    auto out = platform::runCommand(spec);
    if (out) return *out;
    platform::CommandOutput none;
    none.output = out.error().message;
    return none;
  }

 private:
  MySQLPanel() { start(); }
  ~MySQLPanel() { stop(); }

  void start() {
    if (!findProgram("mariadbd") || !findProgram("mariadb-install-db") || !findProgram("mariadb")) {
      skip = "no mariadb-server here";
      error = skip;
      return;
    }
    dir_ = std::make_unique<TempDir>("vq-mysql");
    root = dir_->path();
    auto& c = shared.cfg;
    c = vq::config::defaultConfig();
    c.port = 0;
    c.panel.bind = "127.0.0.1";
    c.mysql.port = freeLoopbackPort();
    c.mysql.rootPassword = kRootPassword;
    c.mysql.bufferPool = "32M";
    // A temporary folder of its own: bootstraps running side by side (other
    // test processes) must not share the server's temporary tables.
    c.mysql.extra = "tmpdir=" + (root / "tmp").string() + "\n";
    fs::create_directories(root / "tmp");
    // The server runs as an account of its own, which writes there.
    fs::permissions(root / "tmp", fs::perms(01777));
    mysqlPort = c.mysql.port;
    if (!c.ensureDirs(root) || !c.save(root)) {
      error = "cannot lay out the root";
      return;
    }
    const std::string script = test::sourcePath("scripts/layout-components.sh").string();
    auto laid = platform::runCommand({.program = "/bin/sh",
                                      .args = {script, root.string()},
                                      .window = platform::WindowMode::kDefault,
                                      .timeout = 60s});
    if (!laid || !laid->success()) {
      error = "layout-components failed: " + (laid ? laid->output : laid.error().message);
      return;
    }
    mgr = vq::services::newManager(root, shared);
    srv = server::Server::create(root, shared, mgr.get(), routes::registerAllRoutes);
    srv->transportForTest().bindAttempts = 4;
    runner_ = std::thread([this] { (void)srv->run(); });
    port = srv->waitListeningForTest();
    if (port == 0) {
      error = "the panel did not start listening";
      return;
    }
    auto c2 = client();
    initAnswer = c2.request("POST", "/api/mysql/init", "{}");
    if (initAnswer.status != 200) {
      error =
          "init: " + initAnswer.body + "\n" + readAll(root / "panel" / "logs" / "mysql-error.log");
    }
  }

  void stop() {
    if (srv) srv->stopForTest();
    if (runner_.joinable()) runner_.join();
    if (mgr) {
      {
        std::lock_guard lock(shared.mu);
        (void)mgr->stop("mysql");
      }
      mgr->waitVersionProbesForTest();
    }
    srv.reset();
    mgr.reset();
    if (!root.empty()) {
      for (int pid : processesMentioning(root.string())) ::kill(pid, SIGKILL);
    }
    dir_.reset();
  }

  std::unique_ptr<TempDir> dir_;
  std::thread runner_;
};

class MySQLPanelEnv : public ::testing::Environment {
 public:
  void TearDown() override { MySQLPanel::end(); }
};

inline bool& mysqlPanelMade() {
  static bool made = false;
  return made;
}

inline void MySQLPanel::end() {
  if (mysqlPanelMade()) delete &get();
  mysqlPanelMade() = false;
}

inline ::testing::Environment* const kMySQLPanelEnv =
    ::testing::AddGlobalTestEnvironment(new MySQLPanelEnv);

// The base of every test: the shared panel and a logged-in client.
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mysqlPanelMade() = true;
    auto& p = MySQLPanel::get();
    if (!p.skip.empty()) GTEST_SKIP() << p.skip;
    ASSERT_TRUE(p.ready()) << p.error;
    panel = &p;
    c = std::make_unique<HttpClient>(p.client());
  }

  // The answer's JSON, the status checked.
  json::Value call(const std::string& method, const std::string& target, int status,
                   const std::string& body = "") {
    auto res = c->request(method, target, body);
    EXPECT_EQ(res.status, status) << method << " " << target << " " << body << "\n" << res.body;
    return res.json();
  }
  std::string errorOf(const std::string& method, const std::string& target, int status,
                      const std::string& body = "") {
    auto j = call(method, target, status, body);
    return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
  // Console statements that must succeed.
  void sql(const std::string& text, const std::string& database = "") {
    json::Value body = {{"database", database}, {"sql", text}};
    auto res = c->request("POST", "/api/mysql/query", json::write(body));
    ASSERT_EQ(res.status, 200) << text << "\n" << res.body;
  }
  json::Value query(const std::string& text, const std::string& database = "") {
    json::Value body = {{"database", database}, {"sql", text}};
    return call("POST", "/api/mysql/query", 200, json::write(body));
  }

  MySQLPanel* panel = nullptr;
  std::unique_ptr<HttpClient> c;
};

}  // namespace vq::test
