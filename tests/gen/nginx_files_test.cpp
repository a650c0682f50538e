// GenerateNginx, the bans file and WriteSiteConfs on a real folder.

#include <chrono>
#include <vector>

#include "gen/gen.h"
#include "gen_test_util.h"
#include "platform/os.h"

namespace vq::gen {
namespace {

using testing::readAll;
using testing::ScopedProfile;
using testing::site;
using testing::TempDir;
using testing::writeAll;

// Runs the Nginx generators on temporary roots and checks what is on disk afterwards: text and
// modes, files left untouched, stale files removed, and what a failure leaves behind. The file
// tests start from the default configuration, call a generator and read the folder back. Where a
// test calls a generator twice, the second call depends on the files of the first. Finding the
// Nginx program and the small text helpers are covered at the end.
TEST(WriteBannedIPs, TrimsAndSkipsBlankEntries) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  fs::create_directories(dir.path() / "panel/config/nginx");
  // The blank entry vanishes, the padded one is trimmed, and the IPv6 address is written in its
  // short lower-case form: 2001:DB8:0::1 becomes 2001:db8::1.
  ASSERT_TRUE(writeBannedIPs(dir.path(), cfg, {" 10.0.0.0/8 \t", "", "1.2.3.4", "2001:DB8:0::1"}));
  const fs::path f = bannedIPsPath(dir.path(), cfg);
  EXPECT_EQ(f, dir.path() / "panel/config/nginx/banned_ips.conf");
  EXPECT_EQ(readAll(f),
            "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\n"
            "deny 10.0.0.0/8;\n"
            "deny 1.2.3.4;\n"
            "deny 2001:db8::1;\n");
  EXPECT_TRUE(test::hasMode(f, fs::perms(0644)));
  // An entry that is no address never reaches the file.
  ASSERT_TRUE(writeBannedIPs(dir.path(), cfg, {"1.2.3.4; allow all", "1.2.3.4 x", "5.6.7.8"}));
  EXPECT_EQ(readAll(f),
            "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\n"
            "deny 5.6.7.8;\n");
}

// The folder has to exist beforehand, even for an empty list. generateNginx, in contrast, succeeds
// on an empty root.
TEST(WriteBannedIPs, DoesNotCreateTheFolder) {
  TempDir dir;
  EXPECT_FALSE(writeBannedIPs(dir.path(), config::defaultConfig(), {}));
}

TEST(GenerateNginx, WritesBansFileOnlyWhenMissing) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  ASSERT_TRUE(generateNginx(dir.path(), cfg));
  const fs::path bans = bannedIPsPath(dir.path(), cfg);
  EXPECT_EQ(readAll(bans), "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\n");
  EXPECT_EQ(readAll(cfg.nginxConf(dir.path())), nginxMainText(dir.path(), cfg));
  EXPECT_TRUE(test::hasMode(cfg.nginxConf(dir.path()), fs::perms(0644)));

  // The empty text matters: a file of zero length still counts as present, so testing for content
  // instead of existence would wrongly refill it.
  for (std::string held : {std::string("deny 9.9.9.9;\n"), std::string()}) {
    writeAll(bans, held);
    ASSERT_TRUE(generateNginx(dir.path(), cfg));
    EXPECT_EQ(readAll(bans), held);
  }
}

// A change rewrites only the files whose text it changed: the others keep
// their bytes and their time.
TEST(GenerateNginx, WritesOnlyFilesWhoseTextChanged) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  for (auto name : {"a", "b", "c"}) cfg.sites.push_back(site(name));
  cfg.sites[1].extra = "return 204;";
  ASSERT_TRUE(generateNginx(dir.path(), cfg));
  const fs::path vhost = cfg.nginxVhostDir(dir.path());
  const std::vector<fs::path> files = {cfg.nginxConf(dir.path()), bannedIPsPath(dir.path(), cfg),
                                       vhost / "a.conf",          vhost / "b.conf",
                                       vhost / "c.conf",          vhost / "extra/a.conf",
                                       vhost / "extra/b.conf"};
  // An hour back, so that a rewrite shows even where file times are coarse.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Each time as the file system keeps it (Windows in steps of 100 ns).
  std::vector<fs::file_time_type> kept;
  for (const auto& f : files) {
    fs::last_write_time(f, old);
    kept.push_back(fs::last_write_time(f));
  }

  // Both names are short, so the name hash line in the main file does not change and only a's site
  // file should.
  cfg.sites[0].domain = "a.test www.a.test";
  ASSERT_TRUE(generateNginx(dir.path(), cfg));
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Compares two truths: the time must have changed for a.conf and must not have for the other
    // files.
    EXPECT_EQ(fs::last_write_time(files[i]) != kept[i], files[i] == vhost / "a.conf") << files[i];
  }
  EXPECT_NE(readAll(vhost / "a.conf").find("www.a.test"), std::string::npos);
}

