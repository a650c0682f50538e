/*
 * Checks how a component key, the panel root, the configuration and facts about the machine become
 * exact command lines, and how pid records, environments and process texts are read. The target
 * system is passed as an argument, so the Windows and POSIX forms are both tested on one machine.
 * Tests adjust the fixture's configuration and facts, call buildStartSpec, and compare the
 * StartSpec field by field. That spec then feeds tomcatStopCommand, phpQueryCommand and
 * handOverToAccount, so a change to its argument order reaches them too. Arguments, variables and
 * folders are compared as ordered lists: reordering them fails a test even when the content is the
 * same.
 */
#include "services/launch.h"
#include "services/pid_record.h"

#include <gtest/gtest.h>

namespace vq::services {
namespace {

using Args = std::vector<std::string>;

// The inputs shared by the launch tests. GoogleTest builds a new fixture object for each test, so
// a test may change cfg and facts freely without affecting the next one.
struct LaunchTable : ::testing::Test {
  fs::path root = "/r";
  config::Config cfg;
  // What buildStartSpec is told about the machine instead of looking it up itself: program
  // locations, whether the juli jar exists, the accounts to run as. Tests switch these to reach
  // each variant.
  LaunchFacts facts;
  fs::path win = "/r/service/windows";
  fs::path ini = "/r/panel/config";

