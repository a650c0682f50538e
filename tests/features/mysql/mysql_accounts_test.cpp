// Per-database accounts over the real HTTP API; the accounts' rights are
// seen by logging in as them with the mariadb client.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "features/mysql/mysql_panel.h"

namespace vq::test {
namespace {

class MySQLAccounts : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& db : {"a_b", "axb", "other_db"})
      sql(std::string("CREATE DATABASE IF NOT EXISTS ") + db);
  }

  std::string save(const std::string& db, const json::Value& body, int status = 200) {
    auto j = call("POST", "/api/mysql/databases/" + db + "/accounts", status, json::write(body));
    return status == 200 ? j.value("message", "") : j.value("error", "");
  }
  json::Value accounts(const std::string& db) {
    return call("GET", "/api/mysql/databases/" + db + "/accounts", 200)["accounts"];
  }
  // The databases the account sees, one name a line.
  std::string seenBy(const std::string& user, const std::string& password) {
    auto out = panel->asAccount(user, password, "SHOW DATABASES");
    EXPECT_TRUE(out.success()) << user << ": " << out.output;
    return out.output;
  }
};

TEST_F(MySQLAccounts, WildcardCharactersInDatabaseNamesGrantOnlyThatDatabase) {
  sql("CREATE DATABASE IF NOT EXISTS `%`");
  EXPECT_EQ(save("a_b", {{"user", "wild_ab"}, {"password", "pw-ab"}, {"hosts", {"localhost"}}}),
            "账号 wild_ab 已保存，授权主机 1 个");
  EXPECT_EQ(save("%25", {{"user", "wild_pct"}, {"password", "pw-pct"}, {"hosts", {"localhost"}}}),
            "账号 wild_pct 已保存，授权主机 1 个");

  EXPECT_EQ(seenBy("wild_ab", "pw-ab"), "a_b\ninformation_schema\n");
  EXPECT_EQ(seenBy("wild_pct", "pw-pct"), "%\ninformation_schema\n");
  auto denied = panel->asAccount("wild_ab", "pw-ab", "CREATE TABLE axb.t (a INT)");
  EXPECT_FALSE(denied.success()) << denied.output;
  auto allowed =
      panel->asAccount("wild_ab", "pw-ab", "CREATE TABLE a_b.t1 (a INT); DROP TABLE a_b.t1");
  EXPECT_TRUE(allowed.success()) << allowed.output;

  // The listings and the removal find the grants they wrote.
  EXPECT_EQ(accounts("a_b"), json::Value::parse(R"([{"user":"wild_ab","hosts":["localhost"]}])"));
  EXPECT_EQ(accounts("axb"), json::Value::array());
  EXPECT_EQ(call("GET", "/api/mysql/databases/%25/objects", 200)["accounts"],
            json::Value::parse(R"([{"user":"wild_pct","hosts":["localhost"]}])"));
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/a_b/accounts/wild_ab", 200)["message"],
            "账号 wild_ab 的本库授权已移除（账号已无其它权限，一并删除）");
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/%25/accounts/wild_pct", 200)["message"],
            "账号 wild_pct 的本库授权已移除（账号已无其它权限，一并删除）");
  EXPECT_FALSE(panel->asAccount("wild_ab", "pw-ab", "SELECT 1").success());
}