// Nginx's name hash holds every name a site may have: the bucket grows
// past the long-standing 128 only for names that need it.
TEST(GenerateNginx, SizesTheNameHashForTheLongestName) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  cfg.sites.push_back(site("short"));
  // Takes cfg by reference, so each call sees the latest domain. If the directive were missing,
  // substr would throw and fail the test.
  const auto bucket = [&] {
    const std::string text = nginxMainText(dir.path(), cfg);
    const auto at = text.find("server_names_hash_bucket_size ");
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(bucket(), "server_names_hash_bucket_size 128;");
  // The lengths sit on both sides of each step. The expected sizes fit the name's length plus 18,
  // rounded up to a multiple of 64 and at least 128: 110 gives exactly 128, 111 gives 129 and so
  // 192, and 253 gives 271 and so 320.
  const struct {
    size_t length;
    const char* line;
  } cases[] = {
      {110, "server_names_hash_bucket_size 128;"}, {111, "server_names_hash_bucket_size 192;"},
      {174, "server_names_hash_bucket_size 192;"}, {175, "server_names_hash_bucket_size 256;"},
      {253, "server_names_hash_bucket_size 320;"},
  };
  for (const auto& k : cases) {
    // The short name in front shows that names count one by one: at 110 the whole domain has 117
    // characters, yet the bucket stays at 128.
    cfg.sites.back().domain = "x.test " + std::string(k.length, 'n');
    EXPECT_EQ(bucket(), k.line) << k.length;
  }
}

TEST(WriteSiteConfs, RemovesOnlyStaleConfFiles) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  cfg.sites.push_back(site("keep"));
  const fs::path vhost = cfg.nginxVhostDir(dir.path());
  // Names are compared as the system compares them: Windows (and Nginx's
  // "*.conf" there) ignores letter case, so a name in other letters is the
  // site's own file or another .conf file.
  const bool anyCase = platform::isWindows();
  // On Linux, KEEP.conf ends in .conf but is no site's file, so it goes, while OTHER.CONF lacks
  // that exact ending and stays. On Windows both answers are reversed.
  struct Entry {
    fs::path path;
    bool survives;
  } entries[] = {
      {vhost / "old.conf", false},
      {vhost / "extra/old.conf", false},
      {vhost / "OTHER.CONF", !anyCase},
      {vhost / "KEEP.conf", anyCase},
      {vhost / "keep.conf.bak", true},
      {vhost / "old.conf.bak", true},
      {vhost / "notes.txt", true},
      {vhost / "extra/keep.conf", true},
      {vhost / "extra/other.CONF", !anyCase},
  };
  for (const auto& e : entries) writeAll(e.path, "x");
  // A folder may end in .conf too; the cleanup must take files only.
  fs::create_directories(vhost / "folder.conf");

  ASSERT_TRUE(writeSiteConfs(dir.path(), cfg));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), e.survives) << e.path;
  EXPECT_TRUE(fs::is_directory(vhost / "folder.conf"));
  EXPECT_EQ(readAll(vhost / "keep.conf"), siteConfText(dir.path(), cfg, cfg.sites[0]));
  // The site has no snippet, so the old "x" is cleared, but the file itself stays.
  EXPECT_EQ(readAll(vhost / "extra/keep.conf"), "");
  EXPECT_TRUE(test::hasMode(vhost / "keep.conf", fs::perms(0644)));
}

TEST(WriteSiteConfs, KeepsHandEditedFilesButAddsTheAccessLog) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  auto s = site("hand");
  s.confEdited = true;
  s.extra = "return 204;";
  cfg.sites.push_back(s);
  const fs::path file = siteConfPath(dir.path(), cfg, s);
  // CRLF on purpose: adding the log line rewrites the file with plain line feeds, as the expected
  // text shows.
  const std::string edited = "server {\r\n    listen 81;\r\n    server_name  hand.test;\r\n}\r\n";
  writeAll(file, edited);

  ASSERT_TRUE(writeSiteConfs(dir.path(), cfg));
  // The log line goes in right after server_name, and the administrator's own port 81 and spacing
  // survive.
  EXPECT_EQ(readAll(file),
            "server {\n    listen 81;\n    server_name  hand.test;\n        access_log \"" +
                testing::filePath(dir.path() / "panel/logs/access-hand.log") + "\" main;\n}\n");
  // The snippet follows the record even for an edited site.
  EXPECT_EQ(readAll(extraConfPath(dir.path(), cfg, s)),
            "# 本文件由 Varnoke 自动生成，内容为站点自定义配置\nreturn 204;\n");

  // A second run finds the log named and leaves the file alone.
  const std::string once = readAll(file);
  ASSERT_TRUE(writeSiteConfs(dir.path(), cfg));
  EXPECT_EQ(readAll(file), once);

  // Gone: generated again from the record, still marked as edited.
  fs::remove(file);
  ASSERT_TRUE(writeSiteConfs(dir.path(), cfg));
  EXPECT_EQ(readAll(file), siteConfText(dir.path(), cfg, s));
  EXPECT_TRUE(cfg.sites[0].confEdited);
}