  void SetUp() override {
    cfg.php.port = 9001;
    cfg.mysql.port = 3306;
    facts.nginxExe = win / "nginx" / "nginx.exe";
    facts.javaExe = win / "jdk8" / "bin" / "java.exe";
    facts.jdkHome = win / "jdk8";
    // Adds tomcat-juli.jar to Tomcat's class path.
    facts.juliJarExists = true;
    // Makes the POSIX form of MySQL carry --user=root as long as no account of its own is named.
    facts.superUser = true;
  }
};

// Pins the whole Windows launch of each component. A deliberate change to an argument, variable,
// folder or stop method has to be made in this table as well.
TEST_F(LaunchTable, WindowsRowsExactly) {
  const TargetOS w = TargetOS::kWindows;
  struct Row {
    std::string key;
    fs::path exe;
    Args args;
    fs::path dir;
    EnvList env;
    StopMethod stop;
  };
  // Tomcat has two folders: its program files under the service folder, and the base under the
  // root that holds its conf and temp. Mixing them up would show in the -D options and in
  // CATALINA_HOME and CATALINA_BASE.
  const std::string tomcat = (win / "tomcat").string();
  const std::string base = "/r/java";
  const std::vector<Row> rows = {
      {"nginx",
       win / "nginx" / "nginx.exe",
       {"-p", (win / "nginx").string(), "-c", (ini / "nginx" / "nginx.conf").string()},
       win / "nginx",
       {},
       StopMethod::kNginxQuit},
      {"php",
       win / "php" / "php-cgi.exe",
       {"-c", (ini / "php" / "php.ini").string(), "-b", "127.0.0.1:9001"},
       win / "php",
       {{"PHP_FCGI_CHILDREN", "2"},
        {"PHP_FCGI_MAX_REQUESTS", "2000"},
        {"PATH", (win / "php").string()},
        {"PHPRC", (ini / "php" / "php.ini").string()}},
       StopMethod::kNone},
      {"mysql",
       win / "mysql" / "bin" / "mysqld.exe",
       {"--defaults-file=" + (ini / "mysql" / "my.ini").string()},
       win / "mysql" / "bin",
       {{"PATH", (win / "mysql" / "bin").string()}},
       StopMethod::kMySQLAdmin},
      {"redis",
       win / "redis" / "redis-server.exe",
       {(ini / "redis" / "redis.conf").string()},
       win / "redis",
       {},
       StopMethod::kRedisShutdown},
      {"tomcat",
       win / "jdk8" / "bin" / "java.exe",
       {"-Dcatalina.home=" + tomcat, "-Dcatalina.base=" + base,
        "-Djava.io.tmpdir=" + base + "/temp",
        "-Djava.util.logging.config.file=" + base + "/conf/logging.properties",
        "-Djava.util.logging.manager=org.apache.juli.ClassLoaderLogManager", "-Xms256m",
        "-Xmx1024m", "-classpath", tomcat + "/bin/bootstrap.jar;" + tomcat + "/bin/tomcat-juli.jar",
        "org.apache.catalina.startup.Bootstrap", "start"},
       base,
       {{"JAVA_HOME", (win / "jdk8").string()},
        {"JRE_HOME", (win / "jdk8").string()},
        {"CATALINA_HOME", tomcat},
        {"CATALINA_BASE", base},
        {"CATALINA_TMPDIR", base + "/temp"},
        {"PATH", (win / "jdk8" / "bin").string()}},
       StopMethod::kTomcatStop},
  };
  // The trace puts the component's key into each failure message, since the checks below are the
  // same for all rows.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    StartSpec s = buildStartSpec(r.key, root, cfg, facts, w);
    EXPECT_EQ(s.exe, r.exe);
    EXPECT_EQ(s.args, r.args);
    EXPECT_EQ(s.dir, r.dir);
    EXPECT_EQ(s.env, r.env);
    EXPECT_EQ(s.stop, r.stop);
  }
  // The pid handling is not a column of the table, so it is checked here for Nginx alone.
  EXPECT_EQ(buildStartSpec("nginx", root, cfg, facts, w).pid, PidHandling::kPanelAndComponent);
}

// Covers the optional parts of Tomcat's arguments: empty memory settings leave no argument behind,
// the user's own text is split at runs of blanks, and a missing juli jar shortens the class path.
TEST_F(LaunchTable, TomcatArgumentVariants) {
  cfg.java.xms.clear();
  cfg.java.xmx.clear();
  cfg.java.args = "  -Dfoo=1    -XX:+UseG1GC  ";
  facts.juliJarExists = false;
  StartSpec s = buildStartSpec("tomcat", root, cfg, facts, TargetOS::kWindows);
  // Five fixed -D options, two from cfg.java.args, -classpath, its value, the class name and start
  // make 11. The assertion ends the test on a different count, because the indexes below would
  // then point at the wrong arguments or past the end.
  ASSERT_EQ(s.args.size(), 11u);
  EXPECT_EQ(s.args[5], "-Dfoo=1");
  EXPECT_EQ(s.args[6], "-XX:+UseG1GC");
  EXPECT_EQ(s.args[7], "-classpath");
  EXPECT_EQ(s.args[8], (win / "tomcat" / "bin" / "bootstrap.jar").string());
  EXPECT_EQ(s.args.back(), "start");

  // The stop command is derived from the start spec, not built anew: the same arguments and
  // variables with the last word swapped from start to stop. The stopping JVM thus gets the same
  // catalina.base as the running one.
  CommandLine stop = tomcatStopCommand(s);
  EXPECT_EQ(stop.args.back(), "stop");
  EXPECT_EQ(Args(stop.args.begin(), stop.args.end() - 1), Args(s.args.begin(), s.args.end() - 1));
  EXPECT_EQ(stop.env, s.env);

  facts.juliJarExists = true;
  // Java separates class path entries with a colon on POSIX and a semicolon on Windows. Both jars
  // form one argument, so the value stays at index 8, after the five fixed options, the two user
  // options and -classpath.
  StartSpec posix = buildStartSpec("tomcat", root, cfg, facts, TargetOS::kPosix);
  const std::string home = "/r/service/linux/tomcat";
  EXPECT_EQ(posix.args[8], home + "/bin/bootstrap.jar:" + home + "/bin/tomcat-juli.jar");
}

TEST_F(LaunchTable, PosixForms) {
  const TargetOS p = TargetOS::kPosix;
  const fs::path lin = "/r/service/linux";
  // Nginx's program comes from the facts, so it has to be pointed at the POSIX location by hand.
  // The other components' paths follow from the root and the target system.
  facts.nginxExe = lin / "nginx" / "sbin" / "nginx";
  StartSpec n = buildStartSpec("nginx", root, cfg, facts, p);
  EXPECT_EQ(n.exe, lin / "nginx" / "sbin" / "nginx");
  // Nginx normally detaches from the process that started it; daemon off keeps the started process
  // as the master.
  EXPECT_EQ(n.args, (Args{"-p", (lin / "nginx").string(), "-c",
                          (ini / "nginx" / "nginx.conf").string(), "-g", "daemon off;"}));
  // Nginx refuses a directive given twice, so -g and its value are left out when the configuration
  // file already sets daemon. Six arguments become four.
  facts.nginxConfSetsDaemon = true;
  EXPECT_EQ(buildStartSpec("nginx", root, cfg, facts, p).args.size(), 4u);

  StartSpec php = buildStartSpec("php", root, cfg, facts, p);
  EXPECT_EQ(php.exe, lin / "php" / "php-cgi");
  EXPECT_EQ(php.env.back(), (std::pair<std::string, std::string>{"PHP_INI_SCAN_DIR", ""}));
  EXPECT_EQ(php.stop, StopMethod::kTerminate);
  // PHP's queries run with the launch's php.ini and variables, without its address.
  CommandLine modules = phpQueryCommand(php, "-m");
  EXPECT_EQ(modules.program, php.exe);
  // A -b with an address would make php-cgi listen as a server instead of answering the query and
  // ending.
  EXPECT_EQ(modules.args, (Args{"-c", (ini / "php" / "php.ini").string(), "-m"}));
  EXPECT_EQ(modules.env, php.env);
  EXPECT_EQ(modules.dir, php.dir);
  StartSpec m = buildStartSpec("mysql", root, cfg, facts, p);
  EXPECT_EQ(m.exe, lin / "mysql" / "bin" / "mysqld");
  // mysqld refuses to run as root unless told to by name, hence the extra argument while superUser
  // is true.
  EXPECT_EQ(m.args,
            (Args{"--defaults-file=" + (ini / "mysql" / "my.ini").string(), "--user=root"}));
  // Without root rights there is no user to choose, and the defaults file remains as the single
  // argument.
  facts.superUser = false;
  EXPECT_EQ(buildStartSpec("mysql", root, cfg, facts, p).args.size(), 1u);
  EXPECT_EQ(buildStartSpec("redis", root, cfg, facts, p).exe, lin / "redis" / "redis-server");
}

// Site code (PHP, Tomcat's JVM) runs as the site account on POSIX, with
// Tomcat's writable folders handed over to it; every other component runs
// as the panel, and Windows runs them all as the panel.
TEST_F(LaunchTable, SiteCodeRunsAsTheSiteAccount) {
  facts.siteAccount = "www-data";
  // The order matters, as the lists are compared element by element. Of conf, just the
  // Catalina/localhost folder is handed over, so the rest of the configuration is not in the list.
  const std::vector<fs::path> tomcatWrites = {"/r/java/webapps", "/r/java/work", "/r/java/logs",
                                              "/r/java/temp", "/r/java/conf/Catalina/localhost"};
  struct Row {
    std::string key;
    TargetOS os;
    std::string runAs;
    std::vector<fs::path> writable;
  } rows[] = {
      {"php", TargetOS::kPosix, "www-data", {}},
      {"tomcat", TargetOS::kPosix, "www-data", tomcatWrites},
      {"nginx", TargetOS::kPosix, "", {}},
      {"mysql", TargetOS::kPosix, "", {}},
      {"redis", TargetOS::kPosix, "", {}},
      {"php", TargetOS::kWindows, "", {}},
      {"tomcat", TargetOS::kWindows, "", {}},
  };
  // The account is set in the facts for all seven rows, so the empty runAs values prove that the
  // key and the target system decide, not a missing account.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key + (r.os == TargetOS::kPosix ? " posix" : " windows"));
    const StartSpec s = buildStartSpec(r.key, root, cfg, facts, r.os);
    EXPECT_EQ(s.runAs, r.runAs);
    EXPECT_EQ(s.writable, r.writable);
  }
  // Without an account (not root, or none on the system) all run as the panel.
  facts.siteAccount.clear();
  // The same two components as in the first rows, now without an account: neither a user to switch
  // to nor folders to hand over may remain.
  EXPECT_EQ(buildStartSpec("php", root, cfg, facts, TargetOS::kPosix).runAs, "");
  EXPECT_TRUE(buildStartSpec("tomcat", root, cfg, facts, TargetOS::kPosix).writable.empty());
}

