// PatchSiteSSL and the access-log fixer on hand-edited site files.

#include "gen/gen.h"
#include "gen/site_lines.h"
#include "gen_test_util.h"

namespace vq::gen {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Changes nginx site files in place through the gen functions and checks what is left on disk. A
// test sets up a Fixture, writes a site file by hand, calls one of the patching functions for the
// temporary root, and reads the file back. Expected text is put together from logLine and
// tlsLines, so their spacing and order count as part of the result. The path is worked out once,
// in the constructor, and a test may vary the site's domain, port and TLS switches afterwards and
// still look at the patched file.
struct Fixture {
  TempDir dir;
  config::Config cfg = config::defaultConfig();
  config::Site site;
  fs::path file;

  Fixture() {
    site.name = "s";
    site.ssl.certFile = "c.pem";
    site.ssl.keyFile = "k.pem";
    file = siteConfPath(dir.path(), cfg, site);
  }
  std::string root() const { return testing::filePath(dir.path()); }
  // Has no line break at its end, so callers add one, while tlsLines ends with its own. The eight
  // blanks are fixed, also for files that indent by two or four.
  std::string logLine() const {
    return "        access_log \"" + root() + "/panel/logs/access-s.log\" main;";
  }
  std::string tlsLines(int port) const {
    return "        listen       " + std::to_string(port) +
           " ssl http2;\n"
           "        ssl_certificate      \"" +
           root() +
           "/c.pem\";\n"
           "        ssl_certificate_key  \"" +
           root() +
           "/k.pem\";\n"
           "        ssl_protocols        TLSv1.1 TLSv1.2;\n"
           "        ssl_ciphers          HIGH:!aNULL:!MD5;\n"
           "        ssl_session_cache    shared:VQSSL:10m;\n"
           "        ssl_session_timeout  10m;\n";
  }
};

// The fixture sets no domain, so no block is chosen by name and the first one is patched, although
// the second already listens with ssl. The second keeps old.pem, but its line ends turn from CR LF
// into LF like the rest.
TEST(PatchSiteSSL, OnlyTheFirstBlockGetsTheLines) {
  Fixture f;
  writeAll(f.file,
           "server {\r\n    listen 80;\r\n    server_name s.test;\r\n}\r\n"
           "server {\r\n    listen 443 ssl;\r\n    ssl_certificate old.pem;\r\n}\r\n");
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  EXPECT_EQ(readAll(f.file),
            "server {\n    listen 80;\n    server_name s.test;\n" + f.logLine() + "\n" +
                f.tlsLines(443) +
                "}\n"
                "server {\n    listen 443 ssl;\n    ssl_certificate old.pem;\n}\n");
}

TEST(PatchSiteSSL, ReplacesExistingLinesAndKeepsTheListenPort) {
  Fixture f;
  // Differs from the 443 in the file on purpose: a block that already listens with ssl keeps that
  // line, so 8443 must not appear in the result.
  f.site.ssl.port = 8443;
  writeAll(f.file,
           "server {\n"
           "  listen 443 ssl;\n"
           "  server_name a;\n"
           "  ssl_certificate /old/c.pem;\n"
           "  ssl_certificate /old/c2.pem;\n"
           "  ssl_certificate_key /old/k.pem;\n"
           "  ssl_protocols TLSv1;\n"
           "  ssl_ciphers ALL;\n"
           "  ssl_session_cache none;\n"
           "  ssl_session_timeout 1m;\n"
           "  # access-s.log is named here\n"
           "}");
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  const std::string r = f.root();
  // Each directive is rewritten where it stands, so two ssl_certificate lines stay two lines, now
  // with the same path. No access_log line is added, since the comment naming access-s.log is
  // enough to count as present. The file gains the final line break it lacked.
  EXPECT_EQ(readAll(f.file),
            "server {\n"
            "  listen 443 ssl;\n"
            "  server_name a;\n"
            "        ssl_certificate      \"" +
                r +
                "/c.pem\";\n"
                "        ssl_certificate      \"" +
                r +
                "/c.pem\";\n"
                "        ssl_certificate_key  \"" +
                r +
                "/k.pem\";\n"
                "        ssl_protocols        TLSv1.1 TLSv1.2;\n"
                "        ssl_ciphers          HIGH:!aNULL:!MD5;\n"
                "        ssl_session_cache    shared:VQSSL:10m;\n"
                "        ssl_session_timeout  10m;\n"
                "  # access-s.log is named here\n"
                "}\n");
}

// Two rules with fallbacks of their own. The log line follows the first server_name, or else the
// opening line. The TLS lines follow the last server_name, or else the listen line, or else the
// opening line. With a listen line but no server_name the two part: the log line lands above
// "listen 80;" and the TLS lines below it.
TEST(PatchSiteSSL, InsertionPlaces) {
  struct Case {
    std::string name, before, after;
  };
  Fixture f;
  const std::string tls = f.tlsLines(443);
  const std::string log = f.logLine() + "\n";
  const Case cases[] = {
      {"after the listen line without server_name", "server {\n    listen 80;\n    root /x;\n}\n",
       "server {\n" + log + "    listen 80;\n" + tls + "    root /x;\n}\n"},
      {"after the last server_name (the log after the first)",
       "server {\n    server_name a;\n    server_name b;\n}\n",
       "server {\n    server_name a;\n" + log + "    server_name b;\n" + tls + "}\n"},
      {"after the opening line", "server {\n    root /x;\n}\n",
       "server {\n" + log + tls + "    root /x;\n}\n"},
  };
  for (const auto& c : cases) {
    writeAll(f.file, c.before);
    ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site)) << c.name;
    EXPECT_EQ(readAll(f.file), c.after) << c.name;
  }
}

