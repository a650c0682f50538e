// redis.conf and my.ini as the real servers read them.

#include "gen/gen.h"
#include "real_test_util.h"

namespace vq::gen {
namespace {

using testing::Component;
using testing::readAll;
using testing::run;
using testing::TempDir;

// Generates the database configuration files and lets the servers' own programs say what they
// read. The server tests go from the config through the generate call to a started Component, wait
// for its port and then ask a client. The option file tests need no server: my_print_defaults
// shows the options as parsed. Ports and other settings go into the config before the generate
// call, which writes them down.
struct RedisCase {
  std::string name;
  std::string password;
};

TEST(RealRedis, StartsAndAnswersPing) {
  VQ_REQUIRE_PROGRAM(server, "redis-server");
  VQ_REQUIRE_PROGRAM(cli, "redis-cli");
  // The last password holds a line break and a requirepass line. Written raw it would set the
  // password to x, and the client, which logs in with the whole string, would be turned away.
  const RedisCase cases[] = {
      {"no password", ""},
      {"a blank inside", "pa ss"},
      {"a single blank", " "},
      {"quotes, backslash and a line break", "a\"b'c\\d\nrequirepass x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = config::defaultConfig();
    cfg.redis.port = testing::freeLoopbackPort();
    cfg.redis.password = c.password;
    cfg.redis.maxMemory = "64mb";
    cfg.redis.extra = "hz 10\r\n";
    fs::create_directories(cfg.redisDataDir(dir.path()));
    ASSERT_TRUE(generateRedisConf(dir.path(), cfg));
    Component redis(server, {cfg.redisConf(dir.path()).string()}, dir.path() / "redis.log");
    ASSERT_TRUE(redis.waitPort(static_cast<int>(cfg.redis.port), std::chrono::seconds(10)))
        << c.name << "\n"
        << redis.log() << readAll(cfg.redisConf(dir.path()));
    const std::string port = std::to_string(cfg.redis.port);
    std::vector<std::pair<std::string, std::string>> env;
    // REDISCLI_AUTH spares the -a option, for which redis-cli prints a warning; the replies below
    // are compared as a whole.
    if (!c.password.empty()) env.push_back({"REDISCLI_AUTH", c.password});
    auto ping = run(cli, {"-h", "127.0.0.1", "-p", port, "PING"}, env);
    EXPECT_EQ(ping.output, "PONG\n") << c.name;
    auto mem = run(cli, {"-h", "127.0.0.1", "-p", port, "CONFIG", "GET", "maxmemory-policy"}, env);
    EXPECT_EQ(mem.output, "maxmemory-policy\nallkeys-lru\n") << c.name;
    if (!c.password.empty()) {
      // Without the login the server must refuse, which proves that requirepass took effect.
      auto denied = run(cli, {"-h", "127.0.0.1", "-p", port, "PING"});
      EXPECT_NE(denied.output.find("NOAUTH"), std::string::npos) << c.name << denied.output;
    }
    redis.stop();
  }
}

TEST(RealMariaDB, InstallsStartsAndStops) {
  VQ_REQUIRE_PROGRAM(mariadbd, "mariadbd");
  VQ_REQUIRE_PROGRAM(installDb, "mariadb-install-db");
  VQ_REQUIRE_PROGRAM(admin, "mariadb-admin");
  TempDir dir;
  auto cfg = config::defaultConfig();
  cfg.mysql.port = testing::freeLoopbackPort();
  cfg.mysql.bufferPool = "32M";
  cfg.mysql.maxConnections = 20;
  cfg.mysql.extra = "skip-name-resolve\r\n";
  ASSERT_TRUE(cfg.ensureDirs(dir.path()));
  // The component folder of a packaged server: its programs and shared files.
  fs::create_directory_symlink("/usr", cfg.serviceDir(dir.path()) / "mysql");
  testing::ScopedProfile profile("linux");
  ASSERT_TRUE(generateMySqlIni(dir.path(), cfg));
  // MariaDB's programs accept --defaults-file only as the first argument, so ini leads the
  // argument lists below.
  const std::string ini = "--defaults-file=" + cfg.mySqlIni(dir.path()).string();

  // The file names no account: the launch does, here as the panel does
  // when it has none of the server's own.
  auto install = run(installDb, {ini, "--auth-root-authentication-method=normal", "--skip-test-db",
                                 "--user=root"});
  ASSERT_TRUE(install.success()) << install.output;
  ASSERT_TRUE(cfg.mySqlInitialized(dir.path()));

  Component db(mariadbd, {ini, "--user=root"}, dir.path() / "mysqld.log");
  ASSERT_TRUE(db.waitPort(static_cast<int>(cfg.mysql.port), std::chrono::seconds(20)))
      << db.log() << readAll(dir.path() / "panel/logs/mysql-error.log");
  const std::string port = std::to_string(cfg.mysql.port);
  // root logs in without a password, as the install step used the normal method. The strings
  // searched for contain the table's padding, so they depend on the column width of the printed
  // list.
  auto vars = run(admin, {ini, "-h", "127.0.0.1", "-P", port, "-uroot", "variables"});
  EXPECT_NE(vars.output.find("| innodb_buffer_pool_size "), std::string::npos);
  EXPECT_NE(vars.output.find("| max_connections                                          | 20"),
            std::string::npos)
      << vars.output.substr(0, 200);
  EXPECT_NE(
      vars.output.find("| character_set_server                                     | utf8mb4"),
      std::string::npos);
  auto down = run(admin, {ini, "-h", "127.0.0.1", "-P", port, "-uroot", "shutdown"});
  EXPECT_TRUE(down.success()) << down.output;
  EXPECT_TRUE(db.waitExit(std::chrono::seconds(20)));
}

// The server's own reader of option files sees a hostile value as one value.
TEST(RealMariaDB, HostileValueStaysOneOption) {
  VQ_REQUIRE_PROGRAM(printDefaults, "my_print_defaults");
  TempDir dir;
  auto cfg = config::defaultConfig();
  cfg.mysql.bufferPool = "128M\nskip-grant-tables # \"x\"";
  ASSERT_TRUE(generateMySqlIni(dir.path(), cfg));
  auto out = run(printDefaults, {"--defaults-file=" + cfg.mySqlIni(dir.path()).string(), "mysqld"});
  ASSERT_TRUE(out.success()) << out.output;
  // my_print_defaults prints each option led by two dashes. The line break in the value is printed
  // as it is, so skip-grant-tables begins a line without dashes; with them it would have been read
  // as an option of its own.
  EXPECT_NE(out.output.find("--innodb_buffer_pool_size=128M\nskip-grant-tables # \"x\"\n"),
            std::string::npos)
      << out.output;
  EXPECT_EQ(out.output.find("\n--skip-grant-tables"), std::string::npos) << out.output;
}

// The client's own reader of option files gives back every password as it
// was configured, and nothing else.
TEST(RealMariaDB, BackupOptionsReadBackAsConfigured) {
  VQ_REQUIRE_PROGRAM(printDefaults, "my_print_defaults");
  // Chosen against the reading rules of option files: quotes, comment marks, blanks cut at the
  // ends, line breaks and backslash pairs. In the last one, \s and \n are plain characters, which
  // the reader would turn into a blank and a line break if the backslashes were not escaped.
  const std::string passwords[] = {
      "",
      "plain",
      "it's a \\'root\\' \"pass\"",
      "# not a comment ; nor this",
      "  blanks at both ends  ",
      "a\nuser=evil\r\nhost=elsewhere",
      "tab\tinside",
      "口令\\",
      "\\s \\n \\",
  };
  for (const auto& password : passwords) {
    TempDir dir;
    auto cfg = config::defaultConfig();
    cfg.mysql.port = 3311;
    cfg.mysql.rootPassword = password;
    ASSERT_TRUE(cfg.ensureDirs(dir.path()));
    ASSERT_TRUE(generateMySqlBackupOptions(dir.path(), cfg));
    const fs::path file = cfg.mySqlBackupOptions(dir.path());
    // The file holds the root password, so only its owner may read or write it.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0600));
    auto out = run(printDefaults, {"--defaults-file=" + file.string(), "client"});
    ASSERT_TRUE(out.success()) << out.output;
    // The whole output is compared, not searched, so a user or host option split off from a
    // password would fail here. An empty password still has its option printed.
    EXPECT_EQ(out.output, "--user=root\n--password=" + password +
                              "\n--host=127.0.0.1\n--protocol=TCP\n--port=3311\n")
        << password;
  }
}

}  // namespace
}  // namespace vq::gen
