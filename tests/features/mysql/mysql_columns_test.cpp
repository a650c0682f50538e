// The column editor: the definition and position built from a description,
// and the ALTER TABLE statements run on a real MariaDB table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "features/mysql/mysql_columns.h"
#include "features/mysql/mysql_panel.h"
#include "util/text.h"

namespace vq::test {
namespace {

using features::mysql::buildColumnDef;
using features::mysql::buildPosition;
using features::mysql::ColumnReq;

// Checks the two text builders alone, with no fixture and so no server. Each row pairs a
// description with the exact SQL text it must give, so the order of the clauses and every space
// count.
TEST(MySQLColumnDef, DefinitionAndPosition) {
  // Starts each row from the smallest valid description, INT column c, and lets the row's setter
  // change only the fields it is about. Since nullable is left unset there, NOT NULL shows up in
  // every row that does not turn nullable on.
  auto col = [](auto set) {
    ColumnReq c;
    c.name = "c";
    c.type = "INT";
    set(c);
    return c;
  };
  struct Case {
    ColumnReq req;
    std::string def;
  };
  // The expected texts fix the clause order: type, UNSIGNED, NULL or NOT NULL, DEFAULT, COMMENT,
  // and AUTO_INCREMENT before PRIMARY KEY. Blanks count differently per field: a default value is
  // trimmed, while a comment keeps its outer spaces and is dropped only when it holds nothing but
  // blanks.
  const Case defs[] = {
      {col([](ColumnReq& c) {
         c.unsignedType = true;
         c.defaultValue = "0";
         c.comment = "年龄";
       }),
       "INT UNSIGNED NOT NULL DEFAULT '0' COMMENT '年龄'"},
      // The type already says unsigned, in any case: no second UNSIGNED.
      {col([](ColumnReq& c) {
         c.type = "int UnSigned";
         c.unsignedType = true;
         c.nullable = true;
       }),
       "int UnSigned NULL"},
      {col([](ColumnReq& c) {
         // With all three ways to give a default set at once, the current timestamp wins over
         // NULL, and NULL over the value. CURRENT_TIMESTAMP has to come out unquoted, because in
         // quotes it would be a plain string.
         c.type = "TIMESTAMP";
         c.defaultCurTS = true;
         c.defaultNull = true;
         c.defaultValue = "x";
       }),
       "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
      {col([](ColumnReq& c) {
         // Without the timestamp flag, defaultNull still beats the typed value, so the 5 must not
         // appear.
         c.nullable = true;
         c.defaultNull = true;
         c.defaultValue = "5";
       }),
       "INT NULL DEFAULT NULL"},
      // Trimmed, then the quote and the backslash doubled.
      {col([](ColumnReq& c) {
         c.type = "VARCHAR(20)";
         c.defaultValue = "  O'Brien\\ ";
       }),
       "VARCHAR(20) NOT NULL DEFAULT 'O''Brien\\\\'"},
      {col([](ColumnReq& c) { c.comment = "   "; }), "INT NOT NULL"},
      {col([](ColumnReq& c) { c.comment = " a 'b' "; }), "INT NOT NULL COMMENT ' a ''b'' '"},
      // One line, no ';' and no backtick that could end the statement.
      {col([](ColumnReq& c) { c.type = "DECIMAL(10,2)\n;` DROP TABLE t;"; }),
       "DECIMAL(10,2)  DROP TABLE t NOT NULL"},
      {col([](ColumnReq& c) {
         c.autoIncrement = true;
         c.primaryKey = true;
       }),
       "INT NOT NULL AUTO_INCREMENT PRIMARY KEY"},
  };
  for (const auto& cs : defs) EXPECT_EQ(buildColumnDef(cs.req), cs.def) << cs.def;

  struct Pos {
    std::string position, after, clause;
  };
  // A clause starts with a space so that it can be appended straight to a definition. The keywords
  // match in upper case only, and AFTER also needs an acceptable column name. Anything else gives
  // an empty clause rather than an error, so the statement runs without a position.
  const Pos positions[] = {
      {"FIRST", "", " FIRST"},
      {"AFTER", "id", " AFTER `id`"},
      {"AFTER", "we`ird", " AFTER `we``ird`"},
      {"after", "id", ""},
      {"AFTER", "", ""},
      {"AFTER", "a;b", ""},
      {"first", "", ""},
      {"", "id", ""},
  };
  for (const auto& p : positions) {
    ColumnReq c;
    c.position = p.position;
    c.after = p.after;
    EXPECT_EQ(buildPosition(c), p.clause) << p.position << " " << p.after;
  }
}

// Fixture for the tests that need a server. It prepares the coldb database and offers readers that
// ask the server anew on each call, so a test sees the table as it is now and not as it was before
// a change.
class MySQLColumns : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here; otherwise the statements below would run without a usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("CREATE DATABASE IF NOT EXISTS coldb");
    // OR REPLACE gives each test fresh tables, whatever an earlier test added or dropped. The
    // primary key on id and the lone column of single are both relied on by the refusal cases.
    sql("CREATE OR REPLACE TABLE people (id INT NOT NULL PRIMARY KEY, name VARCHAR(10))", "coldb");
    sql("CREATE OR REPLACE TABLE single (only_one INT)", "coldb");
  }

