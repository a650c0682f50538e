// What clients without a session can do to the audit log: long requests
// stay short lines, many addresses share one bound per minute, and every
// collapsed count reaches the file, by the timer and at stop.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "routes/routes.h"
#include "support/eventually.h"
#include "support/flood.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace vq::auditlog {
namespace {

using namespace std::chrono_literals;

// The requests a line stands for: the count of a collapsed line, else 1.
int64_t countOf(const auditlog::AuditEntry& e) {
  static const std::regex kCount("（共 (\\d+) 次）$");
  std::smatch m;
  if (std::regex_search(e.detail, m, kCount)) return std::stoll(m[1]);
  return 1;
}

std::vector<auditlog::AuditEntry> decodeLines(std::string_view text) {
  std::vector<auditlog::AuditEntry> out;
  for (auto line : splitFileLines(text)) {
    auto v = json::parse(line);
    auditlog::AuditEntry e;
    if (v && json::decode(*v, e)) out.push_back(e);
  }
  return out;
}

std::vector<auditlog::AuditEntry> fileEntries(const std::filesystem::path& root) {
  auto text = platform::readFile(auditlog::auditPath(root));
  return text ? decodeLines(*text) : std::vector<auditlog::AuditEntry>{};
}

int64_t anonymousCount(const std::vector<auditlog::AuditEntry>& entries) {
  int64_t n = 0;
  for (const auto& e : entries)
    if (!auditlog::auditSignedIn(e)) n += countOf(e);
  return n;
}

auditlog::AuditEntry anonymous(std::string time, std::string ip,
                               std::string detail = "POST /api/sites") {
  return auditlog::AuditEntry{std::move(time),   std::string(auditlog::kAuditAnonymous),
                              std::move(ip),     "站点管理",
                              std::move(detail), 401};
}

// The bound holds per minute of the clock: a flood whose lines are counted
// against one minute's bound is sent within one, waiting for the next
// minute when this one has too little left.
void awaitRoomInTheMinute(std::chrono::seconds room) {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::minutes>(now);
  if (next - now < room) std::this_thread::sleep_until(next + 100ms);
}

TEST(AuditBound, LongPathsLeaveShortLinesAndTheCountSurvives) {
  test::TestServer ts;
  awaitRoomInTheMinute(30s);
  const std::string longPath = "/api/" + std::string(900 * 1024, 'p');
  // Twelve each from eight addresses: ten in full and one collapsed line
  // each, within the minute's bound.
  ASSERT_EQ(test::postEach(
                ts.port(), 96, [](int i) { return fmt::format("127.0.0.{}", 11 + i % 8); },
                [&](int) { return longPath; }),
            96);
  auto page = auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 500).entries;
  ASSERT_EQ(anonymousCount(page), 96);
  int collapsed = 0;
  for (const auto& e : page) {
    EXPECT_LE(e.action.size(), 256u + std::string("…").size());
    EXPECT_TRUE(e.action.ends_with("…"));
    EXPECT_TRUE(e.detail.starts_with("POST /api/ppp"));
    if (countOf(e) > 1) {
      collapsed++;
      EXPECT_EQ(countOf(e), 2) << "the count follows the clipped detail";
      EXPECT_TRUE(e.detail.ends_with("…（共 2 次）")) << e.detail.substr(e.detail.size() - 40);
    } else {
      EXPECT_EQ(e.detail.size(), 1024u + std::string("…").size());
    }
  }
  EXPECT_EQ(collapsed, 8);
  auto before = platform::readFile(auditlog::auditPath(ts.root()));
  ASSERT_TRUE(before);
  EXPECT_LT(before->size(), 88u * 1600) << "no line much over 1.5 KB";

  // A signed-in write after the flood is appended: nothing written before
  // it is rewritten.
  auto admin = ts.loggedInClient();
  EXPECT_NE(admin.post("/api/audit-probe?after-flood", "{}").status, 0);
  auto after = platform::readFile(auditlog::auditPath(ts.root()));
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->starts_with(*before));
  auto added = decodeLines(after->substr(before->size()));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].detail, "POST /api/audit-probe?after-flood");
}