// MySQL and Redis run as accounts of their own on POSIX, their data folders
// theirs alone; MySQL's error log and Redis's configuration (its password)
// are the only files of the panel's they get at.
TEST_F(LaunchTable, DataComponentsRunAsAccountsOfTheirOwn) {
  facts.siteAccount = "www-data";
  facts.mysqlAccount = "mysql";
  facts.redisAccount = "redis";
  // superUser is still true from the fixture, so the missing --user=root below shows that a named
  // account takes precedence over it.
  const StartSpec m = buildStartSpec("mysql", root, cfg, facts, TargetOS::kPosix);
  EXPECT_EQ(m.runAs, "mysql");
  EXPECT_EQ(m.args, (Args{"--defaults-file=" + (ini / "mysql" / "my.ini").string()}))
      << "no --user=root once it starts as its account";
  EXPECT_EQ(m.writable, (std::vector<fs::path>{"/r/data/mysql", "/r/data/mysql-files"}));
  EXPECT_TRUE(m.writablePrivate);
  // Site code reaches the socket by its name.
  EXPECT_EQ(m.reachable, (std::vector<fs::path>{"/r/panel/run/mysql"}));
  EXPECT_EQ(m.up, UpSign::kAnswers) << "up once it answers a login";
  EXPECT_EQ(m.causeLog, "/r/panel/logs/mysql-error.log");
  // This is the same file as causeLog: the server writes it under its own account, and the file
  // lies outside the folders handed over.
  EXPECT_EQ(m.writableFiles, (std::vector<fs::path>{"/r/panel/logs/mysql-error.log"}));
  EXPECT_TRUE(m.sharedSecrets.empty());

  const StartSpec r = buildStartSpec("redis", root, cfg, facts, TargetOS::kPosix);
  EXPECT_EQ(r.runAs, "redis");
  EXPECT_EQ(r.writable, (std::vector<fs::path>{"/r/redis"}));
  EXPECT_TRUE(r.writablePrivate);
  EXPECT_EQ(r.sharedSecrets, (std::vector<fs::path>{ini / "redis" / "redis.conf"}));

  // The initialisation's bootstrap runs as the same account.
  const CommandLine init =
      mysqlInitCommand(root, cfg, "mysqld  Ver 10.11.19-MariaDB", facts, TargetOS::kPosix);
  EXPECT_EQ(init.args.back(), "--user=mysql");
  // With the root password's statements, each flavour's way of running them.
  const CommandLine maria = mysqlInitCommand(root, cfg, "mysqld  Ver 10.11.19-MariaDB", facts,
                                             TargetOS::kPosix, "/r/panel/run/mysql-root.sql");
  // Index 3 follows the defaults file and the two fixed options of the MariaDB form, so the
  // statements' file stands before the closing --user argument.
  EXPECT_EQ(maria.args[3], "--extra-file=/r/panel/run/mysql-root.sql");
  // The version text selects the flavour: one containing MariaDB leads to the install program with
  // --extra-file, this one to mysqld itself with --init-file.
  const CommandLine mysql = mysqlInitCommand(root, cfg, "mysqld  Ver 5.7.44 for Win64", facts,
                                             TargetOS::kWindows, "/r/panel/run/mysql-root.sql");
  EXPECT_EQ(mysql.args.back(), "--init-file=/r/panel/run/mysql-root.sql");

  // Windows runs them as the panel, with nothing handed over.
  for (const std::string key : {"mysql", "redis"}) {
    // The facts still name all three accounts here, so the target system alone must clear these
    // fields.
    const StartSpec w = buildStartSpec(key, root, cfg, facts, TargetOS::kWindows);
    EXPECT_EQ(w.runAs, "") << key;
    EXPECT_TRUE(w.writable.empty() && w.writableFiles.empty() && w.sharedSecrets.empty()) << key;
  }
  // The returned lines are messages about what could not be handed over; a spec without an account
  // gives none.
  EXPECT_TRUE(handOverToAccount(buildStartSpec("mysql", root, cfg, facts, TargetOS::kWindows), root)
                  .empty());
}

