// Clients without a session cannot push the administrators' entries out of
// the audit log: their floods are collapsed per client and minute, and the
// cut back keeps the signed-in entries first.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vq::auditlog {
namespace {

// The requests a line stands for: the count of a collapsed line, else 1.
int64_t countOf(const auditlog::AuditEntry& e) {
  static const std::regex kCount("（共 (\\d+) 次）$");
  std::smatch m;
  if (std::regex_search(e.detail, m, kCount)) return std::stoll(m[1]);
  return 1;
}

std::vector<auditlog::AuditEntry> fileEntries(const std::filesystem::path& root) {
  std::vector<auditlog::AuditEntry> out;
  std::ifstream in(auditlog::auditPath(root));
  for (std::string l; std::getline(in, l);) {
    auto v = json::parse(l);
    auditlog::AuditEntry e;
    if (v && json::decode(*v, e)) out.push_back(e);
  }
  return out;
}

// Every entry the page query shows, newest first.
std::vector<auditlog::AuditEntry> pageEntries(const std::filesystem::path& root) {
  std::vector<auditlog::AuditEntry> all;
  for (int64_t p = 1;; p++) {
    auto part = auditlog::readAuditPage(auditlog::auditPath(root), p, 500).entries;
    if (part.empty()) return all;
    all.insert(all.end(), part.begin(), part.end());
  }
}

// Small bound on the file, so that a few thousand lines cut it back, and
// still twice what the kept 500 and 500 lines of these tests take.
constexpr std::uintmax_t kSmallBound = 256 * 1024;
struct SmallAuditFile {
  SmallAuditFile() { auditlog::setAuditMaxBytesForTest(kSmallBound); }
  ~SmallAuditFile() { auditlog::setAuditMaxBytesForTest(0); }
};

// Asserts that the signed-in details are the last `total` numbered ones,
// without a gap, at least the 500 that a cut back keeps.
void expectLastNumbered(const std::vector<std::string>& details, std::string_view prefix,
                        int total) {
  ASSERT_GE(details.size(), 500u);
  ASSERT_LT(details.size(), static_cast<std::size_t>(total)) << "the file was never cut back";
  const int first = total - static_cast<int>(details.size());
  for (std::size_t i = 0; i < details.size(); i++)
    EXPECT_EQ(details[i], fmt::format("{}{}", prefix, first + static_cast<int>(i)));
}

TEST(AuditFlood, TenMinutesOfFloodLeaveTheLastSignedInEntries) {
  SmallAuditFile small;
  test::TempDir root("vq-audit-flood");
  const char* floods[] = {"203.0.113.7", "198.51.100.2", "2001:db8::9"};
  int signedIn = 0;
  for (int minute = 0; minute < 10; minute++) {
    for (int second = 0; second < 60; second++) {
      std::string time = fmt::format("2026-12-15 10:{:02d}:{:02d}", minute, second);
      for (int k = 0; k < 5; k++)
        auditlog::appendAudit(
            root.path(),
            auditlog::AuditEntry{time, "admin", "127.0.0.1", "站点管理",
                                 fmt::format("POST /api/sites?n={}", signedIn++), 200});
      for (const char* ip : floods) {
        for (int i = 0; i < 5; i++) {
          auditlog::appendAudit(
              root.path(), auditlog::AuditEntry{time, std::string(auditlog::kAuditAnonymous), ip,
                                                "站点管理", "POST /api/sites", 401});
          auditlog::appendAudit(root.path(), auditlog::AuditEntry{time, "guess", ip, "登录失败",
                                                                  "POST /api/login", 401});
        }
      }
    }
  }
  auto page = pageEntries(root.path());
  std::vector<std::string> signedDetails;
  std::map<std::pair<std::string, std::string>, int64_t> counts;  // address, minute
  std::map<std::pair<std::string, std::string>, int> lines;
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    if (it->user == "admin") {
      signedDetails.push_back(it->detail);
      continue;
    }
    // An IPv6 client's collapsed line stands for its /64.
    std::pair key{auditlog::clientKey(it->ip), it->time.substr(0, 16)};
    counts[key] += countOf(*it);
    lines[key]++;
  }
  // The cut back kept the last 500 signed-in entries; the later ones follow.
  expectLastNumbered(signedDetails, "POST /api/sites?n=", signedIn);
  EXPECT_LE(std::filesystem::file_size(auditlog::auditPath(root.path())), kSmallBound);
  // The whole flood shows with its addresses and counts: per minute ten
  // lines in full and one collapsed line with the rest, of 600 requests.
  EXPECT_EQ(counts.size(), 30u);
  for (const char* ip : floods) {
    for (int minute = 0; minute < 10; minute++) {
      std::pair key{auditlog::clientKey(ip), fmt::format("2026-12-15 10:{:02d}", minute)};
      EXPECT_EQ(counts[key], 600) << ip << " " << key.second;
      EXPECT_EQ(lines[key], auditlog::kAuditAnonymousInFull + 1) << ip << " " << key.second;
    }
  }
  auto mixed = std::ranges::find_if(page, [](const AuditEntry& e) { return countOf(e) > 1; });
  ASSERT_NE(mixed, page.end());
  EXPECT_EQ(mixed->action, auditlog::kAuditAnonymousMixed)
      << "logins and other requests in one line";
  EXPECT_EQ(mixed->user, auditlog::kAuditAnonymous);
  EXPECT_EQ(mixed->detail, "POST /api/login（共 590 次）");