// Site a fails at its snippet, so b is never written. The stale file is still there because
// cleanup comes only after the sites are written, so a failed run removes nothing.
TEST(WriteSiteConfs, StopsAtTheFirstFailure) {
  TempDir dir;
  auto cfg = config::defaultConfig();
  cfg.sites.push_back(site("a"));
  cfg.sites.push_back(site("b"));
  const fs::path vhost = cfg.nginxVhostDir(dir.path());
  writeAll(vhost / "stale.conf", "x");
  // A folder where a's snippet file belongs cannot be replaced by a file.
  fs::create_directories(vhost / "extra/a.conf/inner");
  EXPECT_FALSE(writeSiteConfs(dir.path(), cfg));
  EXPECT_FALSE(fs::exists(vhost / "b.conf"));
  EXPECT_TRUE(fs::exists(vhost / "stale.conf"));
}

TEST(NginxExe, PrefersTheTopLevelProgram) {
  struct Case {
    std::string os;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string want;
  } cases[] = {
      {"windows", {}, {}, "nginx.exe"},
      {"windows", {"sbin/nginx.exe"}, {}, "sbin/nginx.exe"},
      {"windows", {"nginx.exe", "sbin/nginx.exe"}, {}, "nginx.exe"},
      {"windows", {"sbin/nginx.exe"}, {"nginx.exe"}, "sbin/nginx.exe"},
      {"linux", {}, {}, "nginx"},
      {"linux", {"sbin/nginx"}, {}, "sbin/nginx"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The program's name follows the profile, not the host, so the windows cases work on Linux as
    // well.
    ScopedProfile profile(c.os);
    auto cfg = config::defaultConfig();
    const fs::path prefix = nginxPath(dir.path(), cfg);
    EXPECT_EQ(prefix, cfg.serviceDir(dir.path()) / "nginx");
    for (const auto& f : c.files) writeAll(prefix / f, "");
    for (const auto& f : c.folders) fs::create_directories(prefix / f);
    // With no program present the answer is still the top-level path, so a result does not prove
    // that the file exists. A folder named nginx.exe does not count as the program, and the one in
    // sbin is taken.
    EXPECT_EQ(nginxExe(dir.path(), cfg), prefix / c.want) << c.os << " " << c.want;
  }
}

TEST(IndentBlock, IndentsOnlyLinesWithText) {
  // The indent is added to what a line already has, so b moves from two blanks to six. Empty lines
  // and the line with one blank get none, and the line breaks at the end are dropped.
  EXPECT_EQ(indentBlock("a\r\n\r\n  b\n \n\n\n", "    "), "    a\n\n      b\n ");
  EXPECT_EQ(indentBlock("", "    "), "");
}

TEST(PathForms, ForwardSlashesAndEscapedQuotes) {
  EXPECT_EQ(fwd("C:\\a\\b"), "C:/a/b");
  EXPECT_EQ(quote("a\"b"), "\"a\\\"b\"");
  // Slashes are turned before quotes are escaped; the other way round, the escaping backslashes
  // would become slashes too.
  EXPECT_EQ(quotedPath("C:\\x \"y\"\\z"), "\"C:/x \\\"y\\\"/z\"");
}

// A run of separators becomes one blank, and those at either end disappear. A tab is not a
// separator and stays as it is. A domain with only blanks falls back to the site's name.
TEST(SiteDomain, SplitsAtCommaBlankSemicolonAndLineBreak) {
  struct Case {
    std::string domain, name, want;
  } cases[] = {
      {"a.test, b.test;c.test", "s", "a.test b.test c.test"},
      {"  ", "site1", "site1"},
      {"a.test\tb.test", "s", "a.test\tb.test"},
      {";;a.test,,", "s", "a.test"},
      {"a.test\nb.test\r\nc.test", "s", "a.test b.test c.test"},
  };
  for (const auto& c : cases) {
    config::Site s;
    s.domain = c.domain;
    s.name = c.name;
    EXPECT_EQ(siteDomain(s), c.want) << c.domain;
  }
}

}  // namespace
}  // namespace vq::gen
