// php.ini: creation from the sample, the managed keys and extension lines.

#include <sstream>
#include <string>
#include <vector>

#include "gen/gen.h"
#include "gen/platform_profile.h"
#include "gen_test_util.h"

namespace vq::gen {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Writes a php.ini, runs one of the ini functions on it and checks the text. ensurePhpIni creates
// or completes the file of a root and applyPhpKnobs sets the keys of the config's PHP section,
// while iniSet and the extension functions take the path of one file and need no config. The
// fixture supplies the paths and lines that depend on the temporary root. Appended keys come
// without a final line break, and the expected texts rely on that.
struct PHPFixture {
  TempDir dir;
  config::Config cfg = config::defaultConfig();
  fs::path ini() const { return cfg.phpIni(dir.path()); }
  fs::path phpDir() const { return cfg.serviceDir(dir.path()) / "php"; }
  std::string extDirLine() const {
    return "extension_dir = \"" + testing::filePath(phpDir() / "ext") + "\"";
  }
  // Where site code finds this root's MySQL: its socket and port.
  // Windows has no socket for MySQL: only the port is named there.
  std::string mysqlLines() const {
    const std::string port = "mysqli.default_port = 3306\n";
    if (!activeProfile().mysqlSocket) return port;
    const std::string socket = "\"" + testing::filePath(cfg.mySqlSocket(dir.path())) + "\"";
    return "mysqli.default_socket = " + socket + "\npdo_mysql.default_socket = " + socket + "\n" +
           port;
  }
};

// Only the defaults whose files are in the extension folder, in the
// names of either system: an absent one would warn at every start.
TEST(EnsurePHPIni, WithoutSampleWritesTheCommentFileAndTheDefaultsThatExist) {
  PHPFixture f;
  // Three of the five files are taken: a php_ prefix is optional, and both .dll and .so count.
  // php_nosuch.dll is no default and gd.txt has neither ending, so they give no line.
  for (auto file : {"php_mbstring.dll", "curl.so", "php_intl.so", "php_nosuch.dll", "gd.txt"}) {
    writeAll(f.phpDir() / "ext" / file, "");
  }
  ASSERT_TRUE(ensurePhpIni(f.dir.path(), f.cfg));
  std::string want = "; Varnoke 生成的 php.ini\n\n" + f.extDirLine() + "\n";
  want += "extension=mbstring\nextension=curl\nextension=intl\n";
  want += "cgi.fix_pathinfo = 1\n" + f.mysqlLines();
  want +=
      "date.timezone = Asia/Shanghai\n"
      "memory_limit = 256M\n"
      "upload_max_filesize = 64M\n"
      "post_max_size = 64M\n"
      "max_execution_time = 300";
  EXPECT_EQ(readAll(f.ini()), want);
  EXPECT_EQ(defaultPhpExts().size(), 23u);
}

TEST(EnsurePHPIni, CopiesTheDevelopmentSampleAndEditsInPlace) {
  PHPFixture f;
  writeAll(f.phpDir() / "ext" / "php_mysqli.dll", "");
  writeAll(f.phpDir() / "ext" / "php_curl.dll", "");
  writeAll(f.phpDir() / "php.ini-production", "production\n");
  // Each line tries a rule. Only the first memory_limit is changed; a mark followed by one blank
  // is opened; ;date.timezone without the blank is passed over, and the key is appended later.
  // cgi.fix_pathinfo_extra is taken for cgi.fix_pathinfo because it begins with that key. mysqli
  // and curl are opened since their files were put in the ext folder above.
  writeAll(f.phpDir() / "php.ini-development",
           "[PHP]\r\n"
           "memory_limit = 128M\r\n"
           "memory_limit = 64M\r\n"
           "; extension_dir = \"ext\"\r\n"
           ";date.timezone =\r\n"
           "; cgi.fix_pathinfo_extra=1\r\n"
           ";extension=mysqli\r\n"
           "extension=php_gd.dll\r\n"
           ";extension=curl\r\n");
  ASSERT_TRUE(ensurePhpIni(f.dir.path(), f.cfg));
  std::string want =
      "[PHP]\n"
      "memory_limit = 256M\n"
      "memory_limit = 64M\n" +
      f.extDirLine() +
      "\n"
      ";date.timezone =\n"
      "cgi.fix_pathinfo = 1\n"
      "extension=mysqli\n"
      "extension=php_gd.dll\n"  // the sample's own line stays as it is
      "extension=curl\n"
      "\n";  // the sample's empty last line: appended lines follow it
  want += f.mysqlLines();
  want +=
      "date.timezone = Asia/Shanghai\n"
      "upload_max_filesize = 64M\n"
      "post_max_size = 64M\n"
      "max_execution_time = 300";
  EXPECT_EQ(readAll(f.ini()), want);
}

TEST(EnsurePHPIni, ExistingFileKeepsSwitchedOffExtensions) {
  PHPFixture f;
  // An existing file is completed, not started anew: mysqli stays commented, extension_dir and
  // cgi.fix_pathinfo get the managed values, and absent keys are appended. The blank line before
  // them is the empty text after the file's final line break.
  writeAll(f.ini(), ";extension=mysqli\nextension_dir = \"old\"\ncgi.fix_pathinfo=0\n");
  f.cfg.php.memoryLimit = "512M";
  ASSERT_TRUE(ensurePhpIni(f.dir.path(), f.cfg));
  EXPECT_EQ(readAll(f.ini()), ";extension=mysqli\n" + f.extDirLine() +
                                  "\ncgi.fix_pathinfo = 1\n\n" + f.mysqlLines() +
                                  "date.timezone = Asia/Shanghai\n"
                                  "memory_limit = 512M\nupload_max_filesize = 64M\n"
                                  "post_max_size = 64M\nmax_execution_time = 300");
}

TEST(ApplyPHPKnobs, SetsOnlyTheSectionKeys) {
  PHPFixture f;
  // The first two keys are set by ensurePhpIni but not by this call, so the values found in the
  // file have to survive.
  writeAll(f.ini(), "extension_dir = \"mine\"\ncgi.fix_pathinfo = 0\nmax_execution_time=30\n");
  f.cfg.php.maxExecutionTime = 60;
  f.cfg.php.timezone = "UTC";
  ASSERT_TRUE(applyPhpKnobs(f.dir.path(), f.cfg));
  EXPECT_EQ(readAll(f.ini()),
            "extension_dir = \"mine\"\ncgi.fix_pathinfo = 0\nmax_execution_time = 60\n\n"
            "date.timezone = UTC\nmemory_limit = 256M\nupload_max_filesize = 64M\n"
            "post_max_size = 64M");
  // Missing: created as EnsurePHPIni does (with the defaults whose files exist).
  fs::remove(f.ini());
  // Setting keys adds no extension lines, so finding intl afterwards proves that the file was
  // created the full way.
  writeAll(f.phpDir() / "ext" / "intl.so", "");
  ASSERT_TRUE(applyPhpKnobs(f.dir.path(), f.cfg));
  EXPECT_NE(readAll(f.ini()).find("extension=intl"), std::string::npos);
}

TEST(ApplyPHPKnobs, AValueCannotAddKeys) {
  PHPFixture f;
  writeAll(f.ini(), "");
  // The line break turns into a blank and the value is quoted, which leaves memory_limit = "1G
  // extension=evil" on one line. The extension list read back at the end is empty, so no part of
  // it became a line of its own.
  f.cfg.php.memoryLimit = "1G\nextension=evil";
  f.cfg.php.timezone = "Asia/Shanghai\"; x";
  ASSERT_TRUE(applyPhpKnobs(f.dir.path(), f.cfg));
  auto text = readAll(f.ini());
  EXPECT_NE(text.find("memory_limit = \"1G extension=evil\""), std::string::npos);
  EXPECT_NE(text.find("date.timezone = \"Asia/Shanghai\\\"; x\""), std::string::npos);
  auto exts = phpEnabledExtensions(f.ini());
  ASSERT_TRUE(exts);
  EXPECT_TRUE(exts->empty());
}

TEST(IniSet, CommentedLinesAndAppending) {
  TempDir dir;
  const fs::path ini = dir.path() / "php.ini";
  // Keys match without regard to case and are written as the caller gave them: A=1 becomes "a =
  // v", while the later "a = 2" stays. A text ending in a line break has an empty last line, and
  // an appended key follows it; hence the blank line after ";memory_limit = 1" and none after
  // "a=1".
  struct Case {
    std::string name, before, key, after;
  } cases[] = {
      {"first active line only", "A=1\na = 2\n", "a", "a = v\na = 2\n"},
      {"commented with a blank", "x\n  ; upload_max_filesize = 2M\n", "upload_max_filesize",
       "x\nupload_max_filesize = v\n"},
      {"two blanks after the mark are not taken", ";  post_max_size = 2M", "post_max_size",
       ";  post_max_size = 2M\npost_max_size = v"},
      {"commented without a blank is not taken", ";memory_limit = 1\n", "memory_limit",
       ";memory_limit = 1\n\nmemory_limit = v"},
      {"a longer key with the same start is taken", "; memory_limit_x = 1\n", "memory_limit",
       "memory_limit = v\n"},
      {"appended without a final line break", "a=1", "b", "a=1\nb = v"},
      {"CR LF comes back as LF", "a=1\r\nb=2\r\n", "b", "a=1\nb = v\n"},
  };
  for (const auto& c : cases) {
    writeAll(ini, c.before);
    ASSERT_TRUE(iniSet(ini, c.key, "v")) << c.name;
    EXPECT_EQ(readAll(ini), c.after) << c.name;
  }
  fs::remove(ini);
  // An absent file is a failure here and is not created, unlike with ensurePhpIni.
  EXPECT_FALSE(iniSet(ini, "a", "b"));
  EXPECT_FALSE(fs::exists(ini));
}

// Debian's mysqli and pdo_mysql load only after mysqlnd and pdo, which are
// files of their own there (compiled into the Windows builds).
TEST(PHPExtensions, PrerequisitesGoBeforeTheExtensionThatNeedsThem) {
  TempDir dir;
  const fs::path ini = dir.path() / "php.ini";
  const fs::path ext = dir.path() / "ext";
  // The files field lists names to create in the ext folder, split at blanks. A prerequisite gets
  // a line only if its file is there. In three of the four cases the extension's own file is
  // absent, and enabling it works all the same.
  struct Case {
    std::string name, before, files;
    std::vector<std::string> enable;
    std::string after;
  } cases[] = {
      {"in place of the sample's lines",
       "a\n;extension=mysqli\n;extension=pdo_mysql\nb\n",
       "mysqlnd.so pdo.so",
       {"mysqli", "pdo_mysql"},
       "a\nextension=mysqlnd\nextension=mysqli\nextension=pdo\nextension=pdo_mysql\nb\n"},
      {"a prerequisite after it moves before it",
       "extension=mysqli\nextension=mysqlnd\n",
       "mysqlnd.so",
       {"mysqli"},
       "extension=mysqlnd\nextension=mysqli\n; extension=mysqlnd\n"},
      {"one already before stays",
       "extension=mysqlnd\n;extension=mysqli\n",
       "mysqlnd.so",
       {"mysqli"},
       "extension=mysqlnd\nextension=mysqli\n"},
      {"a build with it compiled in has no file",
       ";extension=mysqli\n",
       "php_mysqli.dll",
       {"mysqli"},
       "extension=mysqli\n"},
  };
  for (const auto& c : cases) {
    // Emptied for each case: a mysqlnd.so left from an earlier one would give the last case a
    // prerequisite line it must not have.
    fs::remove_all(ext);
    fs::create_directories(ext);
    std::istringstream files(c.files);
    for (std::string file; files >> file;) writeAll(ext / file, "");
    writeAll(ini, c.before);
    for (const auto& name : c.enable) ASSERT_TRUE(enablePhpExtension(ini, ext, name)) << c.name;
    EXPECT_EQ(readAll(ini), c.after) << c.name;
  }
}

TEST(PHPExtensions, NormaliseListAndSwitch) {
  EXPECT_EQ(normalizePhpExt("  PHP_OPCACHE.DLL "), "opcache");
  EXPECT_EQ(normalizePhpExt("gd.so"), "gd");
  EXPECT_EQ(normalizePhpExt("php_pdo_mysql"), "pdo_mysql");

  TempDir dir;
  const fs::path ini = dir.path() / "php.ini";
  // Three extensions count as enabled here. The php_ prefix, the .dll ending and zend_extension
  // are understood; a full path and the key in capitals are not. The commented curl line is passed
  // over, but the plain one after it counts.
  writeAll(ini,
           "extension=php_mbstring.dll\r\n"
           "  ;  extension = \"curl\" ; note\r\n"
           "extension=curl\r\n"
           ";;extension=gd\r\n"
           "extension=C:/php/ext/php_zip.dll\r\n"
           "EXTENSION=intl\r\n"
           "zend_extension=opcache\r\n");
  auto exts = phpEnabledExtensions(ini);
  ASSERT_TRUE(exts);
  EXPECT_EQ(*exts, (std::set<std::string>{"mbstring", "curl", "opcache"}));

  // Switching on rewrites the first line that names curl, here the commented one, and marks the
  // active one after it, so curl is loaded once. xdebug and gd have no usable line and are
  // appended, xdebug under zend_extension.
  ASSERT_TRUE(setPhpExtension(ini, "CURL", true));
  ASSERT_TRUE(setPhpExtension(ini, "php_xdebug.dll", true));
  ASSERT_TRUE(setPhpExtension(ini, "gd", true));
  EXPECT_EQ(readAll(ini),
            "extension=php_mbstring.dll\n"
            "extension=curl\n"
            "; extension=curl\n"
            ";;extension=gd\n"
            "extension=C:/php/ext/php_zip.dll\n"
            "EXTENSION=intl\n"
            "zend_extension=opcache\n"
            "\n"
            "zend_extension=xdebug\n"
            "extension=gd");

  ASSERT_TRUE(setPhpExtension(ini, "opcache", false));
  ASSERT_TRUE(setPhpExtension(ini, "zip", false));  // a path is no extension line
  EXPECT_EQ(readAll(ini),
            "extension=php_mbstring.dll\n"
            "extension=curl\n"
            "; extension=curl\n"
            ";;extension=gd\n"
            "extension=C:/php/ext/php_zip.dll\n"
            "EXTENSION=intl\n"
            "; zend_extension=opcache\n"
            "\n"
            "zend_extension=xdebug\n"
            "extension=gd");
  EXPECT_FALSE(phpEnabledExtensions(dir.path() / "none.ini"));
}

TEST(PHPExtensions, SecondLineGetsASecondMark) {
  TempDir dir;
  const fs::path ini = dir.path() / "php.ini";
  // A later line for the same extension is marked even if it is a comment already, hence "; ;
  // extension=gd". opcache moves to the zend_extension key although its line was active, because
  // PHP loads it only as a Zend extension.
  writeAll(ini, ";extension=gd\n; extension=gd\nextension=opcache\n");
  ASSERT_TRUE(setPhpExtension(ini, "gd", true));
  ASSERT_TRUE(setPhpExtension(ini, "opcache", true));
  EXPECT_EQ(readAll(ini), "extension=gd\n; ; extension=gd\nzend_extension=opcache\n");
}

}  // namespace
}  // namespace vq::gen
