// The audit log's file operations, without HTTP: labels, cutting back,
// paging and clearing.

#include "auditlog/audit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "json/json.h"
#include "platform/file.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace vq::auditlog {
namespace {

// A fresh root per test; `dir` is the name the tests below read it by.
struct TempRoot {
  test::TempDir tmp{"vq-audit"};
  // Must stay declared after tmp: members are initialised in order of declaration, and this one
  // reads tmp.
  const std::filesystem::path& dir = tmp.path();
};

// Lines come back without their newline, and a final newline adds no empty line, so the size is
// the number of lines written. A file that cannot be opened gives an empty list.
std::vector<std::string> fileLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Time, address and action are fixed, so tests tell entries apart by user alone.
auditlog::AuditEntry entry(std::string user, int64_t status = 200) {
  return auditlog::AuditEntry{"2026-12-15 10:00:00",     std::move(user), "127.0.0.1", "面板操作",
                              "POST /api/panel/restart", status};
}

// Labels match whole path segments: /api/exec has one, /api/execute does not. A service label
// needs both a name and an action, ignores what follows them, and otherwise falls back to the
// general one. A path without a label is recorded as method and path.
TEST(AuditAction, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* label;
  } cases[] = {
      {"POST", "/api/logout", "退出登录"},
      {"POST", "/api/logout/x", "POST /api/logout/x"},
      {"POST", "/api/services/nginx/restart", "服务 nginx restart"},
      {"POST", "/api/services/nginx/restart/extra", "服务 nginx restart"},
      {"POST", "/api/services/nginx", "服务操作"},
      {"POST", "/api/services/nginx/", "服务操作"},
      {"POST", "/api/services", "POST /api/services"},
      {"PUT", "/api/sites/abc", "站点管理"},
      {"PUT", "/api/config/theme", "修改配置"},
      {"PUT", "/api/waf/defend", "网站防护"},
      {"DELETE", "/api/firewall/1", "防火墙规则"},
      {"DELETE", "/api/files", "文件操作"},
      {"POST", "/api/exec", "执行命令"},
      {"POST", "/api/execute", "POST /api/execute"},
      {"POST", "/api/mysql/query", "数据库操作"},
      {"POST", "/api/redis/flush", "Redis 操作"},
      {"POST", "/api/tomcat/deploy", "Tomcat 操作"},
      {"POST", "/api/admin/account", "管理员设置"},
      {"POST", "/api/panel/restart", "面板操作"},
      {"POST", "/api/system/time", "主机设置"},
      {"POST", "/api/terminal/open", "POST /api/terminal/open"},
      {"DELETE", "/api/audit", "DELETE /api/audit"},
  };
  for (const auto& c : cases) EXPECT_EQ(auditlog::auditAction(c.method, c.path), c.label) << c.path;
}

// Skipped are reads, paths not under "/api/" (a bare "/api" too), the login and the terminal's
// input and resize. The exceptions are exact paths, so /api/login/x is logged. The detail keeps
// the query as it was sent, still percent-encoded, and adds no "?" when it is empty.
TEST(AuditAction, SkipsAndDetail) {
  EXPECT_TRUE(auditlog::auditSkips("GET", "/api/sites"));
  EXPECT_TRUE(auditlog::auditSkips("HEAD", "/api/sites"));
  EXPECT_TRUE(auditlog::auditSkips("POST", "/assets/app.js"));
  EXPECT_TRUE(auditlog::auditSkips("POST", "/api"));
  EXPECT_TRUE(auditlog::auditSkips("POST", "/api/login"));
  EXPECT_TRUE(auditlog::auditSkips("POST", "/api/terminal/input"));
  EXPECT_TRUE(auditlog::auditSkips("POST", "/api/terminal/resize"));
  EXPECT_FALSE(auditlog::auditSkips("POST", "/api/terminal/open"));
  EXPECT_FALSE(auditlog::auditSkips("POST", "/api/login/x"));
  EXPECT_FALSE(auditlog::auditSkips("get", "/api/sites")) << "methods compare exactly";
  EXPECT_EQ(auditlog::auditDetail("DELETE", "/api/files", "path=www%2Fa.txt"),
            "DELETE /api/files?path=www%2Fa.txt");
  EXPECT_EQ(auditlog::auditDetail("POST", "/api/exec", ""), "POST /api/exec");
}