  // The collapsed lines are held until their minute is over, then written.
  auto before = fileEntries(root.path());
  EXPECT_TRUE(std::ranges::none_of(before, [](const AuditEntry& e) {
    return countOf(e) > 1 && e.time.starts_with("2026-12-15 10:09");
  }));
  auditlog::appendAudit(
      root.path(), auditlog::AuditEntry{"2026-12-15 10:10:00", "admin", "127.0.0.1", "站点管理",
                                        "POST /api/sites?n=last", 200});
  auto after = fileEntries(root.path());
  ASSERT_GE(after.size(), 4u);
  std::set<std::string> written;
  for (auto it = after.end() - 4; it != after.end() - 1; ++it) {
    EXPECT_EQ(countOf(*it), 590) << it->ip;
    written.insert(it->ip);
  }
  EXPECT_EQ(written, (std::set<std::string>{"203.0.113.7", "198.51.100.2", "2001:db8::/64"}));
  EXPECT_EQ(after.back().detail, "POST /api/sites?n=last");
  EXPECT_EQ(auditlog::readAuditPage(auditlog::auditPath(root.path()), 1, 500).total,
            static_cast<int64_t>(after.size()))
      << "nothing is held any more";

  ASSERT_TRUE(auditlog::clearAudit(root.path()));
  EXPECT_EQ(auditlog::readAuditPage(auditlog::auditPath(root.path()), 1, 50).total, 0);
}

TEST(AuditFlood, CutBackKeepsSignedInLinesFirst) {
  test::TempDir root("vq-audit-cut");
  auto path = auditlog::auditPath(root.path());
  ASSERT_TRUE(platform::makeDirs(path.parent_path()));
  std::string body;
  auto line = [](const AuditEntry& e) { return json::write(json::encode(AuditEntry(e))) + "\n"; };
  for (int i = 0; i < 6; i++) {
    body += line({"t", "admin", "127.0.0.1", "站点管理", fmt::format("s{}", i), 200});
    body += line({"t", std::string(auditlog::kAuditAnonymous), "10.0.0.1", "站点管理",
                  fmt::format("a{}", i), 401});
    body += line({"t", "x", "10.0.0.1", "登录失败", fmt::format("l{}", i), 401});
  }
  ASSERT_TRUE(platform::writeFileAtomic(path, body, std::filesystem::perms(0644)));
  auditlog::trimLogFile(path, 8);
  std::vector<std::string> kept;
  for (const auto& e : fileEntries(root.path())) kept.push_back(e.detail);
  // Every signed-in line, whatever number of others came after them.
  EXPECT_EQ(kept, (std::vector<std::string>{"s0", "s1", "s2", "a2", "l2", "s3", "a3", "l3", "s4",
                                            "a4", "l4", "s5", "a5", "l5"}));
  auditlog::trimLogFile(path, 3);
  kept.clear();
  for (const auto& e : fileEntries(root.path())) kept.push_back(e.detail);
  EXPECT_EQ(kept, (std::vector<std::string>{"s3", "s4", "l4", "s5", "a5", "l5"}));
}

TEST(AuditFlood, FloodThroughSocketsKeepsTheAdministratorsEntries) {
  SmallAuditFile small;
  test::TestServer ts;
  auto admin = ts.loggedInClient();
  constexpr int kSignedIn = 2500;
  constexpr int kFloodThreads = 64;
  constexpr int kEach = 40;
  std::atomic<int> logins{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodThreads; t++) {
    flood.emplace_back([&, t] {
      auto c = ts.client();
      if (t % 2 == 1) c.connectFrom("127.0.0.3");
      for (int i = 0; i < kEach; i++) {
        if (t % 2 == 0) {
          c.post("/api/sites", "{}");  // no session: 401
        } else {
          auto res = c.post("/api/login", R"({"username":"admin","password":"guess"})");
          if (res.status == 401 || res.status == 429) logins++;
        }
      }
    });
  }
  for (int i = 0; i < kSignedIn; i++) admin.post(fmt::format("/api/audit-probe?n={}", i), "{}");
  for (auto& f : flood) f.join();

  auto all = pageEntries(ts.root());
  std::vector<std::string> probes;
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::set<std::string>> minutes;
  std::map<std::string, int> lines;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (auditlog::auditSignedIn(*it)) {
      probes.push_back(it->detail);
      continue;
    }
    counts[it->ip] += countOf(*it);
    minutes[it->ip].insert(it->time.substr(0, 16));
    lines[it->ip]++;
  }
  expectLastNumbered(probes, "POST /api/audit-probe?n=", kSignedIn);
  EXPECT_LE(std::filesystem::file_size(auditlog::auditPath(ts.root())), kSmallBound);
  // The flood shows with its addresses and how much each sent.
  EXPECT_EQ(counts["127.0.0.1"], kFloodThreads / 2 * kEach);
  EXPECT_EQ(counts["127.0.0.3"], logins.load());
  for (const char* ip : {"127.0.0.1", "127.0.0.3"}) {
    EXPECT_LE(lines[ip],
              static_cast<int>(minutes[ip].size()) * (auditlog::kAuditAnonymousInFull + 1))
        << ip;
  }
}

}  // namespace
}  // namespace vq::auditlog