// The password stands in one literal on one line, whatever it holds.
TEST(MySqlRootSql, OneLiteralPerFlavour) {
  // The length is given because the password contains a zero byte: without it the view would end
  // after 8 of the 11 characters. Quote and backslash gain a backslash, while line feed, carriage
  // return, zero and 0x1a become \n, \r, \0 and \Z, which keeps the statement on one line.
  EXPECT_EQ(
      mysqlRootSql("5.7.44", std::string_view("a'b\\c\nd\r\0e\x1a", 11)),
      std::string("ALTER USER 'root'@'localhost' IDENTIFIED BY 'a\\'b\\\\c\\nd\\r\\0e\\Z';\n"));
  // MariaDB's bootstrap runs without the grant tables loaded, and ALTER USER needs them, hence the
  // first FLUSH. The DELETE changes the table directly, so a second FLUSH is needed before the
  // server's memory agrees with it.
  EXPECT_EQ(mysqlRootSql("10.11.19-MariaDB", "p"),
            "FLUSH PRIVILEGES;\n"
            "DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';\n"
            "FLUSH PRIVILEGES;\n"
            "ALTER USER 'root'@'localhost' IDENTIFIED BY 'p';\n");
}

// A data path set to the root, or above it, would hand the panel's own
// folder (its configuration, its keys) to the component: refused, nothing
// touched.
TEST_F(LaunchTable, NoFolderHoldingThePanelIsHandedOver) {
  // Built by hand rather than by buildStartSpec, so that the folders can be ones that a normal
  // root would not produce.
  StartSpec s;
  s.runAs = "redis";
  s.writablePrivate = true;
  // Four spellings of the same danger: the root, the root with a trailing slash, a path that leads
  // back to it through .., and its parent. A plain text comparison with the root would catch just
  // the first.
  s.writable = {"/r", "/r/", "/r/www/..", "/"};
  const auto lines = handOverToAccount(s, root);
  // One message per folder is expected, so a refusal does not stop the rest from being examined.
  // The assertion also guards the indexing in the loop.
  ASSERT_EQ(lines.size(), s.writable.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // The message quotes the folder as it was configured, not in its resolved form, so the user
    // can find the setting.
    EXPECT_EQ(lines[i],
              "无法将 " + s.writable[i].string() + " 交给账户 redis: 该目录包含面板自身的文件");
  }
}