// An IPv4 address is its own key, and its IPv6-mapped form gives the same one: cb00:7107 is
// cb.00.71.07 in hex, which is 203.0.113.7. Other IPv6 addresses are reduced to their /64 network
// in lower case, with the zone after "%" dropped, so all hosts of one network share a key. Text
// that is no address stays unchanged.
TEST(ClientKey, Forms) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:cb00:7107", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8::", "2001:db8::/64"},
      {"::1", "::/64"},
      {"fe80::1%2", "fe80::/64"},
      {"[::1]", "[::1]"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auditlog::clientKey(c.ip), c.key) << c.ip;
}

// The port is cut off, and the brackets go only together with a port. "::1" has colons but no
// port, so it must not be split at the last one; "[::1]" comes back as it is.
TEST(ClientIP, Forms) {
  EXPECT_EQ(auditlog::clientIP("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(auditlog::clientIP("[::1]:5000"), "::1");
  EXPECT_EQ(auditlog::clientIP("::1"), "::1");
  EXPECT_EQ(auditlog::clientIP("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(auditlog::clientIP("[::1]"), "[::1]");
}

TEST(AuditFile, AppendWritesCompactLines) {
  TempRoot root;
  auditlog::appendAudit(root.dir,
                        {"2026-12-15 10:00:00", "admin", "127.0.0.1", "<&>", "POST /api/x", 403});
  auto lines = fileLines(auditlog::auditPath(root.dir));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"time":"2026-12-15 10:00:00","user":"admin","ip":"127.0.0.1",)"
                      R"("action":"\u003c\u0026\u003e","detail":"POST /api/x","status":403})");
  // Addresses and names, at times a password typed as a name: the panel's
  // alone. Windows keeps no permission bits but the read-only flag.
  if (!platform::isWindows()) {
    auto st = std::filesystem::status(auditlog::auditPath(root.dir));
    EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  }
}

// A log an earlier version left readable to all is narrowed at the next entry.
TEST(AuditFile, AnOpenLogIsNarrowed) {
  if (platform::isWindows()) GTEST_SKIP() << "no permission bits";
  TempRoot root;
  const auto path = auditlog::auditPath(root.dir);
  ASSERT_TRUE(platform::makeDirs(path.parent_path()));
  // The file exists with wide permissions before the append, so setting the mode only at creation
  // would not pass.
  ASSERT_TRUE(platform::writeFileAtomic(path, "", std::filesystem::perms(0644)));
  auditlog::appendAudit(root.dir,
                        {"2026-12-15 10:00:00", "admin", "127.0.0.1", "x", "POST /api/x", 200});
  EXPECT_EQ(fileLines(path).size(), 1u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
}

TEST(AuditFile, NeverGrowsPastFiveMiB) {
  TempRoot root;
  auto path = auditlog::auditPath(root.dir);
  ASSERT_TRUE(platform::makeDirs(path.parent_path()));
  auditlog::AuditEntry first = entry("admin");
  // Built with the same encoding as the log's lines, so its size is exactly the room the entry
  // needs, newline included.
  const std::string firstLine = json::write(json::encode(first)) + "\n";
  // Numbered lines up to exactly the room of one more entry.
  std::string body;
  // The number makes each padding line distinct, so the checks after the cut can tell which ones
  // were kept.
  int n = 0;
  std::string padding(90, 'x');
  while (body.size() < auditlog::kAuditMaxBytes) body += fmt::format("{:07d} {}\n", n++, padding);
  // This usually cuts the last padding line short. Its final byte then becomes a newline, or the
  // appended entry would run on in the same line.
  body.resize(auditlog::kAuditMaxBytes - firstLine.size());
  body.back() = '\n';
  ASSERT_TRUE(platform::writeFileAtomic(path, body, std::filesystem::perms(0644)));
  // Taken before either append, so it holds padding lines only and serves as the reference for
  // both checks.
  auto lastOld = fileLines(path);
  auditlog::appendAudit(root.dir, first);
  EXPECT_EQ(std::filesystem::file_size(path), auditlog::kAuditMaxBytes)
      << "an entry that just fits is appended";
  EXPECT_EQ(fileLines(path).size(), lastOld.size() + 1);

  // One more would pass the bound: the file is cut back first, to the last
  // 500 other lines and the signed-in one, and the entry follows them.
  auditlog::appendAudit(root.dir, entry("after-cut"));
  auto lines = fileLines(path);
  // 500 padding lines, the earlier signed-in entry and the new one make 502. The padding kept is
  // the newest, in its old order: index 0 is the 500th from the end, index 499 the last.
  ASSERT_EQ(lines.size(), 502u);
  EXPECT_EQ(lines[0], lastOld[lastOld.size() - 500]);
  EXPECT_EQ(lines[499], lastOld.back());
  EXPECT_EQ(lines[500] + "\n", firstLine);
  EXPECT_NE(lines[501].find("after-cut"), std::string::npos);
  // A padding line is at most 99 bytes (7 digits, a space, 90 x's and a newline), so the 500 kept
  // take under 50 KB. The cut leaves ample room and need not be repeated at the next entry.
  EXPECT_LT(std::filesystem::file_size(path), auditlog::kAuditMaxBytes / 2);
  auto page = auditlog::readAuditPage(path, 1, 50);
  EXPECT_EQ(page.total, 2) << "the padding lines are not entries";
}

// Four threads append 100 entries each. The reader skips lines that do not decode, so a torn,
// merged or lost line would show as a total below 400.
TEST(AuditFile, ConcurrentAppendsNeverInterleave) {
  TempRoot root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) appendAudit(root.dir, entry(fmt::format("u{}-{}", t, i)));
    });
  for (auto& th : threads) th.join();
  auto page = auditlog::readAuditPage(auditlog::auditPath(root.dir), 1, 500);
  EXPECT_EQ(page.total, 400);
}

