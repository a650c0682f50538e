// Status, initialisation, databases and the console over the real HTTP API
// against a real MariaDB server.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "features/mysql/mysql_console.h"
#include "features/mysql/mysql_panel.h"
#include "support/eventually.h"
#include "support/resident.h"

namespace vq::test {
namespace {

using MySQLServer = MySQLTest;

TEST_F(MySQLServer, InitialisedWithThePasswordAndOnlyLocalRoot) {
  // Initialised once, with the configured password.
  {
    EXPECT_EQ(panel->initAnswer.json()["message"], "MySQL 初始化完成并已启动");
    auto st = call("GET", "/api/mysql/status", 200);
    EXPECT_EQ(st["installed"], true);
    EXPECT_EQ(st["running"], true);
    EXPECT_EQ(st["initialized"], true);
    EXPECT_EQ(st["port"], panel->mysqlPort);
    EXPECT_EQ(st["error"], "");
    EXPECT_GE(st["databaseCount"].get<int64_t>(), 3);

    // The password with its quotes and backslashes is the one the server
    // holds; the install script's other passwordless root accounts are gone.
    auto in = panel->asAccount("root", kRootPassword, "SELECT CURRENT_USER()");
    EXPECT_TRUE(in.success()) << in.output;
    EXPECT_FALSE(panel->asAccount("root", "", "SELECT 1").success());
    auto roots = query("SELECT Host FROM mysql.user WHERE User = 'root'");
    EXPECT_EQ(roots["rows"], json::Value::parse(R"([["localhost"]])"));

    // Again on the initialised folder: the password the server has is the
    // configured one, so there is nothing to mend and nothing fails.
    EXPECT_EQ(call("POST", "/api/mysql/init", 200, "{}")["message"], "MySQL 初始化完成并已启动");
    EXPECT_TRUE(panel->asAccount("root", kRootPassword, "SELECT 1").success());
    EXPECT_EQ(call("GET", "/api/mysql/status", 200)["running"], true);
  }

  // With a wrong password the status reports the denial.
  {
    {
      std::lock_guard lock(panel->shared.mu);
      panel->shared.cfg.mysql.rootPassword = "wrong";
    }
    auto st = call("GET", "/api/mysql/status", 200);
    {
      std::lock_guard lock(panel->shared.mu);
      panel->shared.cfg.mysql.rootPassword = kRootPassword;
    }
    const std::string err = st["error"];
    EXPECT_TRUE(err.starts_with("连接失败: Error 1045 (28000): Access denied")) << err;
    EXPECT_EQ(st["databaseCount"], 0);
    EXPECT_EQ(st["running"], true);
  }
}

TEST_F(MySQLServer, CreatesListsAndDropsDatabases) {
  struct Create {
    std::string body;
    int status;
    std::string answer;  // message or error (a prefix)
  };
  const std::string tooLong(61, 'a');
  const Create creates[] = {
      {R"({"name":"  shop_1  "})", 200, "数据库 shop_1 已创建"},
      {R"({"name":"shop_1"})", 400, "创建失败: Error 1007 (HY000): "},
      {R"({"name":"-shop"})", 400, "数据库名只能包含字母、数字、下划线和连字符"},
      {R"({"name":"_shop"})", 400, "数据库名只能包含字母、数字、下划线和连字符"},
      {R"({"name":"a.b"})", 400, "数据库名只能包含字母、数字、下划线和连字符"},
      {R"({"name":"a`b"})", 400, "数据库名只能包含字母、数字、下划线和连字符"},
      {R"({"name":")" + tooLong + R"("})", 400, "数据库名只能包含字母、数字、下划线和连字符"},
      {R"({"name":5})", 400, "请求格式错误"},
      {"not json", 400, "请求格式错误"},
  };
  for (const auto& cr : creates) {
    auto j = call("POST", "/api/mysql/databases", cr.status, cr.body);
    const std::string got = cr.status == 200 ? j["message"] : j["error"];
    EXPECT_TRUE(got.starts_with(cr.answer)) << cr.body << ": " << got;
  }

  auto list = call("GET", "/api/mysql/databases", 200);
  EXPECT_EQ(list.size(), 3u) << "only ok, databases and backup";
  // Backup scripts are told where to find the connection, never the password.
  const auto& cfg = panel->shared.cfg;
  EXPECT_EQ(
      list["backup"],
      json::Value(
          {{"optionFile", cfg.mySqlBackupOptions(panel->root).string()},
           {"dump", (cfg.serviceDir(panel->root) / "mysql" / "bin" / "mysqldump").string()}}));
  const std::string quoted = json::write(json::Value(kRootPassword));
  EXPECT_EQ(json::write(list).find(quoted.substr(1, quoted.size() - 2)), std::string::npos);
  std::map<std::string, bool> seen;
  for (const auto& d : list["databases"]) seen[d["name"]] = d["system"];
  EXPECT_EQ(seen["shop_1"], false);
  EXPECT_EQ(seen["mysql"], true);
  EXPECT_EQ(seen["information_schema"], true);
  EXPECT_EQ(seen["performance_schema"], true);

  struct Drop {
    std::string name;  // as it goes into the path
    int status;
    std::string answer;
  };
  const Drop drops[] = {
      {"MySQL", 400, "系统数据库不允许删除"},
      {"SYS", 400, "系统数据库不允许删除"},
      {"Information_Schema", 400, "系统数据库不允许删除"},
      {"a%20b", 400, "非法数据库名"},
      {"a.b", 400, "非法数据库名"},
      {"shop_1", 200, "数据库 shop_1 已删除"},
      {"shop_1", 400, "删除失败: Error 1008 (HY000): "},
  };
  for (const auto& d : drops) {
    auto j = call("DELETE", "/api/mysql/databases/" + d.name, d.status);
    const std::string got = d.status == 200 ? j["message"] : j["error"];
    EXPECT_TRUE(got.starts_with(d.answer)) << d.name << ": " << got;
  }
}

TEST_F(MySQLServer, ConsoleResultsByTypeAndCutAt500Rows) {
  // Values are converted by column type.
  {
    sql("CREATE DATABASE IF NOT EXISTS vals");
    sql("CREATE OR REPLACE TABLE t (dt DATETIME(6), d DATE, z DATETIME, ub BIGINT UNSIGNED, "
        "sb BIGINT, i INT, y YEAR, dec2 DECIMAL(10,2), tm TIME, f FLOAT, db DOUBLE, bits BIT(8), "
        "n VARCHAR(10), e ENUM('x','y'), txt TEXT)",
        "vals");
    sql("INSERT INTO t VALUES ('2024-03-05 07:08:09.123456', '2024-03-05', '0000-00-00 00:00:00', "
        "18446744073709551615, -9223372036854775808, -7, 2024, 1.5, '07:08:09', 1.1, 2.25, "
        "b'01000001', NULL, 'y', '中文')",
        "vals");
    auto j = query("SELECT * FROM t", "vals");
    EXPECT_EQ(j["isQuery"], true);
    EXPECT_EQ(j["columns"], json::Value::parse(R"(["dt","d","z","ub","sb","i","y","dec2","tm","f",
                                                    "db","bits","n","e","txt"])"));
    ASSERT_EQ(j["rows"].size(), 1u);
    const auto& row = j["rows"][0];
    EXPECT_EQ(json::write(row),
              R"(["2024-03-05 07:08:09","2024-03-05 00:00:00","0001-01-01 00:00:00",)"
              R"(18446744073709551615,-9223372036854775808,-7,2024,"1.50","07:08:09",1.1,2.25,)"
              R"("A",null,"y","中文"])");
    EXPECT_EQ(j["truncated"], false);
    EXPECT_TRUE(j["durationMs"].is_number_integer());
  }

  // Large results are cut at 500 rows.
  {
    sql("CREATE DATABASE IF NOT EXISTS big");
    sql("CREATE OR REPLACE TABLE n (v INT PRIMARY KEY)", "big");
    sql("INSERT INTO n SELECT seq FROM seq_1_to_300000", "big");
    struct Case {
      std::string sql;
      size_t rows;
      bool truncated;
    };
    const Case cases[] = {
        {"SELECT * FROM n", 500, true},
        {"SELECT * FROM n ORDER BY v LIMIT 501", 500, true},
        {"SELECT * FROM n ORDER BY v LIMIT 500", 500, false},
        {"SELECT * FROM n WHERE v < 0", 0, false},
    };
    for (const auto& cs : cases) {
      auto j = query(cs.sql, "big");
      EXPECT_EQ(j["rows"].size(), cs.rows) << cs.sql;
      EXPECT_EQ(j["truncated"], cs.truncated) << cs.sql;
      EXPECT_EQ(j["columns"], json::Value::parse(R"(["v"])")) << cs.sql;
    }
    EXPECT_EQ(query("SELECT * FROM n ORDER BY v LIMIT 3", "big")["rows"],
              json::Value::parse("[[1],[2],[3]]"));
    // The handle given up on the big result did not leave the server busy.
    EXPECT_EQ(query("SELECT COUNT(*) FROM n", "big")["rows"], json::Value::parse("[[300000]]"));
  }
}

// A console answer stops at its byte bound as at its row bound, with a
// note; once sent, the panel gives the memory back. The large answers are
// fetched by curl, so that only the panel's memory is in this process.
TEST_F(MySQLServer, LargeConsoleAnswersAreBoundedAndTheirMemoryGivenBack) {
  if (!findProgram("curl")) GTEST_SKIP() << "no curl here";
  auto fetch = [&](const std::string& sql) {
    json::Value body = {{"database", ""}, {"sql", sql}};
    return curlAnswerSize(panel->port, c->sid(), c->csrf(), "POST", "/api/mysql/query",
                          json::write(body))
        .value_or("");
  };
  const std::string rows500 =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "SELECT i, REPEAT('x', 1048576) AS big FROM n";
  (void)fetch("SELECT 1");
  const uint64_t idle = residentBytes();
  const std::string got = fetch(rows500);
  ASSERT_TRUE(got.starts_with("200 ")) << got;
  const uint64_t sent = std::stoull(got.substr(4));
  EXPECT_GT(sent, uint64_t{60} << 20);
  EXPECT_LT(sent, uint64_t{70} << 20) << "cut at 64 MB, not at 500 rows of 1 MB";
  EXPECT_TRUE(eventually([&] { return residentBytes() <= 2 * idle; }, 10s))
      << "idle " << idle << ", now " << residentBytes();

  // What the page is told: the rows up to the bound, and why they end.
  auto j = query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70) "
      "SELECT i, REPEAT('x', 1048576) AS big FROM n");
  EXPECT_EQ(j["rows"].size(), 63u) << "64 MB of values, the numbers included";
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["sizeTruncated"], true);
  EXPECT_EQ(j["sizeLimit"], 64 << 20);
  EXPECT_FALSE(query("SELECT 1")["rows"].empty());
  EXPECT_FALSE(query("SELECT 1").contains("sizeTruncated"));
}

TEST_F(MySQLServer, ConsoleTellsQueriesFromStatements) {
  // Queries and statements told apart.
  {
    sql("CREATE DATABASE IF NOT EXISTS cls");
    sql("CREATE OR REPLACE TABLE k (a INT, b INT)", "cls");
    sql("INSERT INTO k VALUES (1, 0), (2, 0), (3, 0)", "cls");
    struct Case {
      std::string sql;
      bool isQuery;
      int64_t affected;  // statements only
    };
    const Case cases[] = {
        {"  \n\tSELECT a FROM k", true, 0},
        {"describe k", true, 0},
        {"WITH x AS (SELECT 1 AS one) SELECT * FROM x", true, 0},
        {"/* note */ SELECT a FROM k", false, 0},
        {"UPDATE k SET b = 1 WHERE a = 1; UPDATE k SET b = 2 WHERE a > 1", false, 2},
        {"SET @x = 1", false, 0},
    };
    for (const auto& cs : cases) {
      auto j = query(cs.sql, "cls");
      EXPECT_EQ(j["isQuery"], cs.isQuery) << cs.sql;
      if (cs.isQuery) {
        EXPECT_FALSE(j["rows"].empty()) << cs.sql;
      } else {
        EXPECT_EQ(j["affected"], cs.affected) << cs.sql;
        EXPECT_FALSE(j.contains("rows")) << cs.sql;
      }
    }

    struct Bad {
      std::string body;
      int status;
      std::string error;  // a prefix
    };
    const Bad bad[] = {
        {R"({"sql":"  \n "})", 400, "SQL 不能为空"},
        {R"({"sql":5})", 400, "请求格式错误"},
        {R"({"database":"no_such_db","sql":"SELECT 1"})", 400,
         "无法连接 MySQL: Error 1049 (42000): Unknown database 'no_such_db'"},
        {R"({"sql":"SELECT * FROM k"})", 400, "Error 1046 (3D000): No database selected"},
        {R"({"database":"cls","sql":"SELEC 1"})", 400, "Error 1064 (42000): "},
        {R"({"database":"cls","sql":"UPDATE k SET b = 3; UPDATE nothere SET b = 1"})", 400,
         "Error 1146 (42S02): "},
        // The client never sends the panel host's files to the server.
        {R"({"database":"cls","sql":"LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE k"})", 400,
         ""},
    };
    for (const auto& b : bad) {
      const std::string err = errorOf("POST", "/api/mysql/query", b.status, b.body);
      EXPECT_TRUE(err.starts_with(b.error)) << b.body << ": " << err;
      EXPECT_FALSE(err.empty()) << b.body;
    }
  }

  // Session state ends with the request.
  {
    sql("SET @left = 42");
    EXPECT_EQ(query("SELECT @left")["rows"], json::Value::parse("[[null]]"));
  }
}

// A statement past the console's limit, or one the page stops, is killed on
// the server before the answer says so: nothing of it is left running and
// its changes are rolled back. The limit is made short for the test.
TEST_F(MySQLServer, ConsoleStatementsPastTheLimitOrStoppedAreKilled) {
  sql("CREATE DATABASE IF NOT EXISTS slow");
  sql("CREATE OR REPLACE TABLE big (id INT PRIMARY KEY, n INT) ENGINE=InnoDB", "slow");
  sql("INSERT INTO big SELECT seq, 0 FROM seq_1_to_40", "slow");
  // 0.2 s a row: 8 s for the whole table.
  const json::Value update = {{"database", "slow"},
                              {"sql", "UPDATE big SET n = n + 1 WHERE SLEEP(0.2) = 0"}};
  auto running = [&] {
    return query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST"
        " WHERE INFO LIKE 'UPDATE big%'")["rows"][0][0];
  };
  auto changed = [&] { return query("SELECT SUM(n) FROM big", "slow")["rows"][0][0]; };

  {
    features::mysql::setConsoleTimeLimitForTest(std::chrono::milliseconds(700));
    const std::string err = errorOf("POST", "/api/mysql/query", 400, json::write(update));
    features::mysql::setConsoleTimeLimitForTest(std::chrono::milliseconds(0));
    EXPECT_TRUE(err.starts_with("SQL 执行超过 0.7 秒，已终止（KILL QUERY ")) << err;
    EXPECT_EQ(running(), 0) << "killed before the answer";
    EXPECT_EQ(changed(), "0");
  }

  {
    json::Value named = update;
    named["runId"] = "stop-1";
    HttpResponse answer;
    std::thread run([&] {
      auto other = panel->client();
      answer = other.request("POST", "/api/mysql/query", json::write(named));
    });
    EXPECT_TRUE(eventually([&] { return running() == 1; }));
    const auto stop = call("POST", "/api/mysql/query/stop", 200, R"({"runId":"stop-1"})");
    run.join();
    EXPECT_TRUE(stop.value("message", "").starts_with("SQL 已停止（KILL QUERY ")) << stop;
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_TRUE(answer.json().value("error", "").starts_with("SQL 已停止（KILL QUERY "))
        << answer.body;
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(changed(), "0");
    EXPECT_EQ(errorOf("POST", "/api/mysql/query/stop", 400, R"({"runId":"stop-1"})"),
              "该 SQL 已执行完毕");
    EXPECT_EQ(errorOf("POST", "/api/mysql/query/stop", 400, R"({"runId":"a b"})"), "runId 不合法");
  }

  // A text past the body limit is named for what it is.
  {
    const json::Value huge = {{"sql", "SELECT '" + std::string(4 << 20, 'x') + "'"}};
    EXPECT_EQ(errorOf("POST", "/api/mysql/query", 413, json::write(huge)), "SQL 过大（超过 4 MB）");
  }
  sql("DROP DATABASE slow");
}

}  // namespace
}  // namespace vq::test
