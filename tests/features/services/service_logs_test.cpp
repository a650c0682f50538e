// GET /api/logs/{name}: the log-name table, the query limits and the errors.
#include <fstream>
#include <string>

#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

// Joins the numbers from..to with newlines and puts none after the last, which is the form the
// endpoint gives "content" in: numbered(1, 3) is "1\n2\n3". A range with from above to gives an
// empty string.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    out += std::to_string(i);
  }
  return out;
}

// Runs on the stack without components: the tests write the log files themselves, so no service
// has to be installed or started.
class LogViewer : public ServiceStack {
 protected:
  fs::path logs() { return configCopy().logsDir(root); }
  fs::path catalinaDir() { return configCopy().javaDir(root) / "logs"; }
};

TEST_F(LogViewer, QueryLimitsTable) {
  writeAll(logs() / "nginx.log", numbered(1, 3000) + "\n");
  auto c = client();
  struct Case {
    std::string query;
    int64_t page, size;
    std::string content;
    bool more;
  } cases[] = {
      {"", 1, 200, numbered(2801, 3000), true},
      {"?page=2", 2, 200, numbered(2601, 2800), true},
      {"?page=-4", 1, 200, numbered(2801, 3000), true},
      {"?page=0", 1, 200, numbered(2801, 3000), true},
      {"?size=0", 1, 200, numbered(2801, 3000), true},
      {"?size=5000", 1, 200, numbered(2801, 3000), true},
      {"?size=1000", 1, 1000, numbered(2001, 3000), true},
      {"?size=10&page=300", 300, 10, numbered(1, 10), false},
      {"?lines=50", 1, 50, numbered(2951, 3000), true},
      {"?lines=2000", 1, 2000, numbered(1001, 3000), true},
      {"?lines=2001", 1, 200, numbered(2801, 3000), true},
      {"?lines=%2B50", 1, 50, numbered(2951, 3000), true},
      {"?lines=50x", 1, 200, numbered(2801, 3000), true},
      {"?lines=50&page=1", 1, 200, numbered(2801, 3000), true},
      {"?lines=50&page=", 1, 50, numbered(2951, 3000), true},
  };
  for (const auto& k : cases) {
    auto res = c.get("/api/logs/nginx" + k.query);
    ASSERT_EQ(res.status, 200) << k.query << res.body;
    auto j = res.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["name"], "nginx") << k.query;
    EXPECT_EQ(j["path"], (logs() / "nginx.log").string());
    EXPECT_EQ(j["page"], k.page) << k.query;
    EXPECT_EQ(j["size"], k.size) << k.query;
    EXPECT_EQ(j["content"], k.content) << k.query;
    EXPECT_EQ(j["hasMore"], k.more) << k.query;
  }
}

TEST_F(LogViewer, EveryLogNameAndItsFile) {
  struct Case {
    std::string name, file;
  } cases[] = {
      {"nginx", "nginx.log"},
      {"php", "php.log"},
      {"mysql", "mysql.log"},
      {"redis", "redis.log"},
      {"tomcat", "tomcat.log"},
      {"nginx-error", "nginx-error.log"},
      {"nginx-access", "nginx-access.log"},
      {"mysql-error", "mysql-error.log"},
  };
  auto c = client();
  for (const auto& k : cases) {
    // Each file is written just before its own request and holds its own name, so a log name
    // mapped to another file shows up as a 404 or as foreign content.
    writeAll(logs() / k.file, "from " + k.file + "\n");
    auto res = c.get("/api/logs/" + k.name);
    ASSERT_EQ(res.status, 200) << k.name;
    EXPECT_EQ(res.json()["content"], "from " + k.file);
  }
}

TEST_F(LogViewer, CatalinaPicksTheGreatestNameAndSkipsFolders) {
  auto c = client();
  auto res = c.get("/api/logs/tomcat-catalina");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"], "未找到日志: tomcat-catalina");

  writeAll(catalinaDir() / "catalina.2024-05-01.log", "old day\n");
  writeAll(catalinaDir() / "catalina.2024-05-02.log", "new day\n");
  // Neither this name nor the localhost one may win: a match ignoring case would take
  // "Catalina.zzz.log", and one without the prefix would take "localhost".
  writeAll(catalinaDir() / "Catalina.zzz.log", "wrong case\n");
  writeAll(catalinaDir() / "localhost.2024-05-03.log", "other\n");
  res = c.get("/api/logs/tomcat-catalina");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["content"], "new day");
  EXPECT_EQ(res.json()["path"], (catalinaDir() / "catalina.2024-05-02.log").string());

  // By name the folder "catalina.zz" is the greatest, yet it is passed over. "catalina.out" comes
  // next, ahead of the dated files because 'o' sorts after '2'.
  fs::create_directories(catalinaDir() / "catalina.zz");
  writeAll(catalinaDir() / "catalina.out", "console\n");
  res = c.get("/api/logs/tomcat-catalina");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["content"], "console");
}

TEST_F(LogViewer, Failures) {
  auto c = client();
  // An unknown name and a known name without its file are both 404; only the message tells them
  // apart.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/logs/apache", 404, "未找到日志: apache"},
      {"/api/logs/NGINX", 404, "未找到日志: NGINX"},
      {"/api/logs/nginx", 404, "日志文件不存在或无法读取"},
  };
  for (const auto& k : cases) {
    auto res = c.get(k.path);
    EXPECT_EQ(res.status, k.status) << k.path;
    EXPECT_EQ(res.json()["error"], k.error) << k.path;
    EXPECT_EQ(res.json()["ok"], false);
  }
  // A folder where the log should be cannot be read either.
  fs::create_directories(logs() / "php.log");
  auto res = c.get("/api/logs/php");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"], "日志文件不存在或无法读取");
  // Without a session nothing is read.
  EXPECT_EQ(test::HttpClient(port).get("/api/logs/nginx").status, 401);
}

TEST_F(LogViewer, SparseLogOverSixteenMebibytes) {
  // A 64 MiB hole before the lines: the first pages come from the end, a
  // page beyond them stops at the read limit.
  const fs::path p = logs() / "redis.log";
  // resize_file needs an existing file, so an empty one is made first.
  writeAll(p, "");
  std::error_code ec;
  fs::resize_file(p, 64ull << 20, ec);
  ASSERT_FALSE(ec);
  {
    // Append mode keeps the hole, where a plain open would truncate it. The leading newline ends
    // the hole's run of zero bytes, so that "1" starts a line of its own.
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << "\n" << numbered(1, 500) << "\n";
  }
  auto c = client();
  auto j = c.get("/api/logs/redis").json();
  EXPECT_EQ(j["content"], numbered(301, 500));
  EXPECT_EQ(j["hasMore"], true);
  j = c.get("/api/logs/redis?page=3").json();
  EXPECT_EQ(j["content"], numbered(1, 100));
  EXPECT_EQ(j["hasMore"], true);
  j = c.get("/api/logs/redis?page=4").json();
  EXPECT_EQ(j["content"], "");
  EXPECT_EQ(j["hasMore"], true);
}

}  // namespace
}  // namespace vq::server::stacktest
