// php.ini as php-cgi reads it, and Tomcat started on the prepared base.

#include "gen/gen.h"
#include "real_test_util.h"

namespace vq::gen {
namespace {

using testing::Component;
using testing::readAll;
using testing::run;
using testing::TempDir;
using testing::writeAll;

TEST(RealPHP, ShowsTheManagedKeys) {
  // phpCgi is declared by the macro and holds the path of the program; without it the test is
  // skipped.
  VQ_REQUIRE_PROGRAM(phpCgi, "php-cgi");
  TempDir dir;
  auto cfg = config::defaultConfig();
  // Every value differs from the others, so one written under the wrong key makes a row check
  // fail.
  cfg.php.memoryLimit = "200M";
  cfg.php.uploadMaxFilesize = "33M";
  cfg.php.postMaxSize = "34M";
  cfg.php.maxExecutionTime = 77;
  cfg.php.timezone = "Europe/Berlin";
  const fs::path sample = "/usr/lib/php/8.2/php.ini-development";
  // The sample goes in before ensurePhpIni runs; on a host without it the test goes on with no
  // sample in the service folder.
  if (fs::exists(sample)) {
    fs::create_directories(cfg.serviceDir(dir.path()) / "php");
    fs::copy_file(sample, cfg.serviceDir(dir.path()) / "php/php.ini-development");
  }
  ASSERT_TRUE(ensurePhpIni(dir.path(), cfg));
  // -n: only the generated file, not the host's conf.d.
  auto info = run(phpCgi, {"-n", "-c", cfg.phpIni(dir.path()).string(), "-i"});
  ASSERT_TRUE(info.success()) << info.output.substr(0, 500);
  // Captures info by reference, so after the second run it searches the new output. A value cell
  // may or may not end in a blank: both "200M </td>" and "200M</td>" count.
  auto row = [&](std::string key, std::string value) {
    return info.output.find("<td class=\"e\">" + key + "</td><td class=\"v\">" + value +
                            " </td>") != std::string::npos ||
           info.output.find("<td class=\"e\">" + key + "</td><td class=\"v\">" + value + "</td>") !=
               std::string::npos;
  };
  EXPECT_TRUE(row("memory_limit", "200M"));
  EXPECT_TRUE(row("upload_max_filesize", "33M"));
  EXPECT_TRUE(row("post_max_size", "34M"));
  EXPECT_TRUE(row("max_execution_time", "77"));
  EXPECT_TRUE(row("date.timezone", "Europe/Berlin"));
  EXPECT_TRUE(row("cgi.fix_pathinfo", "On"));
  EXPECT_TRUE(row("extension_dir", (cfg.serviceDir(dir.path()) / "php/ext").string()));
  // phpinfo names the file it loaded, which proves the values came from this php.ini.
  EXPECT_NE(info.output.find(cfg.phpIni(dir.path()).string()), std::string::npos);

  // A hostile value stays inside its key.
  cfg.php.memoryLimit = "300M\nmax_execution_time = 1";
  // Written out raw, the text after the line break would become a max_execution_time line of its
  // own and could turn the 77 into 1.
  ASSERT_TRUE(applyPhpKnobs(dir.path(), cfg));
  info = run(phpCgi, {"-n", "-c", cfg.phpIni(dir.path()).string(), "-i"});
  EXPECT_TRUE(row("max_execution_time", "77"));
}

// A Tomcat home as the service folder holds it, from Debian's files.
bool makeTomcatHome(const fs::path& home) {
  // Returns false before it creates anything when either file is missing, so the caller can skip.
  const fs::path share = "/usr/share/tomcat10";
  if (!fs::exists(share / "bin/bootstrap.jar") || !fs::exists(share / "etc/server.xml"))
    return false;
  // Creates home as well, which the two links below need as their parent.
  fs::create_directories(home / "conf");
  fs::create_directory_symlink(share / "bin", home / "bin");
  fs::create_directory_symlink(share / "lib", home / "lib");
  // The conf files are real copies, not links. copy_file throws when the target exists, so home
  // must be fresh.
  for (const auto& e : fs::directory_iterator(share / "etc")) {
    fs::copy_file(e.path(), home / "conf" / e.path().filename());
  }
  if (!fs::exists(home / "conf/web.xml") && fs::exists("/etc/tomcat10/web.xml")) {
    fs::copy_file("/etc/tomcat10/web.xml", home / "conf/web.xml");
  }
  writeAll(home / "webapps/ROOT/index.html", "tomcat root\n");
  return true;
}

TEST(RealTomcat, ServesThePreparedBaseOnItsPort) {
  VQ_REQUIRE_PROGRAM(java, "java");
  VQ_REQUIRE_PROGRAM(curl, "curl");
  TempDir dir;
  auto cfg = config::defaultConfig();
  const fs::path home = cfg.serviceDir(dir.path()) / "tomcat";
  if (!makeTomcatHome(home)) GTEST_SKIP() << "tomcat10 is not installed";
  // The port is chosen before the base is prepared, since ensureTomcatBase writes it into
  // server.xml.
  cfg.tomcat.port = testing::freeLoopbackPort();
  ASSERT_TRUE(ensureTomcatBase(dir.path(), cfg));
  const fs::path base = cfg.javaDir(dir.path());
  EXPECT_NE(
      readAll(base / "conf/server.xml").find("port=\"" + std::to_string(cfg.tomcat.port) + "\""),
      std::string::npos);

  // Program files come from home, while conf, webapps and temp come from base. The JVM loads the
  // log manager from the class path, hence tomcat-juli.jar there. "start" keeps Tomcat in the
  // foreground, as the child that stop() ends.
  Component tomcat(
      java,
      {"-Dcatalina.home=" + home.string(), "-Dcatalina.base=" + base.string(),
       "-Djava.io.tmpdir=" + (base / "temp").string(),
       "-Djava.util.logging.config.file=" + (base / "conf/logging.properties").string(),
       "-Djava.util.logging.manager=org.apache.juli.ClassLoaderLogManager", "-Xms32m", "-Xmx128m",
       "-classpath",
       (home / "bin/bootstrap.jar").string() + ":" + (home / "bin/tomcat-juli.jar").string(),
       "org.apache.catalina.startup.Bootstrap", "start"},
      dir.path() / "tomcat.log");
  ASSERT_TRUE(tomcat.waitPort(static_cast<int>(cfg.tomcat.port), std::chrono::seconds(30)))
      << tomcat.log();
  auto page =
      run(curl, {"-s", "-m", "10", "http://127.0.0.1:" + std::to_string(cfg.tomcat.port) + "/"});
  EXPECT_EQ(page.output, "tomcat root\n") << tomcat.log();
  tomcat.stop();
}

}  // namespace
}  // namespace vq::gen