TEST_F(MySQLAccounts, SavesAndRemovalsFollowTheHostsHeld) {
  // A save normalises its hosts and withdraws the ones left out.
  {
    // Two hosts out of a list with a repeat, blanks, an empty entry and a
    // host in capitals.
    EXPECT_EQ(save("a_b", {{"user", " shop_app "},
                           {"password", "it's \\ secret"},
                           {"hosts", {"localhost", " localhost ", "", "127.0.0.1", "LOCALHOST"}}}),
              "账号 shop_app 已保存，授权主机 2 个");
    EXPECT_EQ(accounts("a_b"),
              json::Value::parse(R"([{"user":"shop_app","hosts":["127.0.0.1","localhost"]}])"));
    EXPECT_EQ(seenBy("shop_app", "it's \\ secret"), "a_b\ninformation_schema\n");

    // Saved again in capitals without a password: the host the server holds
    // in lower case is the same host, only 127.0.0.1 goes.
    EXPECT_EQ(save("a_b", {{"user", "shop_app"}, {"password", ""}, {"hosts", {"LocalHost"}}}),
              "账号 shop_app 已保存，授权主机 1 个，移除 1 个");
    EXPECT_EQ(accounts("a_b"),
              json::Value::parse(R"([{"user":"shop_app","hosts":["localhost"]}])"));
    EXPECT_EQ(seenBy("shop_app", "it's \\ secret"), "a_b\ninformation_schema\n");

    // A new host needs a password; the hosts before it were granted already.
    EXPECT_EQ(
        save("a_b", {{"user", "shop_app"}, {"password", ""}, {"hosts", {"localhost", "10.0.0.%"}}},
             400),
        "新增授权主机时必须设置密码（密码将应用到该账号的所有授权主机）");
    // A new password applies to every host.
    EXPECT_EQ(
        save("a_b",
             {{"user", "shop_app"}, {"password", "new-pw"}, {"hosts", {"localhost", "10.0.0.%"}}}),
        "账号 shop_app 已保存，授权主机 2 个");
    EXPECT_EQ(seenBy("shop_app", "new-pw"), "a_b\ninformation_schema\n");
    EXPECT_EQ(call("DELETE", "/api/mysql/databases/a_b/accounts/shop_app", 200)["message"],
              "账号 shop_app 的本库授权已移除（账号已无其它权限，一并删除）");
    EXPECT_EQ(accounts("a_b"), json::Value::array());
  }

  // A removal keeps an account with rights elsewhere.
  {
    ASSERT_EQ(save("a_b", {{"user", "both"}, {"password", "pw"}, {"hosts", {"localhost"}}}),
              "账号 both 已保存，授权主机 1 个");
    ASSERT_EQ(save("other_db", {{"user", "both"}, {"password", ""}, {"hosts", {"localhost"}}}),
              "账号 both 已保存，授权主机 1 个");
    EXPECT_EQ(call("DELETE", "/api/mysql/databases/a_b/accounts/both", 200)["message"],
              "账号 both 的本库授权已移除");
    EXPECT_EQ(seenBy("both", "pw"), "information_schema\nother_db\n");
    EXPECT_EQ(errorOf("DELETE", "/api/mysql/databases/a_b/accounts/both", 400),
              "该账号没有本库的授权记录");
    // Left out of its last database's list, the account goes.
    EXPECT_EQ(save("other_db", {{"user", "both"}, {"password", "pw2"}, {"hosts", {"127.0.0.1"}}}),
              "账号 both 已保存，授权主机 1 个，移除 1 个");
    EXPECT_FALSE(panel->asAccount("both", "pw", "SELECT 1").success());
    (void)call("DELETE", "/api/mysql/databases/other_db/accounts/both", 200);
  }
}

TEST_F(MySQLAccounts, MixedCaseDatabaseNamesReachTheGrantsTheServerStores) {
  // The panel's server folds names (lower_case_table_names=1): the grants
  // of Shop2 are stored under shop2, and every route must find them there.
  sql("CREATE DATABASE IF NOT EXISTS Shop2");
  const auto folds = query("SELECT @@lower_case_table_names")["rows"][0][0];
  ASSERT_TRUE(folds == 1 || folds == "1") << folds;
  EXPECT_EQ(
      save("Shop2", {{"user", "up"}, {"password", "up-pw"}, {"hosts", {"localhost", "127.0.0.1"}}}),
      "账号 up 已保存，授权主机 2 个");
  const auto both = json::Value::parse(R"([{"user":"up","hosts":["127.0.0.1","localhost"]}])");
  EXPECT_EQ(accounts("Shop2"), both);
  EXPECT_EQ(accounts("shop2"), both);
  EXPECT_EQ(call("GET", "/api/mysql/databases/Shop2/objects", 200)["accounts"], both);
  // The client logs in over TCP, so as up@127.0.0.1.
  EXPECT_EQ(seenBy("up", "up-pw"), "information_schema\nshop2\n");

  // Fewer hosts withdraw the one left out: up@127.0.0.1 holds nothing and goes.
  EXPECT_EQ(save("Shop2", {{"user", "up"}, {"password", ""}, {"hosts", {"localhost"}}}),
            "账号 up 已保存，授权主机 1 个，移除 1 个");
  EXPECT_EQ(accounts("Shop2"), json::Value::parse(R"([{"user":"up","hosts":["localhost"]}])"));
  EXPECT_EQ(query("SELECT Host FROM mysql.user WHERE User = 'up'")["rows"],
            json::Value::parse(R"([["localhost"]])"));

  // Back on 127.0.0.1, then removed through the mixed-case path.
  EXPECT_EQ(save("SHOP2", {{"user", "up"}, {"password", "up-pw2"}, {"hosts", {"127.0.0.1"}}}),
            "账号 up 已保存，授权主机 1 个，移除 1 个");
  EXPECT_EQ(seenBy("up", "up-pw2"), "information_schema\nshop2\n");
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/Shop2/accounts/up", 200)["message"],
            "账号 up 的本库授权已移除（账号已无其它权限，一并删除）");
  EXPECT_EQ(accounts("Shop2"), json::Value::array());
  EXPECT_FALSE(panel->asAccount("up", "up-pw2", "SELECT 1").success());
  sql("DROP DATABASE Shop2");
}

