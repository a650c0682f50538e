// my.ini and redis.conf as a start leaves them: the generator's lines with
// this root's values, and what an administrator added kept.

#include <gtest/gtest.h>

#include <string>

#include "gen/gen.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::gen {
namespace {

// Checks how generated MySQL and Redis settings are merged with a file that already exists. Table
// cases pass a fixed generated text and an existing text to a merge function, compare the whole
// result, then merge that result once more. The remaining tests go through files in a temporary
// root: refreshing a configuration and reading a password back out.
struct MergeCase {
  const char* name;
  std::string existing;
  std::string merged;
};

// Port 3307 differs from the 3306 and 1 in the existing texts, so an old value that outlived the
// merge would show in the comparison.
const std::string kIniGenerated =
    "# 本文件由 Varnoke 自动生成\n[mysqld]\ndatadir=\"/new/data/mysql\"\n"
    "socket=\"/new/panel/run/mysql/mysql.sock\"\nport=3307\nmax_connections=200\n"
    "\n[client]\nport=3307\n";

// Options match by meaning, not spelling: max-connections=999 and loose_max_connections=5 both
// stand for max_connections, so both vanish and the generated 200 stays. Added lines follow the
// generated ones of their group, before the blank line that ends it.
TEST(MySqlIniMerge, GeneratorLinesWinAndHandAddedLinesStay) {
  const MergeCase cases[] = {
      {"the previous release's file: its account, socket and port go",
       "# 本文件由 Varnoke 自动生成\n[mysqld]\ndatadir=\"/new/data/mysql\"\nuser=root\n"
       "socket=\"/new/panel/run/mysql.sock\"\nport=3306\nmax_connections=200\n\n[client]\n"
       "port=3306\nsocket=\"/new/panel/run/mysql.sock\"\n",
       "# 本文件由 Varnoke 自动生成\n[mysqld]\ndatadir=\"/new/data/mysql\"\n"
       "socket=\"/new/panel/run/mysql/mysql.sock\"\nport=3307\nmax_connections=200\n"
       "\n[client]\nport=3307\n"},
      {"another root's folders (a copy) give way to this root's",
       "[mysqld]\ndatadir=/old/data/mysql\npid-file=/old/panel/run/m.pid\nPort = 3306\n",
       kIniGenerated},
      {"hand-added options stay in their group, a group of its own too",
       "[mysqld]\nport=3306\nslow_query_log=1\n# kept note\n\n[client]\nport=1\n\n"
       "[mysqldump]\nquick\n",
       "# 本文件由 Varnoke 自动生成\n[mysqld]\ndatadir=\"/new/data/mysql\"\n"
       "socket=\"/new/panel/run/mysql/mysql.sock\"\nport=3307\nmax_connections=200\n"
       "slow_query_log=1\n# kept note\n\n[client]\nport=3307\n\n[mysqldump]\nquick\n"},
      {"an option the generator writes is the generator's in any spelling",
       "[mysqld]\nmax-connections=999\nloose_max_connections=5\n", kIniGenerated},
      {"what a merge wrote merges to itself", kIniGenerated, kIniGenerated},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeMySqlIni(kIniGenerated, c.existing), c.merged) << c.name;
    // The next merge starts from this output, so it must come back unchanged; otherwise added
    // lines could double or move with each run.
    EXPECT_EQ(mergeMySqlIni(kIniGenerated, c.merged), c.merged) << c.name << " (again)";
  }
}

const std::string kRedisGenerated =
    "# 本文件由 Varnoke 自动生成\nport 6380\ndir \"/new/redis\"\nsave 900 1\nrequirepass pw\n";

// Directive names match in any letter case, so requirepass old and REQUIREPASS other both give way
// to pw. Added directives go after the generated block in their old order, which leaves
// rename-command and maxclients adjacent once port 1 between them is gone.
TEST(RedisConfMerge, GeneratorDirectivesWinAndHandAddedOnesStay) {
  const MergeCase cases[] = {
      {"another root's port and folder give way", "port 6379\ndir \"/old/redis\"\nsave 60 1\n",
       kRedisGenerated},
      {"a password set by hand gives way to the configured one",
       "requirepass old\nREQUIREPASS other\n", kRedisGenerated},
      {"root places the generator does not write go", "pidfile /old/r.pid\nunixsocket /old/s\n",
       kRedisGenerated},
      {"hand-added directives stay, in order",
       "rename-command FLUSHALL \"\"\nport 1\nmaxclients 50\n",
       kRedisGenerated + "rename-command FLUSHALL \"\"\nmaxclients 50\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeRedisConf(kRedisGenerated, c.existing), c.merged) << c.name;
    EXPECT_EQ(mergeRedisConf(kRedisGenerated, c.merged), c.merged) << c.name << " (again)";
  }
}

// A failed read must not pass for a missing file, or generated text would replace an
// administrator's additions.
TEST(ConfRefresh, AFileThatCannotBeReadIsLeftAlone) {
  test::TempDir dir("vq-merge");
  Config cfg = config::defaultConfig();
  // A folder where the file should be cannot be read as one.
  fs::create_directories(cfg.mySqlIni(dir.path()));
  EXPECT_FALSE(refreshMySqlIni(dir.path(), cfg).has_value());
  EXPECT_TRUE(fs::is_directory(cfg.mySqlIni(dir.path())));
  // A missing one is written whole.
  EXPECT_TRUE(refreshRedisConf(dir.path(), cfg).has_value());
  // With nothing on disk to merge, the result is exactly the generated text.
  EXPECT_EQ(test::readAll(cfg.redisConf(dir.path())), redisConfText(dir.path(), cfg));
}

// The last requirepass counts: a, then an indented RequirePass b with a trailing blank, gives b. A
// quoted value gives no password, the same answer as a file without the directive.
TEST(RedisConfPassword, APlainHandSetPasswordIsFound) {
  test::TempDir dir("vq-merge");
  Config cfg = config::defaultConfig();
  const struct {
    const char* text;
    std::optional<std::string> password;
  } cases[] = {
      {"port 1\n", std::nullopt},
      {"requirepass s3cret\n", "s3cret"},
      {"requirepass a\n  RequirePass b \n", "b"},
      {"requirepass \"with blank\"\n", std::nullopt},
  };
  fs::create_directories(cfg.redisConf(dir.path()).parent_path());
  for (const auto& c : cases) {
    test::writeAll(cfg.redisConf(dir.path()), c.text);
    EXPECT_EQ(redisConfPassword(dir.path(), cfg), c.password) << c.text;
  }
}

}  // namespace
}  // namespace vq::gen
