// A PHP site of the stack reaches the stack's MySQL: a page served through
// Nginx and php-cgi connects with mysqli and PDO as an account the panel
// made for the database.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "features/mysql/mysql_panel.h"
#include "support/eventually.h"

namespace vq::test {
namespace {

// Runs a PHP page through Nginx and php-cgi against the panel's MySQL server. The test makes the
// table and the account over the HTTP API, writes the page below the panel's root, then adds a
// site to the shared configuration and starts both services through the manager. The page's
// output, fetched from the site's own port, carries the result of each check.
class MySQLFromPHP : public MySQLTest {};

TEST_F(MySQLFromPHP, APageConnectsWithMysqliAndPDO) {
  for (const char* program : {"nginx", "php-cgi8.2"}) {
    if (!findProgram(program)) GTEST_SKIP() << "no " << program;
  }
  sql("CREATE DATABASE IF NOT EXISTS php_site");
  sql("CREATE OR REPLACE TABLE php_site.t (v INT)");
  sql("INSERT INTO php_site.t VALUES (42)");
  auto saved = c->post("/api/mysql/databases/php_site/accounts",
                       R"({"user":"php_app","password":"pw-1","hosts":["127.0.0.1"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const fs::path site = panel->root / "www" / "phpdb";
  const std::string port = std::to_string(panel->mysqlPort);
  writeAll(site / "index.php",
           "<?php\n"
           "$db = new mysqli('127.0.0.1', 'php_app', 'pw-1', 'php_site', " +
               port +
               ");\n"
               "echo 'mysqli=', $db->query('SELECT v FROM t')->fetch_row()[0];\n"
               "$pdo = new PDO('mysql:host=127.0.0.1;port=" +
               port +
               ";dbname=php_site', 'php_app', 'pw-1');\n"
               "echo ' pdo=', $pdo->query('SELECT v FROM t')->fetchColumn();\n"
               "echo ' mb=', mb_strlen('数据库');\n");
  // Nginx's workers and php-cgi read the page as other accounts.
  for (const fs::path& dir : {panel->root, panel->root / "www", site})
    fs::permissions(dir, fs::perms(0755));
  uint16_t sitePort = 0;
  {
    // Held while the configuration changes and the services start, and released before the page is
    // polled; the same mutex is taken again for stopping.
    std::lock_guard lock(panel->shared.mu);
    auto& cfg = panel->shared.cfg;
    cfg.nginx.port = freeLoopbackPort();
    cfg.php.port = freeLoopbackPort();
    config::Site s;
    s.id = "a1b2c3d4e5f6";
    s.name = "phpdb";
    s.domain = "localhost";
    s.root = site.string();
    s.port = freeLoopbackPort();
    s.php = true;
    cfg.sites.push_back(s);
    sitePort = static_cast<uint16_t>(s.port);
    ASSERT_TRUE(panel->mgr->start("php").has_value()) << readAll(panel->mgr->logFile("php"));
    ASSERT_TRUE(panel->mgr->start("nginx").has_value()) << readAll(panel->mgr->logFile("nginx"));
  }
  HttpResponse page;
  // Retried until the site answers 200; page keeps the last answer for the checks below.
  EXPECT_TRUE(eventually([&] {
    page = HttpClient(sitePort).get("/index.php");
    return page.status == 200;
  })) << page.status
      << page.body;
  // 42 is the row inserted above, read once by each driver. mb_strlen counts 3 characters where
  // the UTF-8 text has 9 bytes.
  EXPECT_EQ(page.body, "mysqli=42 pdo=42 mb=3") << readAll(panel->mgr->logFile("php"));
  // PHP logs this warning for an extension it cannot load, which the page's output alone might not
  // show.
  const std::string log = readAll(panel->mgr->logFile("php"));
  EXPECT_EQ(log.find("Unable to load"), std::string::npos) << log;

  std::lock_guard lock(panel->shared.mu);
  (void)panel->mgr->stop("nginx");
  (void)panel->mgr->stop("php");
}

}  // namespace
}  // namespace vq::test