TEST_F(MySQLAccounts, RefusesBadInputBeforeAnyStatement) {
  std::vector<std::string> seventeen, sixteen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("10.0.0." + std::to_string(i));
  sixteen.assign(seventeen.begin(), seventeen.end() - 1);
  std::string chinese;
  for (int i = 0; i < 22; ++i) chinese += "密";
  struct Case {
    std::string db;
    json::Value body;
    std::string error;
  };
  const Case cases[] = {
      {"MySQL",
       {{"user", "u1"}, {"password", "p"}, {"hosts", {"localhost"}}},
       "系统数据库不支持账号管理"},
      {"SYS",
       {{"user", "u1"}, {"password", "p"}, {"hosts", {"localhost"}}},
       "系统数据库不支持账号管理"},
      {"a%3Bb", {{"user", "u1"}, {"password", "p"}, {"hosts", {"localhost"}}}, "非法数据库名"},
      {"a_b",
       {{"user", "u 1"}, {"password", "p"}, {"hosts", {"localhost"}}},
       "账号名只能包含字母、数字、下划线、点和中划线，长度 1-32"},
      {"a_b",
       {{"user", std::string(33, 'u')}, {"password", "p"}, {"hosts", {"localhost"}}},
       "账号名只能包含字母、数字、下划线、点和中划线，长度 1-32"},
      {"a_b",
       {{"user", "u'1"}, {"password", "p"}, {"hosts", {"localhost"}}},
       "账号名只能包含字母、数字、下划线、点和中划线，长度 1-32"},
      {"a_b",
       {{"user", "u1"}, {"password", chinese}, {"hosts", {"localhost"}}},
       "密码长度需在 64 字符以内且不能包含换行"},
      {"a_b",
       {{"user", "u1"}, {"password", "a\nb"}, {"hosts", {"localhost"}}},
       "密码长度需在 64 字符以内且不能包含换行"},
      {"a_b",
       {{"user", "u1"}, {"password", "p"}, {"hosts", {" ", ""}}},
       "请至少填写一个授权主机 / IP"},
      {"a_b", {{"user", "u1"}, {"password", "p"}, {"hosts", seventeen}}, "授权主机最多 16 条"},
      {"a_b",
       {{"user", "u1"}, {"password", "p"}, {"hosts", {"localhost", "h'ost"}}},
       "授权主机不合法: h'ost"},
      // Named as sent, not as the server would keep it.
      {"a_b",
       {{"user", "u1"}, {"password", "p"}, {"hosts", {" Local Host "}}},
       "授权主机不合法: Local Host"},
      {"a_b", {{"user", 5}}, "请求格式错误"},
  };
  for (const auto& cs : cases)
    EXPECT_EQ(save(cs.db, cs.body, 400), cs.error) << json::write(cs.body);
  EXPECT_EQ(accounts("a_b"), json::Value::array()) << "nothing was created";

  // The limits themselves pass: 16 hosts, a 64-byte password.
  EXPECT_EQ(save("a_b", {{"user", "u1"}, {"password", std::string(64, 'p')}, {"hosts", sixteen}}),
            "账号 u1 已保存，授权主机 16 个");
  EXPECT_EQ(accounts("a_b")[0]["hosts"].size(), 16u);
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/a_b/accounts/u1", 200)["message"],
            "账号 u1 的本库授权已移除（账号已无其它权限，一并删除）");

  struct Route {
    std::string method, target, error;
  };
  const Route routes[] = {
      {"GET", "/api/mysql/databases/mysql/accounts", "系统数据库不支持账号管理"},
      {"GET", "/api/mysql/databases/no_such_db/accounts", "无法连接 MySQL: Error 1049 (42000): "},
      {"DELETE", "/api/mysql/databases/Sys/accounts/u1", "系统数据库不支持账号管理"},
      {"DELETE", "/api/mysql/databases/a_b/accounts/%20u1", "非法数据库名或账号名"},
      {"DELETE", "/api/mysql/databases/a_b/accounts/nobody", "该账号没有本库的授权记录"},
  };
  for (const auto& r : routes) {
    const std::string err = errorOf(r.method, r.target, 400);
    EXPECT_TRUE(err.starts_with(r.error)) << r.target << ": " << err;
  }
}