// Blank lines at the end do not count towards the limit: of a, b, c, d and two empty lines, a
// limit of 2 keeps c and d. A limit above the number of lines changes nothing, and a missing file
// is not created.
TEST(AuditFile, TrimLogFile) {
  TempRoot root;
  auto p = root.dir / "x.log";
  ASSERT_TRUE(platform::writeFileAtomic(p, "a\nb\nc\nd\n\n\n", std::filesystem::perms(0600)));
  auditlog::trimLogFile(p, 2);
  EXPECT_EQ(*platform::readFile(p), "c\nd\n");
  auditlog::trimLogFile(p, 5);
  EXPECT_EQ(*platform::readFile(p), "c\nd\n");
  if (!platform::isWindows()) {
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
  }
  auditlog::trimLogFile(root.dir / "missing.log", 2);
  EXPECT_FALSE(std::filesystem::exists(root.dir / "missing.log"));
}

// Pages count from the newest entry, so a page starts at 120 - (page - 1) * size: page 2 of 50 at
// u70, page 12 of 10 at u10. A page below 1 becomes 1. A size outside 1 to 500 becomes the default
// 50 rather than the nearest bound, so 501 gives 50. The INT64_MAX row would overflow a plain page
// * size; it must give an empty page and keep its number.
TEST(AuditPaging, BoundsAndOrder) {
  TempRoot root;
  for (int i = 1; i <= 120; i++) auditlog::appendAudit(root.dir, entry(fmt::format("u{}", i)));
  auto path = auditlog::auditPath(root.dir);
  struct Case {
    int64_t page, size;
    int64_t wantPage, wantSize;
    size_t count;
    const char* first;  // user of the first entry, newest first
  } cases[] = {
      {1, 50, 1, 50, 50, "u120"},
      {2, 50, 2, 50, 50, "u70"},
      {3, 50, 3, 50, 20, "u20"},
      {4, 50, 4, 50, 0, nullptr},
      {0, 50, 1, 50, 50, "u120"},
      {-3, 10, 1, 10, 10, "u120"},
      {1, 0, 1, 50, 50, "u120"},
      {1, 501, 1, 50, 50, "u120"},
      {1, 500, 1, 500, 120, "u120"},
      {12, 10, 12, 10, 10, "u10"},
      {INT64_MAX, 500, INT64_MAX, 500, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto p = auditlog::readAuditPage(path, c.page, c.size);
    EXPECT_EQ(p.page, c.wantPage) << c.page << "/" << c.size;
    EXPECT_EQ(p.size, c.wantSize) << c.page << "/" << c.size;
    EXPECT_EQ(p.total, 120);
    ASSERT_EQ(p.entries.size(), c.count) << c.page << "/" << c.size;
    // An empty page has no first entry to look at.
    if (c.first) {
      EXPECT_EQ(p.entries[0].user, c.first);
    }
  }
}

// Two of the lines decode: the one with spaces around it and the one with only a time, whose other
// fields keep their defaults. Text that is not JSON, a blank line, a status given as a string and
// a cut-off object are passed over and left out of the total.
TEST(AuditPaging, SkipsLinesThatDoNotDecode) {
  TempRoot root;
  auto path = auditlog::auditPath(root.dir);
  ASSERT_TRUE(platform::makeDirs(path.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(path,
                                        "not json\n"
                                        "  {\"user\":\"spaced\",\"status\":401}  \n"
                                        "\n"
                                        "{\"user\":\"a\",\"status\":\"200\"}\n"
                                        "{\"user\":\"half\"\n"
                                        "{\"time\":\"t\"}\n",
                                        std::filesystem::perms(0644)));
  auto p = auditlog::readAuditPage(path, 1, 50);
  ASSERT_EQ(p.total, 2);
  // Newest first: the file's last line comes before the spaced one.
  EXPECT_EQ(p.entries[0].time, "t");
  EXPECT_EQ(p.entries[0].status, 0);
  EXPECT_EQ(p.entries[1].user, "spaced");
  EXPECT_EQ(p.entries[1].status, 401);

  // A missing file reads as an empty log, and page and size are still brought into range: 0 and 0
  // become 1 and 50.
  auto missing = auditlog::readAuditPage(root.dir / "none.log", 0, 0);
  EXPECT_EQ(missing.total, 0);
  EXPECT_EQ(missing.page, 1);
  EXPECT_EQ(missing.size, 50);
}

// Clearing removes the file itself rather than emptying it, and having nothing to remove counts as
// success.
TEST(AuditFile, Clear) {
  TempRoot root;
  EXPECT_TRUE(auditlog::clearAudit(root.dir)) << "a missing log clears fine";
  auditlog::appendAudit(root.dir, entry("admin"));
  ASSERT_TRUE(std::filesystem::exists(auditlog::auditPath(root.dir)));
  EXPECT_TRUE(auditlog::clearAudit(root.dir));
  EXPECT_FALSE(std::filesystem::exists(auditlog::auditPath(root.dir)));
  // A folder standing in the file's place cannot be removed when not empty.
  std::filesystem::create_directories(auditlog::auditPath(root.dir) / "x");
  auto st = auditlog::clearAudit(root.dir);
  ASSERT_FALSE(st);
  // The failure must name the path, so that the message tells what could not be removed.
  EXPECT_NE(st.error().message.find("audit.log"), std::string::npos);
}

}  // namespace
}  // namespace vq::auditlog
