// What a save that leaves a host out, a removal and a database's drop
// withdraw, for every grant form through which an account reaches a
// database: each account is tried afterwards as itself both ways in, over
// TCP to 127.0.0.1 and through the socket.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "features/mysql/mysql_panel.h"

namespace vq::test {
namespace {

class MySQLWithdrawal : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    socket = query("SELECT @@socket")["rows"][0][0].get<std::string>();
  }

  void asRoot(const std::string& text) {
    auto out = panel->asAccount("root", kRootPassword, text);
    ASSERT_TRUE(out.success()) << text << ": " << out.output;
  }
  std::string save(const std::string& db, const json::Value& body, int status) {
    auto j = call("POST", "/api/mysql/databases/" + db + "/accounts", status, json::write(body));
    return j.value(status == 200 ? "message" : "error", "");
  }
  std::string remove(const std::string& target, int status) {
    auto j = call("DELETE", target, status);
    return j.value(status == 200 ? "message" : "error", "");
  }
  // Whether the user reads the table over TCP and through the socket.
  std::pair<bool, bool> reads(const std::string& user, const std::string& table) {
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    return {panel->asAccount(user, "pw", sql).success(),
            panel->asAccount(user, "pw", sql, socket).success()};
  }

  std::string socket;
};

// An account saved by the panel on '%' and 10.0.0.%, with one more grant
// form at '%' on top; then the save that keeps only 10.0.0.% (a host no
// test connects from, so that every way in this machine has goes through
// '%' or an account that reaches every one), and the removal. A grant that the withdrawal cannot
// take away (it reaches other databases too, or every account) is refused, naming it, before
// anything changes; every other is withdrawn, and then nothing is left to read.
TEST_F(MySQLWithdrawal, EveryGrantFormIsWithdrawnOrNamed) {
  asRoot(
      "CREATE DATABASE wd_site; CREATE TABLE wd_site.posts (id INT, body TEXT);"
      " INSERT INTO wd_site.posts VALUES (1, 'x'); CREATE ROLE wd_reader;"
      " GRANT SELECT ON wd_site.* TO wd_reader");
  struct Form {
    std::string name;
    std::string extra;    // run as root, {U} the account's name
    std::string refusal;  // empty: withdrawn; else the start of the refusal
    std::string undo;     // what takes a refused form away, so that the removal goes on
  };
  const Form forms[] = {
      {"database", "", "", ""},
      {"table", "GRANT SELECT ON wd_site.posts TO '{U}'@'%'", "", ""},
      {"column", "GRANT SELECT (id) ON wd_site.posts TO '{U}'@'%'", "", ""},
      {"both", "GRANT SELECT ON wd_site.* TO '{U}'@'%'; GRANT INSERT ON wd_site.posts TO '{U}'@'%'",
       "", ""},
      {"pattern", "GRANT SELECT ON `wd%`.* TO '{U}'@'%'",
       "账号 {U} 通过 `wd%`.* @ % 访问本库，该授权不只涉及本库",
       "REVOKE SELECT ON `wd%`.* FROM '{U}'@'%'"},
      {"role", "GRANT wd_reader TO '{U}'@'%'; SET DEFAULT ROLE wd_reader FOR '{U}'@'%'",
       "账号 {U} 通过 角色 wd_reader @ % 访问本库，该授权不只涉及本库",
       "REVOKE wd_reader FROM '{U}'@'%'"},
      {"public", "GRANT SELECT ON wd_site.posts TO PUBLIC",
       "账号 {U} 仍可通过 PUBLIC 的授权 `wd_site`.`posts` 访问本库（该授权对所有账号有效）",
       "/api/mysql/databases/wd_site/accounts/PUBLIC"},
      {"anonymous",
       "CREATE USER ''@'localhost' IDENTIFIED BY 'pw'; GRANT SELECT ON wd_site.* TO ''@'localhost'",
       "账号 {U} 仍可通过 匿名账号 ''@'localhost' 的授权 `wd_site`.* @ localhost 访问本库",
       "/api/mysql/databases/wd_site/anonymous-accounts"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string user = "wd_" + f.name;
    auto named = [&](std::string text) {
      for (size_t at; (at = text.find("{U}")) != std::string::npos;) text.replace(at, 3, user);
      return text;
    };
    ASSERT_EQ(
        save("wd_site", {{"user", user}, {"password", "pw"}, {"hosts", {"%", "10.0.0.%"}}}, 200),
        "账号 " + user + " 已保存，授权主机 2 个");
    if (!f.extra.empty()) asRoot(named(f.extra));
    EXPECT_EQ(reads(user, "wd_site.posts"), std::make_pair(true, true));
    if (f.name == "public" || f.name == "anonymous") {
      // Listed apart, as reaching every account.
      bool seen = false;
      const auto listed = call("GET", "/api/mysql/databases/wd_site/accounts", 200);
      for (const auto& rec : listed["accounts"]) {
        if (rec.value("everyone", false) &&
            rec.value("anonymous", false) == (f.name == "anonymous"))
          seen = true;
      }
      EXPECT_TRUE(seen) << json::write(listed);
    }

    // The save without '%'.
    const json::Value keptHost = {{"user", user}, {"password", ""}, {"hosts", {"10.0.0.%"}}};
    if (f.refusal.empty()) {
      EXPECT_EQ(save("wd_site", keptHost, 200),
                "账号 " + user + " 已保存，授权主机 1 个，移除 1 个");
      EXPECT_EQ(reads(user, "wd_site.posts"), std::make_pair(false, false));
    } else {
      const std::string err = save("wd_site", keptHost, 400);
      EXPECT_TRUE(err.starts_with("授权主机 % 无法移除：" + named(f.refusal))) << err;
      EXPECT_TRUE(err.ends_with("未作任何修改")) << err;
      EXPECT_EQ(reads(user, "wd_site.posts"), std::make_pair(true, true));
    }

    // The removal.
    const std::string path = "/api/mysql/databases/wd_site/accounts/" + user;
    if (!f.refusal.empty()) {
      const std::string err = remove(path, 400);
      EXPECT_TRUE(err.starts_with(named(f.refusal))) << err;
      EXPECT_NE(reads(user, "wd_site.posts"), std::make_pair(false, false));
      if (f.undo.starts_with("/")) {
        const std::string gone = remove(f.undo, 200);
        EXPECT_TRUE(gone.ends_with("的本库授权已移除") ||
                    gone.ends_with("的本库授权已移除（账号已无其它权限，一并删除）"))
            << gone;
      } else {
        asRoot(named(f.undo));
      }
    }
    EXPECT_EQ(remove(path, 200),
              "账号 " + user + " 的本库授权已移除（账号已无其它权限，一并删除）");
    EXPECT_EQ(reads(user, "wd_site.posts"), std::make_pair(false, false));
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM mysql.user WHERE User = ''")["rows"],
            json::Value::parse("[[0]]"))
      << "the anonymous account held nothing else and went";
  asRoot("DROP ROLE wd_reader; DROP DATABASE wd_site");
}

// Dropping a database takes its grants with it: a new database of the same
// name is no one's but root's, and the accounts left with nothing go; a
// grant that reaches it by a pattern stays and is named.
TEST_F(MySQLWithdrawal, DroppingADatabaseWithdrawsItsGrants) {
  asRoot("CREATE DATABASE olddb; CREATE TABLE olddb.t (a INT)");
  ASSERT_EQ(save("olddb", {{"user", "old_app"}, {"password", "pw"}, {"hosts", {"%"}}}, 200),
            "账号 old_app 已保存，授权主机 1 个");
  asRoot(
      "CREATE USER 'old_tbl'@'%' IDENTIFIED BY 'pw'; GRANT SELECT ON olddb.t TO 'old_tbl'@'%';"
      " CREATE USER 'old_kept'@'%' IDENTIFIED BY 'pw'; GRANT SELECT ON olddb.* TO 'old_kept'@'%';"
      " CREATE DATABASE old_other; GRANT SELECT ON old_other.* TO 'old_kept'@'%';"
      " CREATE USER 'old_wild'@'%' IDENTIFIED BY 'pw'; GRANT SELECT ON `old%`.* TO 'old_wild'@'%';"
      " CREATE ROLE old_role; GRANT SELECT ON olddb.* TO old_role;"
      " CREATE USER 'old_viarole'@'%' IDENTIFIED BY 'pw'; GRANT old_role TO 'old_viarole'@'%';"
      " SET DEFAULT ROLE old_role FOR 'old_viarole'@'%'; GRANT SELECT ON olddb.t TO PUBLIC");
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/olddb", 200)["message"],
            "数据库 olddb 已删除；以下授权不只涉及本库，仍保留，可访问同名的新数据库: old_wild 的 "
            "`old%`.* @ %");
  asRoot("CREATE DATABASE olddb; CREATE TABLE olddb.t (a INT)");
  for (const auto& user : {"old_app", "old_tbl", "old_kept", "old_viarole"}) {
    EXPECT_EQ(reads(user, "olddb.t"), std::make_pair(false, false)) << user;
  }
  EXPECT_EQ(
      query("SELECT User FROM mysql.user WHERE User LIKE 'old\\_%' AND is_role = 'N' ORDER BY User")
          ["rows"],
      json::Value::parse(R"([["old_kept"],["old_viarole"],["old_wild"]])"))
      << "the accounts left with nothing went";
  EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM mysql.db WHERE Db LIKE 'olddb') +"
                  " (SELECT COUNT(*) FROM mysql.tables_priv WHERE Db = 'olddb')")["rows"],
            json::Value::parse("[[0]]"));
  asRoot(
      "DROP USER 'old_kept'@'%', 'old_wild'@'%', 'old_viarole'@'%'; DROP ROLE old_role;"
      " DROP DATABASE olddb; DROP DATABASE old_other");
}

}  // namespace
}  // namespace vq::test