// The editor never takes over an account it did not make for a database:
// root, the server's own accounts and administrators are refused before any
// statement, and their passwords and rights stay as they were.
TEST_F(MySQLAccounts, ServerAccountsAndAdministratorsAreRefused) {
  sql("CREATE USER IF NOT EXISTS 'admin1'@'127.0.0.1' IDENTIFIED BY 'adm-pw'");
  sql("GRANT ALL PRIVILEGES ON *.* TO 'admin1'@'127.0.0.1'");
  sql("CREATE USER IF NOT EXISTS 'proxied'@'127.0.0.1' IDENTIFIED BY 'px-pw'");
  sql("GRANT PROXY ON 'admin1'@'127.0.0.1' TO 'proxied'@'127.0.0.1'");
  // Rights on another database only: changed as any account of the panel.
  sql("CREATE USER IF NOT EXISTS 'dbonly'@'127.0.0.1' IDENTIFIED BY 'db-pw'");
  sql("GRANT SELECT ON other_db.* TO 'dbonly'@'127.0.0.1'");

  struct Case {
    std::string user, host, error;
  };
  const Case cases[] = {
      {"root", "localhost", "不能在此修改 MySQL 的系统账号 root"},
      {"root", "127.0.0.1", "不能在此修改 MySQL 的系统账号 root"},
      {"mariadb.sys", "localhost", "不能在此修改 MySQL 的系统账号 mariadb.sys"},
      {"admin1", "127.0.0.1",
       "账号 admin1@127.0.0.1 拥有数据库级以上的权限（不是本库的独立账号），不能在此修改"},
      {"proxied", "127.0.0.1",
       "账号 proxied@127.0.0.1 拥有数据库级以上的权限（不是本库的独立账号），不能在此修改"},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(
        save("a_b", {{"user", cs.user}, {"password", "Other-pw1"}, {"hosts", {cs.host}}}, 400),
        cs.error)
        << cs.user;
  }
  // Nothing changed: the panel still logs in as root, the passwords hold and
  // no grant on a_b was added.
  EXPECT_EQ(query("SELECT 40 + 2")["rows"], json::Value::parse("[[42]]"));
  EXPECT_TRUE(panel->asAccount("root", kRootPassword, "SELECT 1").success());
  EXPECT_FALSE(panel->asAccount("root", "Other-pw1", "SELECT 1").success());
  EXPECT_TRUE(panel->asAccount("admin1", "adm-pw", "SELECT 1").success());
  EXPECT_TRUE(panel->asAccount("proxied", "px-pw", "SELECT 1").success());
  // No grant on a_b was added; the administrator reaches it by its own.
  EXPECT_EQ(accounts("a_b"), json::Value::parse(R"([{"user":"admin1","hosts":["127.0.0.1"],
                                                      "access":["*.* @ 127.0.0.1"]}])"));

  EXPECT_EQ(save("a_b", {{"user", "dbonly"}, {"password", "db-pw2"}, {"hosts", {"127.0.0.1"}}}),
            "账号 dbonly 已保存，授权主机 1 个");
  EXPECT_EQ(seenBy("dbonly", "db-pw2"), "a_b\ninformation_schema\nother_db\n");

  // A grant on the database by hand does not make an administrator the
  // database's own: its removal is refused and the grant stays.
  sql("GRANT ALL PRIVILEGES ON a_b.* TO 'admin1'@'127.0.0.1'");
  EXPECT_EQ(errorOf("DELETE", "/api/mysql/databases/a_b/accounts/admin1", 400),
            "账号 admin1@127.0.0.1 拥有数据库级以上的权限（不是本库的独立账号），不能在此修改");
  EXPECT_EQ(query("SELECT COUNT(*) FROM mysql.db WHERE User = 'admin1'")["rows"],
            json::Value::parse("[[1]]"));

  (void)call("DELETE", "/api/mysql/databases/a_b/accounts/dbonly", 200);
  for (const auto& user : {"admin1", "proxied", "dbonly"})
    sql(std::string("DROP USER IF EXISTS '") + user + "'@'127.0.0.1'");
}

