// The transport on a real socket: header time-out, blocking handlers,
// keep-alive, streams, client departure, header and body limits, binding.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "http/envelope.h"
#include "http/http_server.h"
#include "routes/routes.h"
#include "server/router.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using vq::test::RawConnection;
using vq::test::TestServer;

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
  // open is set under the mutex so that a waiter between its check and its sleep cannot miss the
  // notify. The gate never closes again, so later waits return at once.
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Returns true if the gate is open, false if the limit ran out first. The predicate also covers
  // spurious wake-ups and a release that came before the wait.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
};

// The handlers capture this object, so it must outlive the server: declare the Fixture before the
// TestServer, so that it is destroyed after it.
struct Fixture {
  Gate gate;
  std::atomic<bool> cancelled{false};
  // Written on a handler thread and read by the test, hence atomic. -1 means that no upload was
  // read to its end, which 0 could not tell from an empty body.
  std::atomic<int64_t> streamed{-1};

  TestServer::Options options(std::function<void(vq::http::TransportOptions&)> transport = {}) {
    TestServer::Options o;
    o.transport = std::move(transport);
    o.beforeRun = [this](server::Server& s) {
      s.addRoutesForTest([this](server::Router& r, server::Server&) { addRoutes(r); });
    };
    return o;
  }

  void addRoutes(server::Router& r) {
    RouteOptions open;
    open.guard = Guard::kOpen;
    r.handle(
        "GET", "/t/fast", [](server::Server&, Request&, ResponseWriter& w) { writeOK(w); }, open);
    r.handle(
        "GET", "/t/block",
        [this](server::Server&, Request&, ResponseWriter& w) {
          // The limit keeps a test that fails before release() from hanging for good.
          gate.wait(30s);
          writeOK(w);
        },
        open);
    r.handle(
        "GET", "/t/stream",
        [this](server::Server&, Request&, ResponseWriter& w) {
          w.header().set("Content-Type", "text/event-stream");
          w.write("data: first\n\n");
          // Without this flush the first event could stay in the writer's buffer until the handler
          // returns, and the test would wait for it in vain.
          w.flush();
          gate.wait(30s);
          w.write("data: second\n\n");
        },
        open);
    r.handle(
        "GET", "/t/wait-cancel",
        [this](server::Server&, Request& req, ResponseWriter& w) {
          w.write("data: open\n\n");
          w.flush();
          // The cancel callback holds its own reference, so the gate stays alive even if the
          // callback runs after this handler has returned.
          auto done = std::make_shared<Gate>();
          req.context->onCancel([done] { done->release(); });
          // True only if the cancel came; running into the 30 seconds stores false.
          cancelled = done->wait(30s);
        },
        open);
    RouteOptions upload = open;
    upload.streamBody = true;
    // 16 MiB, between the 6 MiB upload that must pass and the 17 MiB one that must fail.
    upload.bodyLimit = 16 << 20;
    r.handle(
        "POST", "/t/upload",
        [this](server::Server&, Request& req, ResponseWriter& w) {
          char buf[64 * 1024];
          int64_t total = 0;
          for (;;) {
            // An error ends the upload with 400 and leaves streamed untouched, 0 marks the end of
            // the body, and any other value is the count of bytes now in buf.
            auto n = req.bodyReader->read(buf, sizeof buf);
            if (!n) return writeErr(w, 400, n.error().message);
            if (*n == 0) break;
            total += int64_t(*n);
          }
          streamed = total;
          writeOK(w, {{"bytes", total}});
        },
        upload);
    r.handle(
        "POST", "/t/echo-size",
        [](server::Server&, Request& req, ResponseWriter& w) {
          // This route does not stream, so the body is already complete in req.body when the
          // handler starts.
          writeOK(w, {{"bytes", req.body.size()}, {"tooLarge", req.bodyTooLarge}});
        },
        open);
  }
};

