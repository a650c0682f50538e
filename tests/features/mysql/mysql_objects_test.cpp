// The objects browser over the real HTTP API: tables, views, events,
// columns, rows and DDL of a real MariaDB database.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "features/mysql/mysql_panel.h"

namespace vq::test {
namespace {

// Compares the JSON of the object browser's endpoints with objects whose definitions are known.
// SetUp builds shop through the console endpoint before each test, and the tests read it back with
// get, which expects a 200, or with errorOf for refusals. The server outlives a single test, hence
// CREATE OR REPLACE throughout. OverviewAndColumns expects exactly two tables in shop while
// DataDDLAndRefusals adds n200 there, so the overview test has to run first, as it does in
// declaration order.
class MySQLObjects : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("CREATE DATABASE IF NOT EXISTS shop");
    // Each column is one case for the column list: an auto-increment key, an empty string as a
    // real default, a nullable column, and a unique column without a default.
    sql("CREATE OR REPLACE TABLE items (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
        "name VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'shown', note TEXT NULL, "
        "code CHAR(4) NOT NULL, UNIQUE KEY (code))",
        "shop");
    sql("CREATE OR REPLACE TABLE `we``ird` (v INT)", "shop");
    sql("CREATE OR REPLACE VIEW cheap AS SELECT id FROM items", "shop");
    // A one-time event without ON COMPLETION PRESERVE is dropped once its time has passed, so the
    // date has to lie ahead.
    sql("CREATE OR REPLACE EVENT once ON SCHEDULE AT '2035-01-01 00:00:00' DO SELECT 1", "shop");
    sql("CREATE OR REPLACE EVENT daily ON SCHEDULE EVERY 1 DAY STARTS '2024-01-01 00:00:00' "
        "ON COMPLETION PRESERVE DO SELECT 1",
        "shop");
  }

  json::Value get(const std::string& target) { return call("GET", target, 200); }
};

TEST_F(MySQLObjects, OverviewAndColumns) {
  // The overview lists tables, views, events and accounts.
  {
    auto j = get("/api/mysql/databases/shop/objects");
    EXPECT_EQ(j["database"], "shop");
    std::vector<std::string> tables;
    for (const auto& t : j["tables"]) {
      tables.push_back(t["name"]);
      EXPECT_TRUE(t["rows"].is_number_integer()) << t;
      EXPECT_TRUE(t["size"].is_number_integer()) << t;
    }
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<std::string>{"items", "we`ird"}));
    EXPECT_EQ(j["views"], json::Value::parse(R"([{"name":"cheap"}])"));
    EXPECT_EQ(j["accounts"], json::Value::array());

    std::map<std::string, json::Value> events;
    // Keyed by name, so the order of the answer does not matter. The size check that follows
    // matters because operator[] would quietly add an empty entry for a missing event.
    for (const auto& e : j["events"]) events[e["name"]] = e;
    ASSERT_EQ(events.size(), 2u) << j["events"];
    EXPECT_EQ(events["once"]["type"], "ONE TIME");
    // The interval reads as a value and a unit with a space between them: "1 DAY" for daily, and
    // the bare space for once, which has neither.
    EXPECT_EQ(events["once"]["interval"], " ");
    EXPECT_EQ(events["once"]["starts"], "");
    EXPECT_EQ(events["daily"]["type"], "RECURRING");
    EXPECT_EQ(events["daily"]["interval"], "1 DAY");
    EXPECT_EQ(events["daily"]["starts"], "2024-01-01 00:00:00");
    EXPECT_EQ(events["daily"]["ends"], "");
    EXPECT_EQ(events["daily"]["status"], "ENABLED");
    EXPECT_EQ(events["daily"]["definer"], "root@localhost");

    // Only views: no tables, no statistics.
    sql("CREATE DATABASE IF NOT EXISTS viewsonly");
    sql("CREATE OR REPLACE VIEW v1 AS SELECT 1 AS one", "viewsonly");
    auto v = get("/api/mysql/databases/viewsonly/objects");
    EXPECT_EQ(v["tables"], json::Value::array());
    EXPECT_EQ(v["views"], json::Value::parse(R"([{"name":"v1"}])"));
    EXPECT_EQ(v["events"], json::Value::array());

    // A system database: its system views count as tables, and it shows no
    // accounts.
    auto is = get("/api/mysql/databases/information_schema/objects");
    EXPECT_FALSE(is["tables"].empty());
    EXPECT_EQ(is["accounts"], json::Value::array());
  }

  // Columns carry types, keys and defaults.
  {
    auto j = get("/api/mysql/databases/shop/tables/items/columns");
    EXPECT_EQ(j["table"], "items");
    // Comparing the written text also pins the order of the fields. The js delimiter is needed
    // because types such as varchar(255) put a bracket before a quote, which would end a plain raw
    // string. The columns id and name both show an empty default; only hasDefault tells them
    // apart.
    EXPECT_EQ(json::write(j["columns"]),
              R"js([{"name":"id","type":"int(10) unsigned","nullable":false,"key":"PRI",)js"
              R"js("default":"","hasDefault":false,"extra":"auto_increment","comment":""},)js"
              R"js({"name":"name","type":"varchar(255)","nullable":false,"key":"","default":"",)js"
              R"js("hasDefault":true,"extra":"","comment":"shown"},)js"
              R"js({"name":"note","type":"text","nullable":true,"key":"","default":"",)js"
              R"js("hasDefault":false,"extra":"","comment":""},)js"
              R"js({"name":"code","type":"char(4)","nullable":false,"key":"UNI","default":"",)js"
              R"js("hasDefault":false,"extra":"","comment":""}])js");
  }
}