// Grants written as usual (GRANT ... ON wp_site.*) stand in the grant table
// unescaped: they are listed, kept once beside the panel's own, and the
// removal withdraws both, so that the account can no longer reach the
// database.
TEST_F(MySQLAccounts, HandMadeGrantsAreListedAndWithdrawn) {
  sql("CREATE DATABASE IF NOT EXISTS wp_site");
  sql("CREATE USER IF NOT EXISTS 'wpuser'@'127.0.0.1' IDENTIFIED BY 'wp-pw'");
  sql("GRANT ALL PRIVILEGES ON wp_site.* TO 'wpuser'@'127.0.0.1'");
  const auto listed = json::Value::parse(R"([{"user":"wpuser","hosts":["127.0.0.1"]}])");
  EXPECT_EQ(accounts("wp_site"), listed);
  EXPECT_EQ(call("GET", "/api/mysql/databases/wp_site/objects", 200)["accounts"], listed);
  auto made = panel->asAccount("wpuser", "wp-pw", "CREATE TABLE wp_site.t1 (a INT)");
  EXPECT_TRUE(made.success()) << made.output;

  // Saved by the panel too: both forms on one host, listed once.
  EXPECT_EQ(save("wp_site", {{"user", "wpuser"}, {"password", ""}, {"hosts", {"127.0.0.1"}}}),
            "账号 wpuser 已保存，授权主机 1 个");
  EXPECT_EQ(query("SELECT Db FROM mysql.db WHERE User = 'wpuser' ORDER BY Db")["rows"],
            json::Value::parse(R"([["wp\\_site"],["wp_site"]])"));
  EXPECT_EQ(accounts("wp_site"), listed);

  EXPECT_EQ(call("DELETE", "/api/mysql/databases/wp_site/accounts/wpuser", 200)["message"],
            "账号 wpuser 的本库授权已移除（账号已无其它权限，一并删除）");
  EXPECT_EQ(accounts("wp_site"), json::Value::array());
  auto refused = panel->asAccount("wpuser", "wp-pw", "CREATE TABLE wp_site.t2 (a INT)");
  EXPECT_FALSE(refused.success()) << refused.output;
  EXPECT_EQ(query("SELECT COUNT(*) FROM mysql.db WHERE User = 'wpuser'")["rows"],
            json::Value::parse("[[0]]"));

  // Kept by an account with rights elsewhere, the hand-made grant alone goes.
  sql("CREATE USER 'wpuser'@'127.0.0.1' IDENTIFIED BY 'wp-pw'");
  sql("GRANT ALL PRIVILEGES ON wp_site.* TO 'wpuser'@'127.0.0.1'");
  sql("GRANT SELECT ON other_db.* TO 'wpuser'@'127.0.0.1'");
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/wp_site/accounts/wpuser", 200)["message"],
            "账号 wpuser 的本库授权已移除");
  refused = panel->asAccount("wpuser", "wp-pw", "SELECT * FROM wp_site.t1");
  EXPECT_FALSE(refused.success()) << refused.output;
  EXPECT_EQ(seenBy("wpuser", "wp-pw"), "information_schema\nother_db\n");
  sql("DROP USER 'wpuser'@'127.0.0.1'");
  sql("DROP DATABASE wp_site");
}

