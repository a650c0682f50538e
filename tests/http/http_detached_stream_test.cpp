// Answers that outlive their handler (ResponseWriter::detach): bytes
// offered from any thread reach the client in order, the end of the stream
// leaves the connection usable, a client that leaves cancels the request,
// and no handler thread is held meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "http/envelope.h"
#include "server/router.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using vq::test::RawConnection;
using vq::test::TestServer;

// What the handler, the cancel callbacks and the test thread share. The routes keep a pointer to
// this object, so each test declares it before its TestServer, which is then destroyed first.
struct Streams {
  std::mutex mu;  // guards list and cancelled
  std::vector<std::shared_ptr<AsyncStream>> list;
  int cancelled = 0;

  // Hands out a shared_ptr copy, so the caller can use the stream after the lock is released. An
  // index not yet filled gives null.
  std::shared_ptr<AsyncStream> at(std::size_t i) {
    std::lock_guard lock(mu);
    return i < list.size() ? list[i] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return list.size();
  }
  int cancels() {
    std::lock_guard lock(mu);
    return cancelled;
  }

  TestServer::Options options(StreamOptions so) {
    TestServer::Options o;
    // One handler thread: a stream that held it would block every other
    // request.
    o.transport = [](TransportOptions& t) { t.handlerThreads = 1; };
    o.beforeRun = [this, so](server::Server& s) {
      s.addRoutesForTest([this, so](server::Router& r, server::Server&) {
        RouteOptions open{.guard = Guard::kOpen};
        r.handle(
            "GET", "/t/fast", [](server::Server&, Request&, ResponseWriter& w) { writeOK(w); },
            open);
        r.handle(
            "GET", "/t/detach",
            [this, so](server::Server&, Request& req, ResponseWriter& w) {
              // Set before detach, because the type has to be in the head that the client receives
              // for the stream.
              w.header().set("Content-Type", "text/event-stream");
              auto stream = w.detach(so);
              if (!stream) return writeErr(w, 500, "no stream");
              // Registered before this handler locks mu: the callback locks it too, and one thread
              // must not lock a std::mutex twice.
              req.context->onCancel([this] {
                std::lock_guard lock(mu);
                cancelled++;
              });
              std::lock_guard lock(mu);
              // The list keeps the stream alive after the handler returns and lets the test reach
              // it.
              list.push_back(stream);
            },
            open);
      });
    };
    return o;
  }
};

TEST(HttpDetachedStream, BytesFlowAfterTheHandlerAndTheEndKeepsTheConnection) {
  Streams s;
  TestServer ts(s.options({}));
  RawConnection c(ts.port());
  ASSERT_TRUE(c.send("GET /t/detach HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("\r\n\r\n", 10s));
  EXPECT_NE(c.received().find("Transfer-Encoding: chunked"), std::string::npos) << c.received();
  EXPECT_NE(c.received().find("Content-Type: text/event-stream"), std::string::npos);
  // The head may reach the client before the handler has stored the stream, and at(0) would then
  // be null.
  ASSERT_TRUE(test::eventually([&] { return s.count() == 1; }));
  auto stream = s.at(0);

  // Other requests are answered by the only handler thread meanwhile.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ts.client().get("/t/fast").status, 200);

  // Offered from a thread that is neither the handler's nor the test's. The join settles the
  // order: one is queued before two is offered.
  std::thread other([&] { EXPECT_TRUE(stream->offer("data: one\n\n")); });
  other.join();
  ASSERT_TRUE(c.readUntil("data: one\n\n", 10s)) << c.received();
  EXPECT_TRUE(stream->offer("data: two\n\n"));
  stream->end("data: last\n\n");
  EXPECT_FALSE(stream->offer("late"));
  // The first line break closes the last chunk, and the zero chunk ends the body. Without it the
  // client could not tell where the next answer on this connection begins.
  ASSERT_TRUE(c.readUntil("data: last\n\n\r\n0\r\n\r\n", 10s)) << c.received();
  EXPECT_LT(c.received().find("data: two"), c.received().find("data: last"));

  // The same connection carries the next request.
  ASSERT_TRUE(c.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(c.readUntil("{\"ok\":true}\n", 10s)) << c.received();
  // A stream ended by the server does not count as cancelled.
  EXPECT_EQ(s.cancels(), 0);
}

TEST(HttpDetachedStream, ManyIdleStreamsHoldNoHandlerThread) {
  Streams s;
  TestServer ts(s.options({}));
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 20; ++i) {
    // Kept in the vector so that all 20 connections stay open together; a closed one would cancel
    // its stream.
    conns.push_back(std::make_unique<RawConnection>(ts.port()));
    ASSERT_TRUE(conns.back()->send("GET /t/detach HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(conns.back()->readUntil("\r\n\r\n", 10s));
  }
  EXPECT_EQ(ts.client().get("/t/fast").status, 200);
  ASSERT_TRUE(test::eventually([&] { return s.count() == 20; }));
  for (std::size_t i = 0; i < 20; ++i) EXPECT_TRUE(s.at(i)->offer("x"));
  // One byte arrives as a chunk of its own: the size 1, a line break, the byte, a line break.
  for (auto& c : conns) EXPECT_TRUE(c->readUntil("1\r\nx\r\n", 10s)) << c->received();
}

TEST(HttpDetachedStream, ClientLeavingCancelsAndRefusesLaterBytes) {
  Streams s;
  TestServer ts(s.options({}));
  {
    RawConnection c(ts.port());
    ASSERT_TRUE(c.send("GET /t/detach HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("\r\n\r\n", 10s));
    // Waited for inside the block, so the stream is stored before c is destroyed and the client
    // leaves.
    ASSERT_TRUE(test::eventually([&] { return s.count() == 1; }));
  }
  EXPECT_TRUE(test::eventually([&] { return s.cancels() == 1; }));
  // Polled, since the server may still accept bytes for a moment before it refuses them.
  EXPECT_TRUE(test::eventually([&] { return !s.at(0)->offer("x"); }));
}

TEST(HttpDetachedStream, HeartbeatAndStopOfTheServer) {
  Streams s;
  TestServer ts(s.options({.heartbeat = 50ms, .heartbeatBytes = ": keep-alive\n\n"}));
  RawConnection c(ts.port());
  ASSERT_TRUE(c.send("GET /t/detach HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Nothing is offered here, so these bytes can come only from the 50 ms heartbeat. The final line
  // break is the end of its chunk.
  ASSERT_TRUE(c.readUntil(": keep-alive\n\n\r\n", 10s)) << c.received();
  ts.stop();
  // Read once without waiting: stop must have run the cancel callback by the time it returns.
  EXPECT_EQ(s.cancels(), 1);
  EXPECT_TRUE(c.readUntilClosed(10s));
}

}  // namespace
}  // namespace vq::http