TEST(HttpTransport, HalfSentHeaderIsDroppedWithoutBlockingOthers) {
  Fixture f;
  TestServer ts(f.options([](TransportOptions& t) {
    t.headerTimeout = 300ms;
    // With a single network thread, a wait that blocked on the slow header would stall the other
    // client as well.
    t.networkThreads = 1;
  }));
  RawConnection slow(ts.port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\nX-Half: "));
  // Other clients are served while the slow header is pending.
  EXPECT_EQ(ts.client().get("/t/fast").status, 200);
  EXPECT_TRUE(slow.readUntilClosed(10s));
  // The connection is closed without an answer, not even an error status.
  EXPECT_EQ(slow.received(), "");
  // A connection that sends nothing at all is dropped the same way.
  RawConnection idle(ts.port());
  EXPECT_TRUE(idle.readUntilClosed(10s));
}

TEST(HttpTransport, IdleKeepAliveConnectionStaysOpen) {
  Fixture f;
  TestServer ts(f.options([](TransportOptions& t) { t.headerTimeout = 200ms; }));
  RawConnection c(ts.port());
  ASSERT_TRUE(c.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Reading to the end of the body makes sure the first answer is complete before the idle time
  // starts.
  ASSERT_TRUE(c.readUntil("{\"ok\":true}\n", 10s));
  // Idle for longer than the header may take: the time limit only starts
  // with the next request's first byte.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.readUntilClosed(10s));
  const std::string& all = c.received();
  // Looks for a second status line, starting one past the first. If there is no first one, npos +
  // 1 wraps to 0 and the search still finds nothing, so the check fails as it should.
  EXPECT_NE(all.find("HTTP/1.1 200 OK", all.find("HTTP/1.1 200 OK") + 1), std::string::npos) << all;
}

TEST(HttpTransport, BlockingHandlerDoesNotStallOthers) {
  Fixture f;
  TestServer ts(f.options([](TransportOptions& t) { t.networkThreads = 1; }));
  auto blocked = std::async(std::launch::async, [&] { return ts.client().get("/t/block"); });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ts.client().get("/t/fast").status, 200);
  // The blocked request must still be pending after the five fast ones. std::launch::async matters
  // here: a deferred call would not have started and would report another status.
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  // Must come before get(), which would otherwise wait until the handler's 30 seconds run out.
  f.gate.release();
  EXPECT_EQ(blocked.get().status, 200);
}

TEST(HttpTransport, KeepAliveAndPipelining) {
  Fixture f;
  TestServer ts(f.options());
  RawConnection c(ts.port());
  ASSERT_TRUE(c.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("{\"ok\":true}\n", 10s));
  // The same connection carries the next requests, two of them at once.
  ASSERT_TRUE(
      c.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "POST /t/echo-size HTTP/1.1\r\nHost: "
             "localhost\r\nContent-Length: 3\r\nConnection: "
             "close\r\n\r\nabc"));
  EXPECT_TRUE(c.readUntilClosed(10s));
  const std::string& all = c.received();
  std::size_t answers = 0;
  for (auto pos = all.find("HTTP/1.1 200 OK"); pos != std::string::npos;
       pos = all.find("HTTP/1.1 200 OK", pos + 1))
    ++answers;
  // One answer from the first request and two from the pair sent together. Only the last request
  // asks to close, so an early close would lower the count.
  EXPECT_EQ(answers, 3u) << all;
  EXPECT_NE(all.find("\"bytes\":3"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
}

TEST(HttpTransport, StreamIsFlushedBeforeTheHandlerEnds) {
  Fixture f;
  TestServer ts(f.options());
  RawConnection c(ts.port());
  ASSERT_TRUE(c.send("GET /t/stream HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The gate is still shut here, so the event can only have arrived while the handler was running.
  ASSERT_TRUE(c.readUntil("data: first\n\n", 10s)) << c.received();
  EXPECT_NE(c.received().find("Transfer-Encoding: chunked"), std::string::npos);
  // The handler does not set this header; the server must have added it before the flush sent the
  // header block.
  EXPECT_NE(c.received().find("X-Frame-Options: DENY"), std::string::npos);
  f.gate.release();
  // The "\r\n" after the event ends its chunk, and "0\r\n\r\n" closes the stream.
  ASSERT_TRUE(c.readUntil("data: second\n\n\r\n0\r\n\r\n", 10s)) << c.received();
}

TEST(HttpTransport, ClientLeavingCancelsTheRequest) {
  Fixture f;
  TestServer ts(f.options());
  {
    // The inner block ends the client: c is destroyed at its closing brace, while the handler
    // still waits.
    RawConnection c(ts.port());
    ASSERT_TRUE(c.send("GET /t/wait-cancel HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("data: open", 10s));
  }
  // The server notices the departure on its own threads, so the flag is polled rather than read
  // once.
  EXPECT_TRUE(test::eventually([&] { return f.cancelled.load(); }, 10s, 50ms));
}

TEST(HttpTransport, StopEndsWaitingHandlers) {
  Fixture f;
  TestServer ts(f.options());
  RawConnection c(ts.port());
  ASSERT_TRUE(c.send("GET /t/wait-cancel HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("data: open", 10s));
  ts.stop();
  // Read at once, without polling: stop() must both cancel the request and wait for its handler to
  // store the result.
  EXPECT_TRUE(f.cancelled);
}

TEST(HttpTransport, HeaderLimit) {
  Fixture f;
  TestServer ts(f.options());
  // Far beyond the 8 KiB a parser allows by default, within about 1 MiB.
  std::string field(60 * 1024, 'a');
  std::string head = "GET /t/fast HTTP/1.1\r\nHost: localhost\r\n";
  // Four fields of 60 KiB make about 240 KiB, which must be accepted.
  for (int i = 0; i < 4; ++i) head += "X-Big-" + std::to_string(i) + ": " + field + "\r\n";
  RawConnection ok(ts.port());
  ASSERT_TRUE(ok.send(head + "Connection: close\r\n\r\n"));
  EXPECT_TRUE(ok.readUntil("{\"ok\":true}", 10s)) << ok.received().substr(0, 200);

  // Twenty fields make about 1200 KiB, past the 1024 KiB of 1 MiB.
  for (int i = 4; i < 20; ++i) head += "X-Big-" + std::to_string(i) + ": " + field + "\r\n";
  RawConnection tooBig(ts.port());
  // The result is ignored because the server may answer and close before it has taken all the
  // bytes; only the 431 counts.
  tooBig.send(head + "\r\n");
  EXPECT_TRUE(tooBig.readUntil("HTTP/1.1 431 Request Header Fields Too Large", 10s))
      << tooBig.received().substr(0, 200);
}

TEST(HttpTransport, StreamedBodyAndContinue) {
  Fixture f;
  TestServer ts(f.options());
  std::string body(6 << 20, 'z');
  auto res = ts.client().request("POST", "/t/upload", body, {{"Content-Type", "application/zip"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(f.streamed, int64_t(body.size()));

  // Over the route's limit the reader fails.
  auto over = ts.client().request("POST", "/t/upload", std::string(17 << 20, 'z'),
                                  {{"Content-Type", "application/zip"}});
  EXPECT_EQ(over.status, 400);

  // A client that waits for "100 Continue" gets it when the handler reads.
  RawConnection c(ts.port());
  ASSERT_TRUE(
      c.send("POST /t/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
             "5\r\nExpect: 100-continue\r\n\r\n"));
  // The five body bytes are held back until this line arrives. If the handler's first read did not
  // trigger it, both sides would wait for each other.
  ASSERT_TRUE(c.readUntil("HTTP/1.1 100 Continue\r\n\r\n", 10s));
  ASSERT_TRUE(c.send("hello"));
  ASSERT_TRUE(c.readUntil("\"bytes\":5", 10s)) << c.received();
}

TEST(HttpTransport, ChunkedRequestBody) {
  Fixture f;
  TestServer ts(f.options());
  RawConnection c(ts.port());
  ASSERT_TRUE(
      c.send("POST /t/echo-size HTTP/1.1\r\nHost: "
             "localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  // Just the data counts, 3 + 2 bytes, not the chunk sizes and line ends.
  ASSERT_TRUE(c.readUntil("\"bytes\":5", 10s)) << c.received();
}

TEST(HttpTransport, BindFailsAfterTheAttempts) {
  namespace net = boost::asio;
  net::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor is bound and listening from here to the
  // end of the test, so each attempt to bind the same port fails.
  net::ip::tcp::acceptor holder(ioc, {net::ip::make_address("127.0.0.1"), 0});
  uint16_t taken = holder.local_endpoint().port();

  test::TempDir root;
  config::Shared shared;
  shared.cfg.port = taken;
  shared.cfg.panel.bind = "127.0.0.1";
  auto s = server::Server::create(root.path(), shared, nullptr, routes::registerAllRoutes);
  // Few attempts with a short delay keep the expected failure quick.
  s->transportForTest().bindAttempts = 3;
  s->transportForTest().bindRetryDelay = 10ms;
  auto st = s->run();
  ASSERT_FALSE(st);
  std::string want =
      fmt::format("面板地址 127.0.0.1:{} 监听失败: listen tcp 127.0.0.1:{}: bind: ", taken, taken);
  // Only the start is compared, because the text after "bind: " comes from the system.
  EXPECT_EQ(st.error().message.substr(0, want.size()), want) << st.error().message;
}

TEST(HttpTransport, ReleasedListenerFreesTheAddress) {
  Fixture f;
  TestServer ts(f.options());
  RawConnection kept(ts.port());
  ASSERT_TRUE(kept.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The answer proves that the server had accepted this connection before the listener is
  // released.
  ASSERT_TRUE(kept.readUntil("{\"ok\":true}\n", 10s));
  ts.server().releaseListener();

  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor other(ioc);
  boost::system::error_code ec;
  other.open(boost::asio::ip::tcp::v4());
  // The kept connection still uses the same local port. With address reuse, Linux allows the bind
  // beside it, but not beside a socket that is still listening, so the bind shows that the
  // listener is gone.
  other.set_option(boost::asio::socket_base::reuse_address(true));
  other.bind({boost::asio::ip::make_address("127.0.0.1"), ts.port()}, ec);
  EXPECT_FALSE(ec) << ec.message();
  other.close();

  // The connection accepted before goes on.
  ASSERT_TRUE(kept.send("GET /t/fast HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(kept.readUntilClosed(10s));
  const std::string& all = kept.received();
  EXPECT_NE(all.find("HTTP/1.1 200 OK", all.find("HTTP/1.1 200 OK") + 1), std::string::npos) << all;
}

TEST(HttpTransport, SplitHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host = "";
    uint16_t port = 0;
  };
  // 65536 is one more than a 16-bit port can hold. An IPv6 address needs its brackets, which are
  // removed from the host; without them "::1:80" is ambiguous and is refused.
  const Case cases[] = {
      {"0.0.0.0:18080", true, "0.0.0.0", 18080},
      {"[::1]:80", true, "::1", 80},
      {":8080", true, "", 8080},
      {"host:0", true, "host", 0},
      {"::1:80", false},
      {"host", false},
      {"host:65536", false},
      {"host:", false},
      {"host:8a", false},
  };
  for (const auto& c : cases) {
    std::string host;
    // Starts at 1 so that the "host:0" row shows the port was really written; with 0 here, an
    // untouched value would pass.
    uint16_t port = 1;
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace vq::http