TEST(AuditBound, ManyAddressesShareOneBoundPerMinute) {
  test::TestServer ts;
  auto admin = ts.loggedInClient();
  // The trail before the flood: failed logins and signed-in writes.
  for (int i = 0; i < 3; i++) {
    auto c = ts.client();
    c.connectFrom("127.0.0.9");
    EXPECT_EQ(c.post("/api/login", R"({"username":"trail","password":"x"})").status, 401);
    EXPECT_NE(admin.post(fmt::format("/api/audit-probe?trail={}", i), "{}").status, 0);
  }
  constexpr int kAddresses = 2000;
  ASSERT_EQ(
      test::postEach(
          ts.port(), 2 * kAddresses,
          [](int i) { return fmt::format("127.1.{}.{}", (i % kAddresses) / 200, 1 + i % 200); },
          [](int) { return std::string("/api/sites"); }),
      2 * kAddresses);
  EXPECT_NE(admin.post("/api/audit-probe?after", "{}").status, 0);

  auto page = auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 500);
  // Everything is counted, and the flood took at most the bound of lines
  // (and one for the rest) in each minute it lasted.
  EXPECT_EQ(anonymousCount(page.entries), 3 + 2 * kAddresses);
  std::map<std::string, int> linesPerMinute;
  for (const auto& e : page.entries)
    if (!auditlog::auditSignedIn(e) && e.ip != "127.0.0.9") linesPerMinute[e.time.substr(0, 16)]++;
  for (const auto& [minute, lines] : linesPerMinute)
    EXPECT_LE(lines, auditlog::kAuditAnonymousLinesPerMinute + 1) << minute;
  EXPECT_TRUE(std::ranges::any_of(page.entries, [](const AuditEntry& e) {
    return e.ip == auditlog::kAuditManyClients && e.user == auditlog::kAuditAnonymous &&
           countOf(e) > 1;
  }));
  // The trail is all there.
  auto trailLogins = std::ranges::count_if(page.entries, [](const AuditEntry& e) {
    return e.ip == "127.0.0.9" && e.action == auditlog::kAuditLoginFailed && e.user == "trail";
  });
  EXPECT_EQ(trailLogins, 3);
  for (const char* detail : {"POST /api/audit-probe?trail=0", "POST /api/audit-probe?trail=1",
                             "POST /api/audit-probe?trail=2", "POST /api/audit-probe?after"}) {
    EXPECT_TRUE(std::ranges::any_of(page.entries, [&](const AuditEntry& e) {
      return e.detail == detail && auditSignedIn(e);
    })) << detail;
  }
}

TEST(AuditBound, BeyondTheBoundOneLineStandsForTheRestOfTheMinute) {
  test::TempDir root("vq-audit-bound");
  const std::string minute = "2026-12-15 11:00";
  for (int a = 0; a < 300; a++)
    for (int k = 0; k < 3; k++)
      auditlog::appendAudit(
          root.path(), anonymous(minute + ":00", fmt::format("198.51.{}.{}", a / 100, a % 100)));
  auditlog::appendAudit(root.path(), auditlog::AuditEntry{minute + ":30", "admin", "127.0.0.1",
                                                          "站点管理", "POST /api/sites?n=1", 200});
  auto written = fileEntries(root.path());
  // A hundred lines in full (33 addresses three times, the 34th once), then
  // the signed-in one: nothing of the flood takes its place.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(auditlog::kAuditAnonymousLinesPerMinute) + 1);
  EXPECT_EQ(written.back().user, "admin");
  EXPECT_EQ(written[99].ip, "198.51.0.33");
  // The next minute writes the line for the rest, and begins in full again.
  auditlog::appendAudit(root.path(), anonymous("2026-12-15 11:01:00", "198.51.2.99"));
  written = fileEntries(root.path());
  ASSERT_EQ(written.size(), 103u);
  EXPECT_EQ(written[101].ip, auditlog::kAuditManyClients);
  EXPECT_EQ(written[101].detail, "POST /api/sites（共 800 次）");
  EXPECT_EQ(written[101].time, minute + ":00");
  EXPECT_EQ(written[102].ip, "198.51.2.99");
  EXPECT_EQ(anonymousCount(written), 901);
}

TEST(AuditBound, TheTimerWritesAMinuteThatIsOver) {
  test::TestServer ts;
  // Fifteen requests of a minute long past, and nothing after them.
  for (int i = 0; i < 15; i++)
    auditlog::appendAudit(ts.root(), anonymous("2026-12-15 09:00:00", "10.9.9.9"));
  ASSERT_EQ(fileEntries(ts.root()).size(), 10u);
  ASSERT_TRUE(test::eventually([&] { return fileEntries(ts.root()).size() == 11; }, 30s));
  auto written = fileEntries(ts.root());
  EXPECT_EQ(written.back().detail, "POST /api/sites（共 5 次）");
  EXPECT_EQ(auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 50).total, 11)
      << "nothing held twice";
}

TEST(AuditBound, HeldCountsReachTheFileAtStop) {
  test::TempDir root("vq-audit-stop");
  config::Shared shared;
  shared.cfg.port = 0;
  shared.cfg.panel.bind = "127.0.0.1";
  auto server = server::Server::create(root.path(), shared, nullptr, routes::registerAllRoutes);
  std::thread runner([&] { EXPECT_TRUE(server->run()); });
  const uint16_t port = server->waitListeningForTest();
  ASSERT_NE(port, 0);
  constexpr int kRequests = 3000;
  ASSERT_EQ(test::postEach(
                port, kRequests, [](int) { return std::string("127.0.0.7"); },
                [](int) { return std::string("/api/sites"); }),
            kRequests);
  server->stopForTest();
  runner.join();
  server.reset();
  EXPECT_EQ(anonymousCount(fileEntries(root.path())), kRequests);
}

}  // namespace
}  // namespace vq::auditlog
