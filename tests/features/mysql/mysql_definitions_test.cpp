// Views and events read, saved and dropped on a real MariaDB database.

#include <gtest/gtest.h>

#include <string>

#include "features/mysql/mysql_panel.h"

namespace vq::test {
namespace {

// Reads, saves and drops a view and an event of the database defdb over the panel's HTTP API and
// compares the answers with fixed texts. SetUp rebuilds defdb through the console endpoint before
// each test, with statements that succeed whatever an earlier test left, as the whole binary
// shares one server. The tests then send their requests through save and objects or the base's
// call and errorOf, which check the status. The object lists read afterwards show what really
// changed on the server.
class MySQLDefinitions : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // GTEST_SKIP and ASSERT in the base's SetUp return only from that function, so without this
    // check the statements below would use a client that was never made.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("CREATE DATABASE IF NOT EXISTS defdb");
    sql("DROP VIEW IF EXISTS v2", "defdb");
    sql("CREATE OR REPLACE VIEW v1 AS SELECT 1 AS one", "defdb");
    // OR REPLACE also brings the event back enabled after a test has disabled or dropped it.
    sql("CREATE OR REPLACE EVENT e1 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' "
        "DO SELECT 1",
        "defdb");
  }

  // The expected status picks the field as well: 200 returns message, any other status returns
  // error.
  std::string save(const std::string& target, const std::string& text, int status) {
    auto j = call("PUT", target, status, json::write(json::Value{{"sql", text}}));
    return j[status == 200 ? "message" : "error"].get<std::string>();
  }
  json::Value objects() { return call("GET", "/api/mysql/databases/defdb/objects", 200); }
};

constexpr const char* kView = "/api/mysql/databases/defdb/views/";
constexpr const char* kEvent = "/api/mysql/databases/defdb/events/";

TEST_F(MySQLDefinitions, ViewReadSaveDrop) {
  const std::string v1 = std::string(kView) + "v1";
  auto read = call("GET", v1, 200);
  EXPECT_EQ(read["name"], "v1");
  const std::string ddl = read["ddl"];
  EXPECT_TRUE(ddl.starts_with("CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost`")) << ddl;
  // The server hands back its own spelling, with a lower-case select and a quoted alias, so the
  // text differs from the one in SetUp.
  EXPECT_NE(ddl.find("VIEW `v1` AS select 1 AS `one`"), std::string::npos) << ddl;

  // The unedited statement fails because the view is there.
  EXPECT_EQ(save(v1, ddl, 400), "保存视图失败: Error 1050 (42S01): Table 'v1' already exists");
  EXPECT_EQ(save(v1, "CREATE OR REPLACE VIEW v1 AS SELECT 2 AS two", 200), "视图 v1 已保存");
  EXPECT_NE(call("GET", v1, 200)["ddl"].get<std::string>().find("select 2 AS `two`"),
            std::string::npos);

  // Several statements in order; the path only names the view of the message.
  EXPECT_EQ(save(v1, "DROP VIEW IF EXISTS v2; CREATE VIEW v2 AS SELECT 3 AS three", 200),
            "视图 v1 已保存");
  EXPECT_EQ(objects()["views"], json::Value::parse(R"([{"name":"v1"},{"name":"v2"}])"));

  // A failing statement stops the text; those before it stay.
  EXPECT_TRUE(save(v1, "DROP VIEW v2; SELECT * FROM nowhere; DROP VIEW v1", 400)
                  .starts_with("保存视图失败: Error 1146 (42S02): "));
  // v2 is gone, so the first statement ran; v1 is left, so the third was not reached.
  EXPECT_EQ(objects()["views"], json::Value::parse(R"([{"name":"v1"}])"));

  // Dropping twice: IF EXISTS makes the second one succeed too.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("DELETE", v1, 200)["message"], "视图 v1 已删除");
  }
  EXPECT_EQ(objects()["views"], json::Value::array());
  EXPECT_TRUE(errorOf("GET", v1, 400).starts_with("Error 1146 (42S02): "))
      << errorOf("GET", v1, 400);
}

TEST_F(MySQLDefinitions, EventReadSaveDrop) {
  const std::string e1 = std::string(kEvent) + "e1";
  auto read = call("GET", e1, 200);
  EXPECT_EQ(read["name"], "e1");
  const std::string ddl = read["ddl"];
  EXPECT_TRUE(
      ddl.starts_with("CREATE DEFINER=`root`@`localhost` EVENT `e1` ON SCHEDULE EVERY 1 DAY"))
      << ddl;

  EXPECT_EQ(save(e1, ddl, 400), "保存事件失败: Error 1537 (HY000): Event 'e1' already exists");
  EXPECT_EQ(save(e1, "ALTER EVENT e1 DISABLE", 200), "事件 e1 已保存");
  auto events = objects()["events"];
  // Ends the test on an empty list, before events[0] is read.
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["status"], "DISABLED");

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("DELETE", e1, 200)["message"], "事件 e1 已删除");
  }
  EXPECT_EQ(objects()["events"], json::Value::array());
  EXPECT_TRUE(errorOf("GET", e1, 400).starts_with("Error 1539 (HY000): "))
      << errorOf("GET", e1, 400);
}

TEST_F(MySQLDefinitions, Refusals) {
  struct Case {
    std::string method, target, body;
    std::string error;  // a prefix; every refusal is a 400
  };
  const std::string long65(65, 'a');
  const std::string sqlBody = R"({"sql":"SELECT 1"})";
  // Names are judged after the path is decoded: %3B is a semicolon and %01 a control byte, and
  // both are refused although the raw target contains neither. long65 is one byte over the limit.
  const Case cases[] = {
      {"GET", kView + long65, "", "非法视图名"},
      {"PUT", std::string(kView) + "a%3Bb", sqlBody, "非法视图名"},
      {"DELETE", std::string(kView) + "a%01b", "", "非法视图名"},
      {"GET", std::string(kEvent) + "a%3Bb", "", "非法事件名"},
      {"PUT", kEvent + long65, "not json", "非法事件名"},  // the name before the body
      {"DELETE", kEvent + long65, "", "非法事件名"},
      // A 64-byte name reaches the server.
      {"GET", kView + std::string(64, 'a'), "", "Error 1146 (42S02): "},
      {"PUT", std::string(kView) + "v1", "not json", "请求格式错误"},
      {"PUT", std::string(kEvent) + "e1", R"({"sql":" \n\t "})", "SQL 不能为空"},
      {"GET", "/api/mysql/databases/a%3Bb/views/v1", "", "非法数据库名"},
      {"GET", "/api/mysql/databases/no_such_db/views/v1", "", "无法连接 MySQL: Error 1049"},
      {"PUT", "/api/mysql/databases/no_such_db/events/e1", sqlBody, "无法连接 MySQL: Error 1049"},
      {"DELETE", "/api/mysql/databases/no_such_db/views/v1", "", "无法连接 MySQL: Error 1049"},
  };
  for (const auto& cs : cases) {
    const std::string err = errorOf(cs.method, cs.target, 400, cs.body);
    EXPECT_TRUE(err.starts_with(cs.error)) << cs.method << " " << cs.target << ": " << err;
  }
  // Some of the refused PUT and DELETE requests named v1, one of them in another database; the
  // view in defdb must have survived them.
  EXPECT_EQ(call("GET", std::string(kView) + "v1", 200)["name"], "v1");
}

}  // namespace
}  // namespace vq::test