// A missing file is a failure here, while ensureAccessLogAt takes it as success. An unclosed block
// is reported in the same words as no block at all; a block on one line has a message of its own.
TEST(PatchSiteSSL, FilesWithoutAUsableBlock) {
  Fixture f;
  EXPECT_FALSE(patchSiteSsl(f.dir.path(), f.cfg, f.site));  // missing file
  // No block, an unclosed one, or one on a single line cannot take the
  // lines: the caller hears of it, and the file stays as it was.
  const struct {
    std::string text, says;
  } cases[] = {
      {"# nothing here\n", "没有 server 块"},
      {"server {\n    listen 80;\n", "没有 server 块"},
      {"server { listen 80; }\n", "同一行内"},
  };
  for (const auto& c : cases) {
    writeAll(f.file, c.text);
    auto st = patchSiteSsl(f.dir.path(), f.cfg, f.site);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().message.find(c.says), std::string::npos) << st.error().message;
    EXPECT_EQ(readAll(f.file), c.text);
  }
}

// Ties the patcher to the generator: a file generated with old.pem and patched for c.pem must
// equal what siteConfText writes for c.pem. A change of spacing or order in just one of the two
// fails here.
TEST(PatchSiteSSL, GeneratedTlsFileChangesOnlyPaths) {
  Fixture f;
  f.site.ssl.enabled = true;
  f.site.ssl.forceHttps = true;
  f.site.ssl.certFile = "old.pem";
  writeAll(f.file, siteConfText(f.dir.path(), f.cfg, f.site));
  f.site.ssl.certFile = "c.pem";
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  EXPECT_EQ(readAll(f.file), siteConfText(f.dir.path(), f.cfg, f.site));
}

// Where patchSiteSsl refuses, this call reports success and leaves the file alone: a one-line
// block, an unclosed one, or none. When nothing is inserted the text is not touched at all, so the
// case with the name in a comment keeps its CR LF line ends.
TEST(EnsureAccessLog, Cases) {
  Fixture f;
  const std::string log = f.logLine() + "\n";
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"after the first server_name", "server {\r\n  server_name a;\r\n  server_name b;\r\n}",
       "server {\n  server_name a;\n" + log + "  server_name b;\n}\n"},
      {"after the opening line", "server {\n  listen 80;\n}\n",
       "server {\n" + log + "  listen 80;\n}\n"},
      {"named in a comment", "# access-s.log\r\nserver {\r\n}\r\n",
       "# access-s.log\r\nserver {\r\n}\r\n"},
      {"one-line block", "server { listen 80; }\n", "server { listen 80; }\n"},
      {"never closed", "server {\n listen 80;\n", "server {\n listen 80;\n"},
      {"no block", "events {}\n", "events {}\n"},
  };
  for (const auto& c : cases) {
    writeAll(f.file, c.before);
    ASSERT_TRUE(ensureAccessLogAt(f.file, f.dir.path() / "panel/logs", "s")) << c.name;
    EXPECT_EQ(readAll(f.file), c.after) << c.name;
  }
  fs::remove(f.file);
  EXPECT_TRUE(ensureAccessLogAt(f.file, f.dir.path() / "panel/logs", "s"));
  EXPECT_FALSE(fs::exists(f.file));
}