  // The table's columns by the objects browser: name -> record, in order.
  std::vector<json::Value> columns(const std::string& table = "people") {
    // The records are copied into a vector, so the result outlives the parsed reply. Their order
    // is the column order, which lets tests index by position.
    auto j = call("GET", "/api/mysql/databases/coldb/tables/" + table + "/columns", 200);
    return std::vector<json::Value>(j["columns"].begin(), j["columns"].end());
  }
  std::string showCreate(const std::string& table) {
    // SHOW CREATE TABLE answers with one row: the table name, then the statement, hence row 0 and
    // cell 1. The table name goes in unquoted, so pass plain identifiers only.
    return query("SHOW CREATE TABLE " + table, "coldb")["rows"][0][1];
  }
  std::vector<std::string> names(const std::string& table = "people") {
    std::vector<std::string> out;
    for (const auto& c : columns(table)) out.push_back(c["name"]);
    return out;
  }
};

constexpr const char* kPeople = "/api/mysql/databases/coldb/tables/people/columns";

// Drives the column endpoints through one history of the people table. Every step works on the
// columns the step before left behind, so steps cannot be reordered or removed without changing
// the expected lists after them.
TEST_F(MySQLColumns, AddChangeAndDrop) {
  struct Step {
    std::string method, target;
    json::Value body;
    std::string message, ddl;
    std::vector<std::string> after;  // the table's columns afterwards
  };
  const std::string col = kPeople;
  // The column order moves from id, name to id, age, name, then we`ird goes in front, Age moves
  // behind name, and the last step drops we`ird. In a path the backtick is written as %60.
  const Step steps[] = {
      {"POST",
       col,
       {{"name", "age"},
        {"type", "INT"},
        {"unsigned", true},
        {"default", "0"},
        {"comment", "年龄"},
        {"position", "AFTER"},
        {"after", "id"}},
       "字段 age 已添加",
       "ALTER TABLE `coldb`.`people` ADD COLUMN `age` INT UNSIGNED NOT NULL DEFAULT '0' "
       "COMMENT '年龄' AFTER `id`",
       {"id", "age", "name"}},
      {"POST",
       col,
       {{"name", "we`ird"},
        {"type", "VARCHAR(30)"},
        {"nullable", true},
        {"default", " O'Brien\\ "},
        {"position", "FIRST"}},
       "字段 we`ird 已添加",
       "ALTER TABLE `coldb`.`people` ADD COLUMN `we``ird` VARCHAR(30) NULL DEFAULT "
       "'O''Brien\\\\' FIRST",
       {"we`ird", "id", "age", "name"}},
      // Same name: MODIFY, and a refused `after` leaves it in its place.
      {"PUT",
       col + "/age",
       {{"name", "age"},
        {"type", "BIGINT"},
        {"nullable", true},
        {"defaultNull", true},
        {"position", "AFTER"},
        {"after", "x;y"}},
       "字段 age 已更新",
       "ALTER TABLE `coldb`.`people` MODIFY COLUMN `age` BIGINT NULL DEFAULT NULL",
       {"we`ird", "id", "age", "name"}},
      // Another letter case is another name: CHANGE renames.
      {"PUT",
       col + "/age",
       {{"name", "Age"}, {"type", "BIGINT"}, {"position", "AFTER"}, {"after", "name"}},
       "字段 Age 已更新",
       "ALTER TABLE `coldb`.`people` CHANGE COLUMN `age` `Age` BIGINT NOT NULL AFTER `name`",
       {"we`ird", "id", "name", "Age"}},
      {"DELETE", col + "/we%60ird", nullptr, "字段 we`ird 已删除", "", {"id", "name", "Age"}},
  };
  for (const auto& st : steps) {
    // A null body is sent as an empty string, since writing it out would send the JSON text null
    // instead.
    auto j = call(st.method, st.target, 200, st.body.is_null() ? "" : json::write(st.body));
    EXPECT_EQ(j["message"], st.message);
    // An empty ddl in a step means the reply's statement is not compared; the DELETE step uses
    // this.
    if (!st.ddl.empty()) {
      EXPECT_EQ(j["ddl"], st.ddl);
    }
    EXPECT_EQ(names(), st.after) << st.message;
  }

  // What the server keeps of the descriptions.
  auto cols = columns();
  // Index 2 is Age, as the steps end with id, name, Age. The rename sent neither nullable nor a
  // default, so the NULL DEFAULT NULL of the step before is gone: a definition is rewritten from
  // the request, not merged field by field with the old one. The server adds the display width 20
  // itself.
  EXPECT_EQ(cols[2]["type"], "bigint(20)");
  EXPECT_EQ(cols[2]["nullable"], false);
  EXPECT_EQ(cols[2]["hasDefault"], false);

  call("POST", kPeople, 200,
       R"js({"name":"quote","type":"VARCHAR(20)","default":"it's \\ ok","comment":" c "})js");
  cols = columns();
  EXPECT_EQ(cols.back()["default"], "it's \\ ok");
  EXPECT_EQ(cols.back()["comment"], " c ");
}

// Every refusal answers 400, whether the request is turned down before any statement or by the
// server itself. The messages tell the two apart: those from the server carry its error number and
// SQL state.
TEST_F(MySQLColumns, Refusals) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // a prefix
  };
  // A valid body, so that in the cases using it the refusal must come from the path or from the
  // server.
  const std::string ok = R"({"name":"n","type":"INT"})";
  // %3B in a path decodes to a semicolon, which no name may contain. The second case has both a
  // bad body and a bad column name and expects the body error, which fixes the order of the two
  // checks.
  const Case cases[] = {
      {"POST", kPeople, "not json", 400, "请求格式错误"},
      {"PUT", std::string(kPeople) + "/a%3Bb", "[1]", 400, "请求格式错误"},
      {"POST", kPeople, R"({"name":"a;b","type":"INT"})", 400, "非法表名或字段名"},
      {"POST", kPeople, R"({"name":"","type":"INT"})", 400, "非法表名或字段名"},
      {"POST", "/api/mysql/databases/coldb/tables/a%3Bb/columns", ok, 400, "非法表名或字段名"},
      {"PUT", std::string(kPeople) + "/a%3Bb", ok, 400, "非法表名或字段名"},
      {"DELETE", std::string(kPeople) + "/a%3Bb", "", 400, "非法表名或字段名"},
      {"POST", kPeople, R"({"name":"n","type":"  \n"})", 400, "字段类型不能为空"},
      {"PUT", std::string(kPeople) + "/name", R"({"name":"name"})", 400, "字段类型不能为空"},
      {"POST", "/api/mysql/databases/a%3Bb/tables/people/columns", ok, 400, "非法数据库名"},
      {"POST", "/api/mysql/databases/no_such_db/tables/people/columns", ok, 400,
       "无法连接 MySQL: Error 1049 (42000): "},
      {"POST", "/api/mysql/databases/coldb/tables/nothere/columns", ok, 400,
       "新增字段失败: Error 1146 (42S02): "},
      // The table already has its primary key on another column.
      {"PUT", std::string(kPeople) + "/name", R"({"name":"name","type":"INT","primaryKey":true})",
       400, "修改字段失败: Error 1068 (42000): Multiple primary key defined"},
      {"PUT", std::string(kPeople) + "/nothere", ok, 400, "修改字段失败: Error 1054 (42S22): "},
      {"DELETE", "/api/mysql/databases/coldb/tables/single/columns/only_one", "", 400,
       "删除字段失败: Error 1090 (42000): "},
      {"DELETE", std::string(kPeople) + "/nothere", "", 400, "删除字段失败: Error 1091 (42000): "},
  };
  for (const auto& cs : cases) {
    const std::string err = errorOf(cs.method, cs.target, cs.status, cs.body);
    // Only the start is compared, since what follows the error number is mostly the server's own
    // wording.
    EXPECT_TRUE(err.starts_with(cs.error)) << cs.method << " " << cs.target << ": " << err;
  }
  // After all the refusals both tables must still have their first columns: a request that failed
  // may not have changed anything.
  EXPECT_EQ(names(), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(names("single"), (std::vector<std::string>{"only_one"}));
}

// A change of what the editor shows keeps what it does not: the column's
// collation (a binary-collated UNIQUE column keeps x and X apart), its ON
// UPDATE, and ENUM members with ';' and backticks, exactly.
TEST_F(MySQLColumns, ChangesKeepWhatTheEditorDoesNotShow) {
  sql("CREATE OR REPLACE TABLE kept (id INT PRIMARY KEY,"
      " code VARCHAR(10) COLLATE utf8mb4_bin NOT NULL UNIQUE,"
      " changed TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
      " kind ENUM('a;b','c','d`e','it''s') NOT NULL)",
      "coldb");
  sql("INSERT INTO kept (id, code, kind) VALUES (1, 'x', 'a;b')", "coldb");
  const std::string target = "/api/mysql/databases/coldb/tables/kept/columns/";
  // Fetches the list again on every call, so it shows the state after the latest edit. An unknown
  // name gives a null value, which fails the comparison that uses it.
  auto column = [&](const std::string& name) {
    for (const auto& c : columns("kept")) {
      if (c["name"] == name) return c;
    }
    return json::Value();
  };
  // Each column sent back as the page offers it, with a comment added.
  struct Edit {
    std::string name;
    json::Value body;
  };
  // The types are read from the listing while the table is still untouched, just as a page would
  // hold them. The bodies say nothing of the collation, ON UPDATE or the UNIQUE key, so those can
  // survive only if the update takes them from the existing column.
  const Edit edits[] = {
      {"code", {{"name", "code"}, {"type", column("code")["type"]}, {"comment", "编号"}}},
      {"changed",
       {{"name", "changed"},
        {"type", column("changed")["type"]},
        {"defaultCurTS", true},
        {"comment", "改动时间"}}},
      {"kind", {{"name", "kind"}, {"type", column("kind")["type"]}, {"comment", "类别"}}},
  };
  for (const auto& e : edits) {
    auto j = call("PUT", target + e.name, 200, json::write(e.body));
    EXPECT_EQ(j["message"], "字段 " + e.name + " 已更新") << j["ddl"];
    EXPECT_EQ(column(e.name)["comment"], e.body["comment"]) << j["ddl"];
  }
  auto full = query("SHOW FULL COLUMNS FROM kept", "coldb")["rows"];
  // Row 1 is code, the second column of the table, and cell 2 of SHOW FULL COLUMNS is the
  // collation.
  EXPECT_EQ(full[1][2], "utf8mb4_bin");
  EXPECT_EQ(column("changed")["extra"], "on update current_timestamp()");
  // The semicolon and the backtick belong to the ENUM members here. The cleaning that
  // buildColumnDef does on a type would turn 'a;b' into another member, so a type sent back as
  // listed must pass through exactly.
  EXPECT_EQ(column("kind")["type"], "enum('a;b','c','d`e','it''s')");
  EXPECT_EQ(column("code")["key"], "UNI");

  // Row 1 already holds 'x' in the UNIQUE column. 'X' can be inserted only while the collation
  // still tells letter case apart; under a case-insensitive one it would be a duplicate key.
  sql("INSERT INTO kept (id, code, kind) VALUES (2, 'X', 'd`e')", "coldb");
  EXPECT_EQ(query("SELECT kind FROM kept ORDER BY id", "coldb")["rows"],
            json::Value::parse(R"([["a;b"],["d`e"]])"));
  // The type text may still change the collation itself.
  (void)call("PUT", target + "code", 200,
             R"({"name":"code","type":"VARCHAR(10) CHARACTER SET latin1 COLLATE latin1_bin"})");
  full = query("SHOW FULL COLUMNS FROM kept", "coldb")["rows"];
  EXPECT_EQ(full[1][2], "latin1_bin");
}

// The body the page's column dialog sends for a listed column that the
// administrator opened and saved without a change.
json::Value unchangedBody(const json::Value& col) {
  // Mirrors how the dialog fills its fields from a listed column, so it has to change together
  // with the page; otherwise the tests below would check a request that is no longer sent.
  const std::string type = col["type"];
  const std::string extra = col["extra"];
  const std::string def = col["hasDefault"] ? col["default"].get<std::string>() : "";
  // Matches by containment, so a precision such as current_timestamp(3) counts too, and so does a
  // longer expression like the default of the column later. The flag alone therefore does not tell
  // which default the column really has.
  const bool curTS = col["hasDefault"] && lowerAscii(def).contains("current_timestamp");
  // Some attributes are lost in this body: defaultNull is false even for a column that has DEFAULT
  // NULL, and a timestamp default is sent as a flag with empty text. An unchanged save must still
  // not be taken as a wish to alter them. The empty position leaves the column in its place.
  return {{"name", col["name"]},
          {"type", type},
          {"nullable", col["nullable"]},
          {"unsigned", lowerAscii(type).contains("unsigned")},
          {"defaultNull", false},
          {"defaultCurTS", curTS},
          {"default", col["hasDefault"] && !curTS ? def : ""},
          {"autoIncrement", lowerAscii(extra).contains("auto_increment")},
          {"primaryKey", col["key"] == "PRI"},
          {"comment", col["comment"]},
          {"position", ""},
          {"after", ""}};
}

// Shared by the two tests below, which look up columns by these names and compare the server's
// spelling of them. Replacing the table at each run undoes the edits of the other test.
constexpr const char* kEveryAttribute =
    "CREATE OR REPLACE TABLE every ("
    " id INT NOT NULL AUTO_INCREMENT PRIMARY KEY COMMENT 'it''s the key',"
    " ts TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    " d DATETIME(3) NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),"
    " s VARCHAR(10) NOT NULL DEFAULT '',"
    " price INT,"
    " dbl INT GENERATED ALWAYS AS (price*2) STORED,"
    " v INT AS (price + 1) VIRTUAL COMMENT 'virtual',"
    " u CHAR(36) DEFAULT uuid(),"
    " ex INT DEFAULT (1 + price),"
    " chk INT CHECK (chk > 0),"
    " j JSON,"
    " inv INT INVISIBLE,"
    " c VARCHAR(5) CHARACTER SET latin1 COLLATE latin1_bin COMMENT 'a\nb',"
    " z INT(5) UNSIGNED ZEROFILL NOT NULL DEFAULT 3,"
    " e ENUM('a;b','c') NOT NULL DEFAULT 'c',"
    " cp TEXT COMPRESSED,"
    " bits BIT(3) DEFAULT b'101',"
    " dec_col DECIMAL(8,2) NOT NULL DEFAULT -1.50,"
    " `we``ird` VARCHAR(3) DEFAULT 'x''y' CHECK (`we``ird` <> 'no'),"
    " g POINT REF_SYSTEM_ID=4326,"
    " later DATETIME DEFAULT (CURRENT_TIMESTAMP + INTERVAL 1 DAY),"
    " vb VARBINARY(4) DEFAULT 'ab',"
    " tm TIME(2) DEFAULT '10:00:00.00',"
    " s2 VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT 'x y',"
    " f FLOAT(7,3) DEFAULT 1.5,"
    " y YEAR DEFAULT 2024,"
    " st SET('a','b') DEFAULT 'a,b')";

// Every column of a table holding each attribute MariaDB writes, saved as
// the page sends it unchanged, leaves the table's definition as it was.
TEST_F(MySQLColumns, UnchangedSaveChangesNothing) {
  sql(kEveryAttribute, "coldb");
  // The reference text comes from the server rather than from the statement above, because the
  // server rewrites what it is given, for example INT to int(11).
  const std::string before = showCreate("every");
  const std::string target = "/api/mysql/databases/coldb/tables/every/columns/";
  for (const auto& col : columns("every")) {
    const std::string name = col["name"];
    std::string path = target;
    // The backtick in we`ird is the only character in these names that needs escaping in a path;
    // all others are copied as they are.
    for (char ch : name) path += ch == '`' ? std::string("%60") : std::string(1, ch);
    auto j = call("PUT", path, 200, json::write(unchangedBody(col)));
    // Compares the whole table after each column, so a difference is reported at the save that
    // caused it, even if it shows up in another column.
    EXPECT_EQ(showCreate("every"), before) << name << ": " << j["ddl"];
  }
  // The list names what the dialog has no field for.
  std::map<std::string, std::string> kept;
  // A record without the kept field counts as an empty text here. The expected values are in the
  // server's own spelling, so price*2 reads `price` * 2, and the JSON column shows the json_valid
  // check that the server added by itself.
  for (const auto& col : columns("every")) kept[col["name"]] = col.value("kept", "");
  EXPECT_EQ(kept["dbl"], "GENERATED ALWAYS AS (`price` * 2) STORED");
  EXPECT_EQ(kept["chk"], "CHECK (`chk` > 0)");
  EXPECT_EQ(kept["j"], "CHECK (json_valid(`j`))");
  EXPECT_EQ(kept["inv"], "INVISIBLE");
  EXPECT_EQ(kept["s"], "");
}

// A change rewrites what the dialog changed and keeps the rest as the
// server wrote it; new clauses go before a CHECK, which must come last.
TEST_F(MySQLColumns, ChangeKeepsTheOtherClauses) {
  sql(kEveryAttribute, "coldb");
  auto line = [&](const std::string& name) {
    // Looks up the column's line in the current CREATE TABLE text. A missing column gives an empty
    // string, so the comparison fails with a readable message.
    return features::mysql::columnDefinitionLine(showCreate("every"), name).value_or("");
  };
  auto listed = [&](const std::string& name) {
    for (const auto& col : columns("every")) {
      if (col["name"] == name) return col;
    }
    return json::Value();
  };
  struct Case {
    std::string column, field;
    json::Value value;
    std::string after;  // the column's definition afterwards
  };
  // The cases build on each other: the second one on chk expects the comment that the first one
  // set. The others show a clause being added, replaced or removed: s goes from an empty default
  // to 'x', and an empty comment takes the COMMENT clause off id.
  const Case cases[] = {
      {"chk", "comment", "正数", "int(11) DEFAULT NULL COMMENT '正数' CHECK (`chk` > 0)"},
      {"chk", "nullable", false, "int(11) NOT NULL COMMENT '正数' CHECK (`chk` > 0)"},
      {"dbl", "comment", "双倍", "int(11) GENERATED ALWAYS AS (`price` * 2) STORED COMMENT '双倍'"},
      {"u", "comment", "编号", "char(36) DEFAULT uuid() COMMENT '编号'"},
      {"s", "default", "x", "varchar(10) NOT NULL DEFAULT 'x'"},
      {"inv", "type", "BIGINT", "bigint(20) INVISIBLE DEFAULT NULL"},
      {"ts", "comment", "时间",
       "timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp() COMMENT "
       "'时间'"},
      {"id", "comment", "", "int(11) NOT NULL AUTO_INCREMENT"},
  };
  for (const auto& cs : cases) {
    // Takes the listing again for each case, so the body holds the results of earlier cases and
    // differs from the current column in the one field set next.
    json::Value body = unchangedBody(listed(cs.column));
    body[cs.field] = cs.value;
    auto j = call("PUT", "/api/mysql/databases/coldb/tables/every/columns/" + cs.column, 200,
                  json::write(body));
    EXPECT_EQ(line(cs.column), cs.after) << cs.column << " " << cs.field << ": " << j["ddl"];
  }
  // Inserts that rely on the defaults kept still work.
  sql("INSERT INTO every (price, chk) VALUES (2, 1)", "coldb");
  // The row was given price 2, so the generated dbl is 4, s takes the 'x' set by a case above, and
  // uuid() fills u with 36 characters. The insert had to name chk, which by now is NOT NULL
  // without a default.
  EXPECT_EQ(query("SELECT dbl, s, LENGTH(u) FROM every", "coldb")["rows"],
            json::Value::parse(R"([[4,"x",36]])"));
}

// Checks the text splitting on its own, without a server. Everything before the first clause is
// the type, including CHARACTER SET and COLLATE, and the clauses follow in their written order,
// each with its keyword and its whole text.
TEST(MySQLColumnText, Clauses) {
  using features::mysql::ClauseKind;
  struct Case {
    std::string definition, type;
    std::vector<std::pair<ClauseKind, std::string>> clauses;
  };
  // In the last case GENERATED ALWAYS and AS (...) VIRTUAL come out as two separate clauses of
  // kind kOther. Joined again in order they still give the original text, so code that rebuilds a
  // definition must keep that order.
  const Case cases[] = {
      {"int(11) NOT NULL AUTO_INCREMENT",
       "int(11)",
       {{ClauseKind::kNull, "NOT NULL"}, {ClauseKind::kAutoIncrement, "AUTO_INCREMENT"}}},
      {"longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL CHECK (json_valid(`j`))",
       "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
       {{ClauseKind::kDefault, "DEFAULT NULL"}, {ClauseKind::kCheck, "CHECK (json_valid(`j`))"}}},
      // Keywords inside quotes, parentheses and comments are text.
      {"text /*M!100301 COMPRESSED*/ DEFAULT 'NOT NULL COMMENT' COMMENT 'a '' DEFAULT'",
       "text /*M!100301 COMPRESSED*/",
       {{ClauseKind::kDefault, "DEFAULT 'NOT NULL COMMENT'"},
        {ClauseKind::kComment, "COMMENT 'a '' DEFAULT'"}}},
      {"int(11) DEFAULT (1 + `price`) ON UPDATE x",
       "int(11)",
       {{ClauseKind::kDefault, "DEFAULT (1 + `price`)"}, {ClauseKind::kOnUpdate, "ON UPDATE x"}}},
      {"int(11) GENERATED ALWAYS AS (`a` * 2) VIRTUAL INVISIBLE",
       "int(11)",
       {{ClauseKind::kOther, "GENERATED ALWAYS"},
        {ClauseKind::kOther, "AS (`a` * 2) VIRTUAL"},
        {ClauseKind::kOther, "INVISIBLE"}}},
  };
  for (const auto& cs : cases) {
    const auto text = features::mysql::splitColumnText(cs.definition);
    EXPECT_EQ(text.type, cs.type) << cs.definition;
    std::vector<std::pair<ClauseKind, std::string>> got;
    // Turned into pairs so that the whole list can be compared at once, order and length included.
    for (const auto& cl : text.clauses) got.emplace_back(cl.kind, cl.text);
    EXPECT_EQ(got, cs.clauses) << cs.definition;
  }
  const std::string lines =
      "CREATE TABLE `t` (\n  `a` int(11) DEFAULT NULL,\n  `We``ird` int(11) NOT NULL,\n"
      "  PRIMARY KEY (`a`)\n)";
  // The name is passed unquoted and in lower case, yet finds `We``ird`: the doubled backtick
  // stands for one and letter case is ignored. The comma that ends the line is not part of the
  // definition.
  EXPECT_EQ(features::mysql::columnDefinitionLine(lines, "we`ird"), "int(11) NOT NULL");
  EXPECT_EQ(features::mysql::columnDefinitionLine(lines, "a"), "int(11) DEFAULT NULL");
  // A column that is not there gives nullopt rather than an empty text.
  EXPECT_EQ(features::mysql::columnDefinitionLine(lines, "b"), std::nullopt);
}

}  // namespace
}  // namespace vq::test
