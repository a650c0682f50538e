// What a client without a login could do to the panel through its one
// socket, each found on a build with AddressSanitizer: end the process,
// leak connections, starve the handler threads, lose pipelined requests;
// and what a killed save leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auditlog/audit.h"
#include "http/envelope.h"
#include "platform/file.h"
#include "server/router.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "vq_test_paths.h"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using vq::test::eventually;
using vq::test::RawConnection;
using vq::test::TestServer;

constexpr std::string_view kWrongLogin = R"({"username":"admin","password":"wrong"})";

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The server runs inside the test process: its sockets are ours.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string post(std::string_view target, std::string_view body,
                 std::string_view extra = "Content-Type: application/json\r\n") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\n{}Content-Length: {}\r\n\r\n{}",
                     target, extra, body.size(), body);
}

// A short request on its own connection: a starved panel fails it fast.
test::HttpResponse quick(uint16_t port, std::string method, std::string target,
                         std::string body = {}, std::string cookie = {}) {
  test::HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  req.sendBody = req.method != "GET";
  req.timeout = 5s;
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!cookie.empty()) req.headers.emplace_back("Cookie", "vq_sid=" + cookie);
  return test::sendRequest(port, req);
}

TEST(HttpFaults, OversizedChunkTrailerIsAnsweredAndThePanelGoesOn) {
  TestServer ts;
  // The trailer's one field is longer than a field may be in Beast's own
  // container, which threw on the worker thread.
  std::string body = "0\r\nT: " + std::string(65534, 'v') + "\r\n\r\n";
  for (std::string_view target : {"/api/login", "/api/overview"}) {
    RawConnection c(ts.port());
    ASSERT_TRUE(
        c.send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Type: application/json\r\n\r\n{}",
                           target, body)));
    ASSERT_TRUE(c.readUntil("\r\n\r\n", 10s)) << target;
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 4")) << c.received().substr(0, 80);
  }
  EXPECT_EQ(quick(ts.port(), "GET", "/api/session").status, 200);
}

TEST(HttpFaults, HeaderLinesOver64KiBAreAnsweredAndNoConnectionIsLeft) {
  TestServer ts;
  // Every network thread's event loop opens its descriptors with its first
  // connection.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(quick(ts.port(), "GET", "/api/session").status, 200);
  const std::size_t before = openDescriptors();
  const std::string longName = "X-" + std::string(70 * 1024, 'n');
  const std::string longValue(70 * 1024, 'v');
  for (int i = 0; i < 20; ++i) {
    RawConnection c(ts.port());
    ASSERT_TRUE(c.send("GET /api/session HTTP/1.1\r\nHost: localhost\r\n" + longName +
                       ": v\r\nX-Long: " + longValue + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed(10s)) << "request " << i << " got no answer";
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK")) << c.received().substr(0, 80);
  }
  // The server's side of every connection is closed as well.
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " descriptors, " << before << " before";
}

TEST(HttpFaults, StalledBodiesHoldNoHandlerThread) {
  constexpr std::size_t kCap = 4;
  TestServer::Options opts;
  opts.transport = [](TransportOptions& t) { t.handlerThreads = kCap; };
  TestServer ts(opts);
  auto session = ts.loggedInClient();

  // Bodies announced as 100 bytes of which 5 come, three times the cap of
  // each kind: read by the route (login), refused without reading (405 for
  // a path of another method, 401 before a protected route).
  struct Stalled {
    std::string target;
    std::string answer;  // what comes at once; empty for a body still awaited
  };
  const Stalled kinds[] = {
      {"/api/login", ""},
      {"/api/overview", "HTTP/1.1 405"},
      {"/api/logout", "HTTP/1.1 401"},
  };
  std::vector<std::pair<std::unique_ptr<RawConnection>, std::string>> stalled;
  for (const auto& k : kinds) {
    for (std::size_t i = 0; i < 3 * kCap; ++i) {
      auto c = std::make_unique<RawConnection>(ts.port());
      ASSERT_TRUE(
          c->send(fmt::format("POST {} HTTP/1.1\r\nHost: "
                              "localhost\r\nContent-Type: application/json\r\n"
                              "Content-Length: 100\r\n\r\n{{\"a\":",
                              k.target)));
      stalled.emplace_back(std::move(c), k.answer);
    }
  }
  // Requests that need a handler thread are still served.
  EXPECT_EQ(quick(ts.port(), "POST", "/api/login", std::string(kWrongLogin)).status, 401);
  EXPECT_EQ(quick(ts.port(), "GET", "/api/overview", {}, session.sid()).status, 200);
  EXPECT_EQ(quick(ts.port(), "GET", "/api/session").status, 200);
  // A refusal is sent at once and its connection closed, the body unread.
  for (auto& [c, answer] : stalled) {
    if (answer.empty()) continue;
    EXPECT_TRUE(c->readUntilClosed(10s)) << answer;
    EXPECT_TRUE(c->received().starts_with(answer)) << c->received().substr(0, 80);
  }
}

TEST(HttpFaults, FailedLoginPauseHoldsNoThread) {
  TestServer::Options opts;
  opts.transport = [](TransportOptions& t) { t.handlerThreads = 1; };
  TestServer ts(opts);
  auto session = ts.loggedInClient();
  std::vector<std::future<test::HttpResponse>> logins;
  // Each from an address of its own: the login throttle lets one address
  // have only one attempt checked at a time.
  for (int i = 0; i < 10; ++i) {
    logins.push_back(std::async(std::launch::async, [&, i] {
      auto c = ts.client();
      c.connectFrom(fmt::format("127.0.0.{}", 10 + i));
      return c.post("/api/login", std::string(kWrongLogin));
    }));
  }
  // Every failure is recorded before its pause begins.
  auto recorded = [&] {
    return auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 50).entries.size();
  };
  ASSERT_TRUE(eventually([&] { return recorded() >= 10; }, 20s)) << recorded();
  // The one handler thread is free: a request after them is answered while
  // the last of them still waits out its pause.
  EXPECT_EQ(session.get("/api/overview").status, 200);
  EXPECT_TRUE(std::ranges::any_of(logins, [](auto& f) {
    return f.wait_for(0ms) != std::future_status::ready;
  })) << "the overview waited for the failed logins";
  for (auto& f : logins) EXPECT_EQ(f.get().status, 401);
}