// Backup scripts take the dump program beside the server's own.
TEST_F(LaunchTable, DumpProgramBesideTheServer) {
  EXPECT_EQ(componentPaths(root, cfg, TargetOS::kWindows).mysqldump,
            win / "mysql" / "bin" / "mysqldump.exe");
  EXPECT_EQ(componentPaths(root, cfg, TargetOS::kPosix).mysqldump,
            fs::path("/r/service/linux") / "mysql" / "bin" / "mysqldump");
}

TEST_F(LaunchTable, StopAndInitCommands) {
  cfg.mysql.rootPassword = "p@ss word";
  CommandLine admin =
      mysqlShutdownCommand(root, cfg, runSettings("mysql", cfg), TargetOS::kWindows);
  EXPECT_EQ(admin.program, win / "mysql" / "bin" / "mysqladmin.exe");
  // MySQL's programs accept --defaults-file just as the first argument, so nothing may be put
  // before it.
  EXPECT_EQ(admin.args, (Args{"--defaults-file=" + (ini / "mysql" / "my.ini").string(),
                              "-h127.0.0.1", "-P3306", "-uroot", "shutdown"}));
  // The password travels in a variable because a command line can be read by other users of the
  // machine. The loop below looks for its first part, so it would also notice a password split at
  // the blank.
  EXPECT_EQ(admin.env, (EnvList{{"MYSQL_PWD", "p@ss word"}}));
  for (const auto& a : admin.args) EXPECT_EQ(a.find("p@ss"), std::string::npos);
  // A server started before a change is stopped with what it was started with.
  CommandLine before =
      mysqlShutdownCommand(root, cfg, RunSettings{3307, "old"}, TargetOS::kWindows);
  EXPECT_EQ(before.args[2], "-P3307");
  EXPECT_EQ(before.env, (EnvList{{"MYSQL_PWD", "old"}}));

  const std::string defaults = "--defaults-file=" + (ini / "mysql" / "my.ini").string();
  CommandLine mysql =
      mysqlInitCommand(root, cfg, "mysqld  Ver 5.7.44 for Win64", facts, TargetOS::kWindows);
  EXPECT_EQ(mysql.program, win / "mysql" / "bin" / "mysqld.exe");
  // This option creates root without a password, which is why the statements that set one can be
  // passed along separately.
  EXPECT_EQ(mysql.args, (Args{defaults, "--initialize-insecure"}));
  EXPECT_EQ(mysql.env, (EnvList{{"PATH", (win / "mysql" / "bin").string()}}));

  CommandLine maria = mysqlInitCommand(root, cfg, "mysqld  Ver 10.11.19-MariaDB-0+deb12u1", facts,
                                       TargetOS::kPosix);
  // MariaDB is set up by its own install program, not by mysqld. The option for normal
  // authentication makes root log in by password instead of by system account.
  EXPECT_EQ(maria.program, fs::path("/r/service/linux/mysql/bin/mariadb-install-db"));
  EXPECT_EQ(maria.args, (Args{defaults, "--auth-root-authentication-method=normal",
                              "--skip-test-db", "--user=root"}));

  CommandLine quit = nginxSignalCommand(root, cfg, "/x/nginx", "quit");
  // Just the tail is compared; the arguments before it are left open here.
  EXPECT_EQ(Args(quit.args.end() - 2, quit.args.end()), (Args{"-s", "quit"}));
  CommandLine test = nginxTestCommand(root, cfg, "/x/nginx");
  EXPECT_EQ(test.args.front(), "-t");

  // Java spells the flag with one dash, the servers' own programs differ, so each key has its own
  // form.
  EXPECT_EQ(versionCommand("mysql", "/b/mysqld").args, Args{"--version"});
  EXPECT_EQ(versionCommand("tomcat", "/j/bin/java").args, Args{"-version"});
  // The working folder is the program's own folder, taken from its path.
  EXPECT_EQ(versionCommand("nginx", "/n/nginx").dir, fs::path("/n"));
  // An empty program means there is nothing to run: either the path is unknown or the key is.
  // Callers have to check for it before starting the command.
  EXPECT_TRUE(versionCommand("tomcat", "").program.empty());
  EXPECT_TRUE(versionCommand("other", "/x").program.empty());
}