TEST_F(MySQLObjects, DataDDLAndRefusals) {
  // At most 200 rows of data.
  {
    sql("CREATE OR REPLACE TABLE n200 (v INT)", "shop");
    // seq_1_to_200 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to
    // 200.
    sql("INSERT INTO n200 SELECT seq FROM seq_1_to_200", "shop");
    auto j = get("/api/mysql/databases/shop/tables/n200/data");
    EXPECT_EQ(j["rows"].size(), 200u);
    // Exactly 200 rows are a complete answer; the 201st row added below leaves the count at 200
    // and turns truncated on.
    EXPECT_EQ(j["truncated"], false);
    EXPECT_EQ(j["columns"], json::Value::parse(R"(["v"])"));
    sql("INSERT INTO n200 VALUES (201)", "shop");
    j = get("/api/mysql/databases/shop/tables/n200/data");
    EXPECT_EQ(j["rows"].size(), 200u);
    EXPECT_EQ(j["truncated"], true);
    EXPECT_EQ(get("/api/mysql/databases/shop/tables/we%60ird/data")["rows"], json::Value::array());
  }

  // DDL of tables only.
  {
    auto j = get("/api/mysql/databases/shop/tables/we%60ird/ddl");
    EXPECT_EQ(j["name"], "we`ird");
    EXPECT_TRUE(j["ddl"].get<std::string>().starts_with("CREATE TABLE `we``ird` (")) << j["ddl"];
    // cheap is a view. errorOf returns an empty string when the answer has no error text, so this
    // demands some message without fixing its wording.
    EXPECT_NE(errorOf("GET", "/api/mysql/databases/shop/tables/cheap/ddl", 400), "");
  }

  // Bad names and missing objects are refused.
  {
    struct Case {
      std::string target;
      std::string error;  // a prefix
    };
    // The second case has both names bad and gets the table's message, so the table name is
    // checked before the database name. no_such_db is a valid name and fails only on connecting.
    const Case cases[] = {
        {"/api/mysql/databases/shop/tables/a%3Bb/columns", "非法表名"},
        {"/api/mysql/databases/a%3Bb/tables/a%3Bb/data", "非法表名"},
        {"/api/mysql/databases/a%3Bb/tables/items/ddl", "非法数据库名"},
        {"/api/mysql/databases/a%3Bb/objects", "非法数据库名"},
        {"/api/mysql/databases/no_such_db/objects",
         "无法连接 MySQL: Error 1049 (42000): Unknown database 'no_such_db'"},
        {"/api/mysql/databases/shop/tables/nothere/columns", "Error 1146 (42S02): "},
        {"/api/mysql/databases/shop/tables/nothere/data", "Error 1146 (42S02): "},
        {"/api/mysql/databases/shop/tables/nothere/ddl", "Error 1146 (42S02): "},
    };
    for (const auto& cs : cases) {
      const std::string err = errorOf("GET", cs.target, 400);
      EXPECT_TRUE(err.starts_with(cs.error)) << cs.target << ": " << err;
    }
  }
}

}  // namespace
}  // namespace vq::test