// Every grant form that reaches a database, made with the server's own
// client: each account is listed (marked when its access is not the
// panel's form), and a removal either leaves it unable to read any table
// of the database or is refused naming the grant that still reaches it.
TEST_F(MySQLAccounts, EveryGrantThatReachesTheDatabase) {
  auto asRoot = [&](const std::string& text) {
    auto out = panel->asAccount("root", kRootPassword, text);
    ASSERT_TRUE(out.success()) << text << ": " << out.output;
  };
  asRoot(
      "CREATE DATABASE reach_db; CREATE TABLE reach_db.posts (id INT, body TEXT);"
      " INSERT INTO reach_db.posts VALUES (1, 'x'); CREATE DATABASE reach_elsewhere;"
      " CREATE ROLE app_rw; GRANT ALL ON reach_db.* TO app_rw");
  struct Account {
    std::string name;
    std::vector<std::string> grants;  // GRANT <each> TO the account
    std::string access;               // the listing's note; empty: the panel's own form
    std::string removal;              // the answer to DELETE (an error when it starts "!")
  };
  const std::string kept = " 的本库授权已移除";
  const Account accounts_[] = {
      {"tbl", {"SELECT ON reach_db.posts"}, "`reach_db`.`posts` @ %", "tbl" + kept},
      {"col", {"SELECT (id) ON reach_db.posts"}, "`reach_db`.`posts` @ %", "col" + kept},
      {"both",
       {"ALL ON reach_db.*", "SELECT ON reach_db.posts"},
       "`reach_db`.`posts` @ %",
       "both" + kept},
      {"wild",
       {"SELECT ON `reach%`.*"},
       "`reach%`.* @ %",
       "!账号 wild 通过 `reach%`.* @ % 访问本库，该授权不只涉及本库，未作任何修改"},
      {"viarole",
       {"app_rw"},
       "角色 app_rw @ %",
       "!账号 viarole 通过 角色 app_rw @ % 访问本库，该授权不只涉及本库，未作任何修改"},
      {"o'brien", {"ALL ON reach_db.*"}, "", "o'brien" + kept},
      {"a`b", {"ALL ON reach_db.*"}, "", "a`b" + kept},
      {"用户", {"ALL ON reach_db.*"}, "", "用户" + kept},
      {"ROOT", {"ALL ON reach_db.*"}, "", "ROOT" + kept},
      {"Root", {"ALL ON reach_db.*"}, "", "Root" + kept},
      {" spaced", {"ALL ON reach_db.*"}, "", " spaced" + kept},
  };
  const auto spec = [](const std::string& name) {
    std::string quoted;
    for (char ch : name) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    return "'" + quoted + "'@'%'";
  };
  for (const auto& a : accounts_) {
    // A grant elsewhere keeps each account alive, so that its queries show
    // what it may still read.
    std::string made = "CREATE USER " + spec(a.name) + " IDENTIFIED BY 'pw'";
    for (const auto& g : a.grants) made += "; GRANT " + g + " TO " + spec(a.name);
    asRoot(made + "; GRANT SELECT ON reach_elsewhere.* TO " + spec(a.name) + "; SET DEFAULT ROLE " +
           (a.name == "viarole" ? "app_rw" : "NONE") + " FOR " + spec(a.name));
  }
  std::map<std::string, json::Value> listed;
  for (const auto& rec : accounts("reach_db")) listed[rec["user"]] = rec;
  for (const auto& a : accounts_) {
    ASSERT_TRUE(listed.contains(a.name)) << a.name << ": " << json::write(accounts("reach_db"));
    EXPECT_EQ(listed[a.name]["hosts"], json::Value::parse(R"(["%"])")) << a.name;
    EXPECT_EQ(listed[a.name].value("access", json::Value::array()),
              a.access.empty() ? json::Value::array() : json::Value({a.access}))
        << a.name;
  }
  EXPECT_EQ(listed["app_rw"], json::Value::parse(
                                  R"({"user":"app_rw","hosts":[],"role":true,
                                      "access":["`reach_db`.*"]})"))
      << "a role is listed as a role";

  for (const auto& a : accounts_) {
    std::string path = "/api/mysql/databases/reach_db/accounts/";
    for (unsigned char ch : a.name) path += fmt::format("%{:02X}", ch);
    const bool refused = a.removal.starts_with("!");
    auto j = call("DELETE", path, refused ? 400 : 200);
    EXPECT_EQ(j.value(refused ? "error" : "message", ""),
              refused ? a.removal.substr(1) : "账号 " + a.removal)
        << a.name;
    auto read = panel->asAccount(a.name, "pw", "SELECT COUNT(*) FROM reach_db.posts");
    EXPECT_EQ(read.success(), refused) << a.name << ": " << read.output;
    EXPECT_TRUE(panel->asAccount(a.name, "pw", "SELECT 1").success()) << a.name;
  }

  // The role's grant is withdrawn, the role itself stays.
  EXPECT_EQ(call("DELETE", "/api/mysql/databases/reach_db/accounts/app_rw", 200)["message"],
            "账号 app_rw 的本库授权已移除");
  EXPECT_FALSE(panel->asAccount("viarole", "pw", "SELECT COUNT(*) FROM reach_db.posts").success());
  EXPECT_EQ(
      query("SELECT COUNT(*) FROM mysql.user WHERE User = 'app_rw' AND is_role = 'Y'")["rows"],
      json::Value::parse("[[1]]"));
  // A role with a global privilege is refused before any of its grants goes.
  asRoot(
      "CREATE ROLE all_reader; GRANT SELECT ON *.* TO all_reader;"
      " GRANT INSERT ON reach_db.* TO all_reader");
  const std::string refusal =
      errorOf("DELETE", "/api/mysql/databases/reach_db/accounts/all_reader", 400);
  EXPECT_TRUE(refusal.starts_with("账号 all_reader 通过 ")) << refusal;
  EXPECT_TRUE(refusal.ends_with("该授权不只涉及本库，未作任何修改")) << refusal;
  EXPECT_EQ(query("SELECT COUNT(*) FROM mysql.db WHERE User = 'all_reader'")["rows"],
            json::Value::parse("[[1]]"));
  asRoot("DROP ROLE all_reader");
  // Saving a role as an account is refused; nothing of that name is made.
  EXPECT_EQ(save("reach_db", {{"user", "app_rw"}, {"password", "pw"}, {"hosts", {"%"}}}, 400),
            "app_rw 是角色，不能在此作为账号保存");

  for (const auto& a : accounts_) asRoot("DROP USER " + spec(a.name));
  asRoot("DROP ROLE app_rw; DROP DATABASE reach_db; DROP DATABASE reach_elsewhere");
}