// The settings kept for a running component are its port and, for MySQL and Redis, the password
// needed to stop it. An unknown key gives port 0 and no password instead of an error.
TEST_F(LaunchTable, RunSettingsPerComponent) {
  cfg.redis.password = "r";
  cfg.mysql.rootPassword = "m";
  struct Case {
    std::string key;
    RunSettings want;
  } cases[] = {
      {"nginx", {cfg.nginx.port, ""}},   {"php", {cfg.php.port, ""}},
      {"mysql", {cfg.mysql.port, "m"}},  {"redis", {cfg.redis.port, "r"}},
      {"tomcat", {cfg.tomcat.port, ""}}, {"other", {0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(runSettings(c.key, cfg), c.want) << c.key;
}

TEST(PidRecordTest, BothFormsReadAndWritten) {
  // A record is a pid on the first line, optionally followed by a JSON object. Damage to the
  // object costs just the parts that cannot be read: the pid survives in "1234\nnot json", while a
  // negative start or a port given as text leaves that field unset. Without a clean number on the
  // first line the pid is 0, as for "12 34". The largest 64-bit start value must come back
  // exactly, which a detour through a floating-point number would not manage.
  struct Case {
    std::string text;
    int pid;
    std::optional<std::uint64_t> start;
    std::optional<RunSettings> settings;
  } cases[] = {
      {"1234", 1234, {}, {}},
      {" 1234\n", 1234, {}, {}},  // the older form, and Nginx's own
      {"1234\n{\"start\":18446744073709551615,\"port\":6379,\"password\":\"a\\nb\"}\n", 1234,
       18446744073709551615u, RunSettings{6379, "a\nb"}},
      {"1234\n{\"start\":7}", 1234, 7u, {}},
      {"1234\nnot json", 1234, {}, {}},
      {"1234\n{\"start\":-1,\"port\":\"x\",\"password\":1}", 1234, {}, {}},
      {"letters", 0, {}, {}},
      {"", 0, {}, {}},
      {"12 34", 0, {}, {}},
  };
  for (const auto& c : cases) {
    PidRecord r = parsePidRecord(c.text);
    EXPECT_EQ(r.pid, c.pid) << c.text;
    EXPECT_EQ(r.start, c.start) << c.text;
    EXPECT_EQ(r.settings, c.settings) << c.text;
  }
  // With nothing but a pid the text is the bare number, the same form that the parser accepts from
  // older records.
  EXPECT_EQ(formatPidRecord({.pid = 42, .start = {}, .settings = {}}), "42");
  // Writing and reading back is checked instead of the exact text, so the order of the JSON keys
  // stays free. The quote in the password proves that it is escaped.
  const PidRecord full{.pid = 42, .start = 99u, .settings = RunSettings{1, "p\"w"}};
  const PidRecord back = parsePidRecord(formatPidRecord(full));
  EXPECT_EQ(back.pid, 42);
  EXPECT_EQ(back.start, full.start);
  EXPECT_EQ(back.settings, full.settings);
}

// An unknown key gives an empty title on both systems.
TEST(ComponentTitle, WindowsNamesTheBundleElsewhereTheComponent) {
  struct Row {
    std::string_view key, windows, posix;
  };
  const Row rows[] = {
      {"nginx", "Nginx 1.14", "Nginx"},
      {"php", "PHP 8.3.36 (FastCGI)", "PHP (FastCGI)"},
      {"mysql", "MySQL 5.7", "MySQL"},
      {"redis", "Redis 4.0", "Redis"},
      {"tomcat", "Tomcat 8.5 + JDK8", "Tomcat + JDK"},
      {"other", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(componentTitle(r.key, TargetOS::kWindows), r.windows) << r.key;
    EXPECT_EQ(componentTitle(r.key, TargetOS::kPosix), r.posix) << r.key;
  }
}

// What tells a root's component from the same program run for another
// root: every row but Redis's names a file of the root in its arguments,
// which its command line then holds.
TEST_F(LaunchTable, EachRowsIdentityStandsInItsOwnArguments) {
  const std::pair<std::string, Args> want[] = {
      {"nginx", {"-c", "/r/panel/config/nginx/nginx.conf"}},
      {"php", {"-c", "/r/panel/config/php/php.ini"}},
      {"mysql", {"--defaults-file=/r/panel/config/mysql/my.ini"}},
      {"redis", {}},
      {"tomcat", {"-Dcatalina.base=/r/java"}},
  };
  for (const auto& [key, identity] : want) {
    const StartSpec s = buildStartSpec(key, root, cfg, facts, TargetOS::kPosix);
    EXPECT_EQ(s.identity, identity) << key;
    // Joins program and arguments with single blanks, much as a process listing shows them, so the
    // identity is searched for in the text it would be compared with in practice.
    std::string command = s.exe.string();
    for (const auto& a : s.args) command += " " + a;
    EXPECT_TRUE(commandTextHas(command, s.identity)) << key << ": " << command;
  }
}

// The identity's words must stand next to each other and match whole words. A plain substring
// search would wrongly accept /a/nginx.conf.old and /x/a/nginx.conf, and so take another root's
// Nginx for this one. Text before or after the words does no harm, which lets the master's changed
// title match.
TEST(CommandTextHas, WholeWordsInOrder) {
  const Args conf = {"-c", "/a/nginx.conf"};
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"an argument list", "/usr/sbin/nginx -p /a -c /a/nginx.conf -g daemon off;", true},
      {"Nginx's master title", "nginx: master process /usr/sbin/nginx -c /a/nginx.conf", true},
      {"another root's file", "nginx: master process nginx -c /b/nginx.conf", false},
      {"a longer path", "nginx -c /a/nginx.conf.old", false},
      {"a path in another folder", "nginx -c /x/a/nginx.conf", false},
      {"the words apart", "nginx -c -p /a/nginx.conf", false},
      {"a worker", "nginx: worker process", false},
      {"nothing", "", false},
  };
  for (const auto& [name, text, has] : cases) EXPECT_EQ(commandTextHas(text, conf), has) << name;
  EXPECT_TRUE(commandTextHas("anything", {})) << "no identity: the program alone decides";
}

// Blanks before the directive and a tab after it are allowed, and its value does not matter, since
// on and off both count as setting it. A comment, a longer word such as daemonize, or a variable
// called $daemon does not count.
TEST(NginxConfSetsDaemon, OnlyADirectiveAtTheStartOfALine) {
  EXPECT_TRUE(nginxConfSetsDaemon("worker_processes 1;\ndaemon off;\n"));
  EXPECT_TRUE(nginxConfSetsDaemon("  \tdaemon\ton;"));
  EXPECT_FALSE(nginxConfSetsDaemon("# daemon off;\n"));
  EXPECT_FALSE(nginxConfSetsDaemon("daemonize no;\nset $daemon 1;\n"));
  EXPECT_FALSE(nginxConfSetsDaemon(""));
}

// The component's PATH value goes in front of the inherited one, so X and Y give X;Y, while
// another variable such as PHP_X replaces its inherited value.
TEST(MergeEnv, WindowsIsCaseInsensitiveAndPrependsPath) {
  const std::vector<std::string> base = {"Path=Y", "TEMP=C:\\t", "=C:=C:\\", "junk", "php_x=1"};
  auto got = mergeEnv({{"path", "X"}, {"PHP_X", "2"}}, base, TargetOS::kWindows);
  std::vector<std::string> paths;
  // Names are compared in upper case so that a leftover Path or php_x would be collected as well
  // and show up as a duplicate. The entries themselves are kept as they came, which also pins the
  // upper-case names in the result. Sorting follows because their order is not part of the check.
  for (const auto& e : got) {
    std::string name = e.substr(0, e.find('='));
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PATH" || name == "PHP_X") paths.push_back(e);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"PATH=X;Y", "PHP_X=2"}));
  EXPECT_NE(std::find(got.begin(), got.end(), "TEMP=C:\\t"), got.end());
  // An entry without an equals sign is dropped during a merge, yet with nothing to merge the
  // inherited list comes back unchanged, junk included.
  EXPECT_EQ(std::find(got.begin(), got.end(), "junk"), got.end());
  EXPECT_EQ(mergeEnv({}, base, TargetOS::kWindows), base);
}

TEST(MergeEnv, PosixNamesAreExact) {
  auto got = mergeEnv({{"PATH", "/svc/php"}}, {"PATH=/usr/bin", "Path=keep"}, TargetOS::kPosix);
  // PATH and Path are two variables on POSIX, so the second passes through untouched.
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/svc/php:/usr/bin", "Path=keep"}));
  // With no inherited PATH there must be no trailing colon: an empty entry in PATH means the
  // current folder.
  EXPECT_EQ(mergeEnv({{"PATH", "/a"}}, {"HOME=/root"}, TargetOS::kPosix),
            (std::vector<std::string>{"PATH=/a", "HOME=/root"}));
}

// Components inherit what a program of the system needs, never the panel's
// own settings: site code reads its process's environment.
TEST(ComponentEnvironment, KeepsOnlyWhatProgramsNeed) {
  // Mixes wanted names, secrets, names in another case and malformed entries. The list is filtered
  // by name for each system: Path=odd stays on Windows, where case does not count, but not on
  // POSIX, and LANG is kept just on POSIX. The drive entry beginning with an equals sign and junk
  // are dropped on both.
  const std::vector<std::string> panel = {"PATH=/usr/bin",
                                          "LANG=C.UTF-8",
                                          "LC_ALL=C.UTF-8",
                                          "TZ=Asia/Shanghai",
                                          "TMPDIR=/tmp/x",
                                          "VQ_ADMIN_PASSWORD=s3",
                                          "VQ_ROOT=/srv/vq",
                                          "HOME=/root",
                                          "SSH_AUTH_SOCK=/s",
                                          "AWS_SECRET_ACCESS_KEY=k",
                                          "Path=odd",
                                          "=C:=C:\\",
                                          "SystemRoot=C:\\Windows",
                                          "windir=C:\\Windows",
                                          "TEMP=C:\\t",
                                          "junk"};
  struct Row {
    TargetOS os;
    std::vector<std::string> kept;
  } rows[] = {
      {TargetOS::kPosix,
       {"PATH=/usr/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TZ=Asia/Shanghai", "TMPDIR=/tmp/x"}},
      {TargetOS::kWindows,
       {"PATH=/usr/bin", "Path=odd", "SystemRoot=C:\\Windows", "windir=C:\\Windows", "TEMP=C:\\t"}},
  };
  for (const auto& r : rows) {
    // The kept entries are expected in their original order and unchanged.
    EXPECT_EQ(componentEnvironment(panel, r.os), r.kept)
        << (r.os == TargetOS::kPosix ? "posix" : "windows");
  }
}

}  // namespace
}  // namespace vq::services