TEST(HttpFaults, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  TestServer ts;
  RawConnection c(ts.port());
  std::string all;
  for (int i = 0; i < 5; ++i) all += post("/api/login", kWrongLogin);
  all += "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(c.send(all));
  c.shutdownSend();
  ASSERT_TRUE(c.readUntilClosed(20s)) << c.received();
  EXPECT_EQ(count(c.received(), "HTTP/1.1 401 Unauthorized"), 5u) << c.received();
  EXPECT_EQ(count(c.received(), "HTTP/1.1 200 OK"), 1u) << c.received();
}

TEST(HttpFaults, DeeplyNestedValueIsWrittenBack) {
  TestServer::Options opts;
  opts.beforeRun = [](server::Server& s) {
    s.addRoutesForTest([](server::Router& r, server::Server&) {
      RouteOptions open;
      open.guard = Guard::kOpen;
      r.handle(
          "POST", "/t/echo",
          [](server::Server&, Request& req, ResponseWriter& w) {
            auto v = readBodyValue(req);
            if (!v) return writeErr(w, 400, v.error().message);
            writeJSON(w, 200, *v);
          },
          open);
    });
  };
  TestServer ts(opts);
  // As deep as the reader takes; the writer recursed once per level.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  auto res = ts.client().post("/t/echo", deep);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, deep + "\n");
}

TEST(HttpFaults, TemporariesOfCutOffSavesAreRemovedAtStart) {
  test::TempDir root;
  const int port = test::freeLoopbackPort();
  const std::filesystem::path dir = root.path() / "panel" / "config";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json")
      << fmt::format(R"({{"port": {}, "panel": {{"bind": "127.0.0.1"}}}})", port);
  const std::filesystem::path stale[] = {dir / "config.json.tmp-0123456789abcdef",
                                         dir / "pwd.conf.tmp-fedcba9876543210"};
  // Not of this naming, or not of these two files: left alone.
  const std::filesystem::path kept[] = {dir / "config.json.tmp-mine",
                                        dir / "config.json.tmp-0123456789ABCDEF",
                                        dir / "notes.txt.tmp-0123456789abcdef", dir / "notes.txt"};
  for (const auto& p : stale) std::ofstream(p) << "{";
  for (const auto& p : kept) std::ofstream(p) << "x";

  test::ChildProcess panel(VQ_BINARY, {"-root", root.path().string()},
                           root.path() / "panel-test.log");
  ASSERT_TRUE(panel.started()) << panel.error();
  ASSERT_TRUE(panel.waitPort(port)) << panel.log();
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace
}  // namespace vq::http