TEST(EnsureSiteAccessLogs, WalksEverySiteAndIgnoresErrors) {
  Fixture f;
  // The site without a file is listed first, so b gets its line only if the walk goes on after a.
  config::Site a = f.site, b = f.site;
  a.name = "a";
  b.name = "b";
  f.cfg.sites = {a, b};
  writeAll(siteConfPath(f.dir.path(), f.cfg, b), "server {\n}\n");
  ensureSiteAccessLogs(f.dir.path(), f.cfg);  // a has no file
  EXPECT_NE(readAll(siteConfPath(f.dir.path(), f.cfg, b)).find("access-b.log"), std::string::npos);
}

// The domain holds names separated by blanks, matched against server_name without regard to case.
// Each matching block gets the TLS lines; with no match the first block is taken.
TEST(PatchSiteSSL, GoesToTheBlocksThatServeTheSitesNames) {
  Fixture f;
  const std::string redirect =
      "server {\n    listen 80;\n    server_name www.s.test;\n"
      "    return 301 http://s.test$request_uri;\n}\n";
  const std::string main = "server {\n    listen 80;\n    server_name s.test;\n    root /x;\n}\n";
  const std::string tls = f.tlsLines(443);
  const std::string log = f.logLine() + "\n";
  // Puts the lines right after the server_name line. The search starts at server_name because the
  // listen line above also ends in ";\n", and the 2 steps over those two characters. In main,
  // server_name is at offset 28 and its ";\n" at 46, so the text goes in at 48.
  const auto patched = [&](const std::string& block, bool withLog) {
    std::string out = block;
    const size_t at = out.find(";\n", out.find("server_name")) + 2;
    out.insert(at, (withLog ? log : "") + tls);
    return out;
  };
  // A file gets one log line however many blocks are patched: where both names are the site's, the
  // first block takes it and the second is built with withLog false.
  struct Case {
    const char* name;
    std::string domain;
    std::string before, after;
  } cases[] = {
      {"a redirect block of another name first", "s.test", redirect + main,
       redirect + patched(main, true)},
      {"both names the site's: both blocks", "s.test www.s.test", redirect + main,
       patched(redirect, true) + patched(main, false)},
      {"names in another case", "S.Test", redirect + main, redirect + patched(main, true)},
      {"no block names the site: the first", "other.test", main + redirect,
       patched(main, true) + redirect},
  };
  for (const auto& k : cases) {
    f.site.domain = k.domain;
    writeAll(f.file, k.before);
    ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site)) << k.name;
    EXPECT_EQ(readAll(f.file), k.after) << k.name;
  }
}

TEST(PatchSiteSSL, TheRedirectToHttpsFollowsTheSwitchAndTlsOffTakesEveryLine) {
  Fixture f;
  f.site.domain = "s.test";
  f.site.ssl.enabled = true;
  f.site.ssl.forceHttps = true;
  const std::string other = "server {\n    listen 443 ssl;\n    server_name x.test;\n}\n";
  writeAll(f.file, "server {\n    listen 80;\n    server_name s.test;\n" + f.logLine() +
                       "\n    location / { }\n}\n" + other);
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  const std::string on = readAll(f.file);
  EXPECT_NE(on.find(f.tlsLines(443) + httpsRedirectLines(f.site)), std::string::npos) << on;
  // Patched again: the same text, the redirect not doubled.
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  EXPECT_EQ(readAll(f.file), on);
  f.site.ssl.forceHttps = false;
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  EXPECT_EQ(readAll(f.file).find(kHttpsRedirectVariable), std::string::npos);
  // On again, so that the removal has redirect lines to take out as well. ssl.enabled is still
  // true at that point: removeSiteSsl does not wait for the switch.
  f.site.ssl.forceHttps = true;
  ASSERT_TRUE(patchSiteSsl(f.dir.path(), f.cfg, f.site));
  ASSERT_TRUE(removeSiteSsl(f.dir.path(), f.cfg, f.site));
  // Only the site's block loses its lines; the other name's stay.
  EXPECT_EQ(readAll(f.file), "server {\n    listen 80;\n    server_name s.test;\n" + f.logLine() +
                                 "\n    location / { }\n}\n" + other);
}

