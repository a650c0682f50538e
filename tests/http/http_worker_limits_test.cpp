// Handler threads under clients that send an upload's header and then
// nothing (a streamed body is read on a handler thread): the pool stays
// under its cap, queued requests are answered once threads come free, and
// idle threads end.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "http/envelope.h"
#include "server/router.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using vq::test::eventually;

// The server runs inside the test process: its threads are ours.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An upload that reads its body to the end on the handler's thread.
void addUploadRoute(server::Router& r, server::Server&) {
  RouteOptions upload;
  upload.guard = Guard::kOpen;
  upload.streamBody = true;
  r.handle(
      "POST", "/t/upload",
      [](server::Server&, Request& req, ResponseWriter& w) {
        char buf[4096];
        for (;;) {
          auto n = req.bodyReader->read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        writeOK(w);
      },
      upload);
}

TEST(HttpWorkerLimits, StalledBodiesStayUnderTheCapAndThreadsEnd) {
  constexpr std::size_t kCap = 8;
  test::TestServer::Options opts;
  opts.transport = [](TransportOptions& t) {
    t.handlerThreads = kCap;
    t.idleHandlerThreads = 1;
    t.handlerIdleTimeout = 200ms;
  };
  opts.beforeRun = [](server::Server& s) { s.addRoutesForTest(addUploadRoute); };
  test::TestServer ts(opts);
  const std::size_t base = threadCount();

  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  for (std::size_t i = 0; i < 3 * kCap; ++i) {
    auto c = std::make_unique<test::RawConnection>(ts.port());
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(
        c->send("POST /t/upload HTTP/1.1\r\nHost: "
                "localhost\r\nContent-Length: 1000\r\n\r\n{"));
    stalled.push_back(std::move(c));
  }
  // The cap is reached: every thread it allows waits on a body.
  EXPECT_TRUE(eventually([&] { return threadCount() >= base + kCap - 1; }))
      << "threads: " << threadCount() << ", before: " << base;
  auto queued = std::async(std::launch::async, [&] {
    test::HttpRequest req;
    req.target = "/api/session";
    return test::sendRequest(ts.port(), req);
  });
  // More time to start threads it must not start (one more is the client's).
  EXPECT_FALSE(eventually([&] { return threadCount() > base + kCap + 1; }, 500ms))
      << "threads: " << threadCount() << ", before: " << base;

  stalled.clear();
  auto res = queued.get();
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_TRUE(eventually([&] { return threadCount() <= base + 1; }))
      << "threads: " << threadCount() << ", before: " << base;
}

}  // namespace
}  // namespace vq::http