// Rights on the server's own tables make an administrator in effect: such an
// account is refused as root is, and its password stays.
TEST_F(MySQLAccounts, GrantsOnTheSystemTablesAreRefused) {
  const std::string error = "拥有数据库级以上的权限（不是本库的独立账号），不能在此修改";
  const std::pair<std::string, std::string> admins[] = {
      {"sys_all", "ALL ON mysql.*"},
      {"sys_user", "UPDATE ON mysql.user"},
      {"sys_wild", "SELECT ON `%`.*"},
  };
  for (const auto& [name, grant] : admins) {
    sql("CREATE USER '" + name + "'@'127.0.0.1' IDENTIFIED BY 'old-pw'");
    sql("GRANT " + grant + " TO '" + name + "'@'127.0.0.1'");
    sql("GRANT ALL ON a_b.* TO '" + name + "'@'127.0.0.1'");
    EXPECT_EQ(save("a_b", {{"user", name}, {"password", "new-pw"}, {"hosts", {"127.0.0.1"}}}, 400),
              "账号 " + name + "@127.0.0.1 " + error)
        << grant;
    EXPECT_TRUE(panel->asAccount(name, "old-pw", "SELECT 1").success()) << grant;
    EXPECT_FALSE(panel->asAccount(name, "new-pw", "SELECT 1").success()) << grant;
    sql("DROP USER '" + name + "'@'127.0.0.1'");
  }
}

}  // namespace
}  // namespace vq::test