TEST(PatchSitePort, MovesThePlainListenLinesOfTheSitesBlocks) {
  Fixture f;
  f.site.domain = "s.test";
  f.site.port = 8080;
  struct Case {
    const char* name;
    std::string before, after;  // after empty: refused, the file as it was
  } cases[] = {
      {"bare port", "server {\n    listen 80;\n    server_name s.test;\n}\n",
       "server {\n    listen 8080;\n    server_name s.test;\n}\n"},
      {"address and options",
       "server {\n  listen 127.0.0.1:80 default_server;\n  listen [::]:80;\n"
       "  listen 443 ssl;\n  server_name s.test;\n}\n",
       "server {\n  listen 127.0.0.1:8080 default_server;\n  listen [::]:8080;\n"
       "  listen 443 ssl;\n  server_name s.test;\n}\n"},
      {"another name's block keeps its port",
       "server {\n listen 80;\n server_name x.test;\n}\nserver {\n listen 80;\n"
       " server_name s.test;\n location / { listen_note 80; }\n}\n",
       "server {\n listen 80;\n server_name x.test;\n}\nserver {\n listen 8080;\n"
       " server_name s.test;\n location / { listen_note 80; }\n}\n"},
      {"no listen on the old port", "server {\n    listen 81;\n    server_name s.test;\n}\n", ""},
  };
  for (const auto& k : cases) {
    writeAll(f.file, k.before);
    auto st = patchSitePort(f.dir.path(), f.cfg, f.site, 80);
    if (k.after.empty()) {
      ASSERT_FALSE(st) << k.name;
      EXPECT_NE(st.error().message.find("没有 listen 80 行"), std::string::npos)
          << st.error().message;
      EXPECT_EQ(readAll(f.file), k.before) << k.name;
    } else {
      ASSERT_TRUE(st) << k.name << ": " << st.error().message;
      EXPECT_EQ(readAll(f.file), k.after) << k.name;
    }
  }
}

// Takes one file through three steps: the part is added, replaced and taken out by an empty part.
// It goes in front of the location, between head and tailText, and its markers let a later call
// find it again.
TEST(SyncHandEditedSite, TheDefencePartIsAddedReplacedAndRemoved) {
  Fixture f;
  f.site.domain = "s.test";
  f.site.defend = true;
  f.cfg.waf.enabled = true;
  const fs::path logs = f.dir.path() / "panel/logs";
  const std::string head =
      "server {\n    listen 80;\n    server_name s.test;\n" + f.logLine() + "\n    root /x;\n";
  const std::string tailText = "    location / { }\n}\n";
  const std::string part = defenceLines(f.dir.path(), f.cfg, f.site);
  // With an empty part the comparison after the first sync would hold without any work done, hence
  // the two checks on its content.
  ASSERT_NE(part.find(kDefenceBegin), std::string::npos);
  ASSERT_NE(part.find("$vq_block_type"), std::string::npos);

  writeAll(f.file, head + tailText);
  ASSERT_TRUE(syncHandEditedSite(f.file, logs, f.site, part));
  EXPECT_EQ(readAll(f.file), head + part + tailText);

  // Other settings: the part is replaced, not added again.
  f.cfg.waf.cc = true;
  const std::string withCc = defenceLines(f.dir.path(), f.cfg, f.site);
  ASSERT_NE(withCc, part);
  ASSERT_TRUE(syncHandEditedSite(f.file, logs, f.site, withCc));
  EXPECT_EQ(readAll(f.file), head + withCc + tailText);

  ASSERT_TRUE(syncHandEditedSite(f.file, logs, f.site, ""));
  EXPECT_EQ(readAll(f.file), head + tailText);

  // Defence lines without the markers cannot be told from the user's own:
  // the file keeps them, and the switch is refused with the reason.
  const std::string unmarked = head + "    set $vq_block_type \"-\";\n" + tailText;
  writeAll(f.file, unmarked);
  auto st = syncHandEditedSite(f.file, logs, f.site, part);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("未标记的站点防护规则"), std::string::npos);
  EXPECT_EQ(readAll(f.file), unmarked);
  // Looks at the same unmarked file, so it has to run while that text is on disk.
  EXPECT_FALSE(handEditedDefenceFits(f.dir.path(), f.cfg, f.site));
}

}  // namespace
}  // namespace vq::gen
