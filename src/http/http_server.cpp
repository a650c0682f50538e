#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/framing.h"
#include "http/http_response.h"
#include "http/http_workers.h"
#include "platform/os.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

namespace {

// Bytes asked of the socket at a time: few while a connection waits for
// its next request (a thousand idle connections should cost little
// memory), more once a body is under way.
constexpr std::size_t kIdleRead = 4 * 1024;
constexpr std::size_t kBodyRead = 64 * 1024;
// Room of the read buffer beyond the header limit: the end of a header and
// what followed it in the same read, or a chunk header of a body.
constexpr std::size_t kBufferSlack = 64 * 1024;
// A read buffer that grew past this for one request is given back before
// the connection idles.
constexpr std::size_t kKeepCapacity = 16 * 1024;
// How long a closing connection reads and drops what the client still
// sends, so that the close does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A handler still running after this has its client watched for leaving.
constexpr auto kWatchAfter = std::chrono::milliseconds(20);

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

// The request reader: Beast's parser, with the header kept in our own
// Headers (Beast's field container throws on a name or value over 64 KiB)
// and the body handed to the sink the connection chose: the request's
// string up to a cap, or the buffer of one BodyReader::read().
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // The body goes into Request::body; at cap bytes the parse stops with
  // error::body_limit and overflowed() is true.
  void bufferBody(std::size_t cap) {
    sink_ = Sink::kString;
    cap_ = cap;
  }
  // The next body bytes go to dst, room at most; error::need_buffer once
  // it is full.
  void streamInto(char* dst, std::size_t room) {
    sink_ = Sink::kBuffer;
    dst_ = dst;
    room_ = room;
    streamed_ = 0;
  }
  std::size_t streamed() const { return streamed_; }
  bool overflowed() const { return overflowed_; }
  int version() const { return version_; }

 private:
  enum class Sink { kNone, kString, kBuffer };

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // The trailer of a chunked body is read past, not kept.
    if (!is_header_done()) req_.headers.add(view(name), view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view in, error_code& ec) {
    switch (sink_) {
      case Sink::kString: {
        std::size_t n = std::min(in.size(), cap_ - std::min(cap_, req_.body.size()));
        req_.body.append(in.data(), n);
        if (req_.body.size() >= cap_) {
          overflowed_ = true;
          ec = bhttp::error::body_limit;
        }
        return n;
      }
      case Sink::kBuffer: {
        if (room_ == 0) {
          ec = bhttp::error::need_buffer;
          return 0;
        }
        std::size_t n = std::min(in.size(), room_);
        std::memcpy(dst_, in.data(), n);
        dst_ += n;
        room_ -= n;
        streamed_ += n;
        return n;
      }
      case Sink::kNone:
        break;
    }
    ec = bhttp::error::need_buffer;
    return 0;
  }

  Request& req_;
  int version_ = 11;
  Sink sink_ = Sink::kNone;
  std::size_t cap_ = 0;
  bool overflowed_ = false;
  char* dst_ = nullptr;
  std::size_t room_ = 0;
  std::size_t streamed_ = 0;
};

// A value handed from a network thread to the worker thread that waits
// for it.
template <class T>
class Handoff {
 public:
  void set(T v) {
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(v));
    }
    cv_.notify_one();
  }
  T wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;  // guards value_
  std::condition_variable cv_;
  std::optional<T> value_;
};

int defaultNetworkThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n == 0 ? 2u : n, 2u, 8u));
}

// An answer the transport gives by itself, ending the connection.
std::string refusalText(int status) {
  std::string text = fmt::format("{} {}", status, statusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, httpDate(), text.size(), text);
}

}  // namespace

struct HttpServer::Impl {
  struct Connection;
  struct Exchange;
  class StreamBodyReader;
  class DetachedStream;

  TransportOptions opts;
  std::vector<std::unique_ptr<net::io_context>> loops;  // loops[0] also accepts
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<std::size_t> nextLoop{0};
  std::atomic<uint16_t> boundPort{0};
  HttpApp app;
  WorkerPool workers;
  std::atomic<bool> serving{false};
  // Set once by stop(); read on every request without a lock.
  std::atomic<bool> stopping{false};
  // Requests handed to workers and not back yet. stop() waits for none:
  // a worker may be waiting for its connection's loop, which must run until
  // then. Reaching 0 is signalled under mu.
  std::atomic<int> running{0};

  std::mutex mu;  // guards conns and stopDone; signals stopped
  std::set<std::shared_ptr<Connection>> conns;
  bool stopDone = false;
  std::condition_variable stopped;

  void ensureLoops() {
    if (!loops.empty()) return;
    int n = opts.networkThreads > 0 ? opts.networkThreads : defaultNetworkThreads();
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  }
  void accept();
  void onAccept(error_code ec, tcp::socket socket, net::io_context& loop);
  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

// One request and its answer, from its first byte to the last byte sent.
struct HttpServer::Impl::Exchange {
  Request req;
  RouteOptions opts;
  int version = 11;
  bool keepAlive = true;
  bool expectContinue = false;
  bool continueSent = false;
  // The body is not read to its end: the connection closes after the
  // answer (a refusal before the body, a body over the limit).
  bool bodyUnread = false;
  bool dispatched = false;
  // While a worker runs the handler its flushes go out at once (through
  // the network thread); otherwise the bytes collect in tail, which the
  // network thread sends after the handler has returned.
  bool sendDirect = false;
  std::string tail;
  std::unique_ptr<WireWriter> writer;
  // Set when the handler detached its answer; the loop sends what it
  // queues until it ends.
  std::shared_ptr<DetachedStream> stream;
  bool streamAttached = false;  // the loop sends its bytes (its headers are out)
  bool streamEnded = false;
};

// One client connection. Everything that touches the socket, the buffer
// and the parser runs on the connection's own event loop (one thread); a
// worker thread that runs a handler asks that loop for body bytes and for
// its flushes and waits for the answer. Every completion is guarded: an
// exception ends the connection, never the loop.
struct HttpServer::Impl::Connection : std::enable_shared_from_this<Connection> {
  Impl& srv;
  net::io_context& loop;
  tcp::socket sock;
  // One direction of the socket: its pending operation and the deadline
  // that cancels it.
  struct Direction {
    explicit Direction(net::io_context& l) : timer(l) {}
    net::steady_timer timer;
    net::cancellation_signal cancel;
    uint64_t gen = 0;       // of the operation pending, or the last one
    uint64_t timedOut = 0;  // the operation whose deadline passed
    bool pending = false;
    bool timed = false;

    // Marks an operation started; `keep` holds the connection while the
    // deadline waits.
    uint64_t begin(Deadline at, std::shared_ptr<Connection> keep) {
      pending = true;
      timed = at.has_value();
      if (timed) {
        timer.expires_at(*at);
        timer.async_wait([this, keep = std::move(keep), g = gen + 1](error_code ec) {
          if (ec || g != gen || !pending) return;
          timedOut = g;
          cancel.emit(net::cancellation_type::all);
        });
      }
      return ++gen;
    }
    // The operation's outcome; timed_out when its deadline cancelled it.
    error_code end(uint64_t g, error_code ec) {
      pending = false;
      if (timed) timer.cancel();
      if (ec == net::error::operation_aborted && timedOut == g) ec = net::error::timed_out;
      return ec;
    }
  };

  Direction in, out;
  net::steady_timer answerTimer, watchTimer, heartbeatTimer;
  bool streamWriting = false;  // a write of queued stream bytes is pending
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  std::shared_ptr<Exchange> ex;
  std::string remote;
  std::string refusal;
  Deadline headerDeadline;
  SteadyClock::time_point lingerUntil;
  bool watching = false;  // the read that notices the client leaving is pending
  bool onWorker = false;  // a worker runs the current request's handler
  bool peerEOF = false;   // the client has sent its last byte
  bool closed = false;
  // Leading bytes of the buffer already found free of bare LFs while the
  // message waits for more.
  std::size_t lfChecked = 0;
  std::function<void()> afterWatch;  // runs once a cancelled watch has ended

  Connection(Impl& s, net::io_context& l, tcp::socket so)
      : srv(s),
        loop(l),
        sock(std::move(so)),
        in(l),
        out(l),
        answerTimer(l),
        watchTimer(l),
        heartbeatTimer(l),
        buffer(s.opts.headerLimit + kBufferSlack) {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = formatRemote(ep);
  }

  // A completion handler that keeps the connection alive and turns an
  // exception into the end of this connection alone.
  template <class F>
  auto guarded(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        self->failed(e.what());
      } catch (...) {
        self->failed("unknown exception");
      }
    };
  }

  void failed(std::string_view what) {
    logf("http: connection {}: {}", remote, what);
    try {
      if (!closed && ex && !ex->dispatched) return refuse(400);
    } catch (...) {
    }
    closeNow();
  }

  void start() {
    try {
      sock.non_blocking(true);
      headerDeadline = SteadyClock::now() + srv.opts.headerTimeout;
      beginRequest();
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }

  // Reads more bytes into the buffer; done(ec) has no error when some came.
  // Every pending read ends in done, also when the connection closes.
  template <class F>
  void readSome(std::size_t want, Deadline deadline, F done) {
    std::size_t room = buffer.max_size() - buffer.size();
    if (closed) return done(error_code(net::error::not_connected));
    if (room == 0) return done(error_code(net::error::no_buffer_space));
    auto space = buffer.prepare(std::min(want, room));
    const uint64_t gen = in.begin(deadline, shared_from_this());
    sock.async_read_some(
        space, net::bind_cancellation_slot(in.cancel.slot(),
                                           guarded([this, gen, done = std::move(done)](
                                                       error_code ec, std::size_t n) mutable {
                                             buffer.commit(n);
                                             ec = in.end(gen, ec);
                                             if (closed && !ec) ec = net::error::not_connected;
                                             done(ec);
                                           })));
  }

  // Sends all of data, which stays valid until done(ec); the write gives up
  // when the client takes nothing for the write idle time.
  template <class F>
  void writeAll(std::string_view data, F done) {
    if (closed) return done(error_code(net::error::not_connected));
    // Most answers fit the socket's buffer: sent at once, without a
    // deadline to set up. (The socket does not block: see start().)
    error_code now;
    std::size_t sent = sock.write_some(net::buffer(data.data(), data.size()), now);
    if (now == net::error::would_block || now == net::error::try_again) {
      now = {};
      sent = 0;
    }
    if (now || sent == data.size()) return done(now);
    data.remove_prefix(sent);
    const uint64_t gen =
        out.begin(SteadyClock::now() + srv.opts.writeIdleTimeout, shared_from_this());
    sock.async_write_some(net::buffer(data.data(), data.size()),
                          net::bind_cancellation_slot(
                              out.cancel.slot(), guarded([this, data, gen, done = std::move(done)](
                                                             error_code ec, std::size_t n) mutable {
                                ec = out.end(gen, ec);
                                if (closed && !ec) ec = net::error::not_connected;
                                if (!ec && n < data.size())
                                  return writeAll(data.substr(n), std::move(done));
                                done(ec);
                              })));
  }

  void consumed(std::size_t used) {
    if (used == 0) return;
    buffer.consume(used);
    lfChecked = 0;
  }

  // True when the incomplete message in the buffer holds a LF without its
  // CR: no line of a header or of a chunk's framing may end so.
  bool bareLFWaiting() {
    auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (holdsBareLF(text, lfChecked)) return true;
    lfChecked = text.size();
    return false;
  }

  void beginRequest() {
    lfChecked = 0;
    ex = std::make_shared<Exchange>();
    parser.emplace(ex->req);
    parser->header_limit(static_cast<std::uint32_t>(srv.opts.headerLimit));
    parser->body_limit(boost::none);
    readHeader();
  }

  // Feeds what the buffer holds to the parser. True once the message is
  // complete; false when it needs more bytes, when the sink is full (ec is
  // need_buffer) or when it failed (ec).
  bool feed(error_code& ec) {
    int idle = 0;
    while (buffer.size() > 0 && !parser->is_done()) {
      ec = {};
      std::size_t used = parser->put(buffer.data(), ec);
      consumed(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        // Beast looks for the CRLF CRLF that ends a chunked body's trailer
        // and would wait for it past a bare LF until the deadline.
        if (parser->chunked() && bareLFWaiting()) ec = bhttp::error::bad_line_ending;
        break;
      }
      if (ec) return false;
      // A parser that takes nothing twice in a row waits for more bytes.
      if (used > 0) {
        idle = 0;
      } else if (++idle > 1) {
        break;
      }
    }
    return parser->is_done();
  }

  void readHeader() {
    int idle = 0;
    while (buffer.size() > 0) {
      error_code ec;
      std::size_t used = parser->put(buffer.data(), ec);
      consumed(used);
      if (ec == bhttp::error::need_more) {
        if (bareLFWaiting()) return refuse(400);
        break;
      }
      if (ec) return refuse(ec == bhttp::error::header_limit ? 431 : 400);
      if (parser->is_header_done()) return onHeader();
      if (used == 0 && ++idle > 1) break;
    }
    // An idle connection has no deadline; the header's time starts with
    // its first byte.
    readSome(buffer.size() == 0 ? kIdleRead : kBodyRead, headerDeadline, [this](error_code ec) {
      if (ec == net::error::no_buffer_space) return refuse(431);
      if (ec) return closeNow();
      if (!headerDeadline) headerDeadline = SteadyClock::now() + srv.opts.headerTimeout;
      readHeader();
    });
  }

  void onHeader() {
    Exchange& x = *ex;
    Request& r = x.req;
    x.version = parser->version();
    r.versionMajor = x.version / 10;
    r.versionMinor = x.version % 10;
    r.remoteAddr = remote;
    x.keepAlive = parser->keep_alive();
    if (int status = framingRefusal(r.headers, x.version)) return refuse(status);
    if (!parseRequestTarget(r.target, r)) return refuse(400);
    x.opts = srv.app.bodyOptions ? srv.app.bodyOptions(r) : RouteOptions{};
    if (x.opts.streamBody) x.opts.mayBlock = true;
    x.expectContinue = x.version >= 11 && equalFoldAscii(r.header("Expect"), "100-continue");
    parser->eager(true);
    if (parser->is_done() || x.opts.streamBody) return dispatch();
    if (x.opts.bodyLimit == 0) {
      x.bodyUnread = true;
      return dispatch();
    }
    // One byte past the limit tells a body that is too large from one that
    // fills it exactly.
    parser->bufferBody(x.opts.bodyLimit + 1);
    if (x.expectContinue) {
      x.continueSent = true;
      return writeAll(kContinue, [this](error_code ec) {
        if (ec) return closeNow();
        readBody();
      });
    }
    readBody();
  }

  // A body within the route's in-memory limit, read before any handler
  // runs; it must keep arriving, or the connection ends.
  void readBody() {
    error_code ec;
    bool done = feed(ec);
    if (parser->overflowed()) {
      Request& r = ex->req;
      r.body.resize(ex->opts.bodyLimit);
      r.bodyTooLarge = true;
      ex->bodyUnread = true;
      return dispatch();
    }
    if (ec) return refuse(400);
    if (done) return dispatch();
    readSome(kBodyRead, SteadyClock::now() + srv.opts.bodyIdleTimeout, [this](error_code ec) {
      if (ec == net::error::no_buffer_space) return refuse(431);
      if (ec) return closeNow();
      readBody();
    });
  }

  void dispatch() {
    Exchange& x = *ex;
    x.dispatched = true;
    WireWriter::Setup setup;
    setup.head = x.req.method == "HEAD";
    setup.http10 = x.version < 11;
    setup.keepAlive = x.keepAlive && !x.bodyUnread;
    x.writer = std::make_unique<WireWriter>(
        setup, [this, e = ex.get()](std::string_view data) { return send(*e, data); });
    x.writer->setDetacher([this, e = ex.get()](const StreamOptions& o) { return detach(*e, o); });
    if (!x.opts.mayBlock) return runHere();
    toWorker();
  }

  bool send(Exchange& x, std::string_view data) {
    if (!x.sendDirect) {
      x.tail.append(data);
      return true;
    }
    // On the worker thread: the loop writes, the worker waits.
    Handoff<error_code> done;
    net::post(loop, [self = shared_from_this(), data, &done] {
      try {
        self->writeAll(data, [&done](error_code ec) { done.set(ec); });
      } catch (...) {
        done.set(net::error::fault);
        self->closeNow();
      }
    });
    if (done.wait()) {
      x.req.context->cancel();
      return false;
    }
    return true;
  }

  void runHandler(Exchange& x) {
    try {
      srv.app.handler(x.req, *x.writer);
      return;
    } catch (const std::exception& e) {
      logf("http: handler failed: {}", e.what());
    } catch (...) {
      logf("http: handler failed");
    }
    if (x.writer->status() == 0) writePlainError(*x.writer, 500, "500 Internal Server Error");
    x.writer->closeAfter();
  }

  void runHere() {
    runHandler(*ex);
    bool again = ex->writer->finish();
    afterHandler(again);
  }

  void toWorker() {
    // Counted before stopping is looked at: stop() sets it before it waits
    // for the count, so one of the two sees the other.
    srv.running++;
    if (srv.stopping) {
      released();
      return closeNow();
    }
    auto e = ex;
    e->sendDirect = true;
    bool taken = srv.workers.submit([self = shared_from_this(), e] { self->work(e); });
    if (!taken) {
      released();
      // With no handler thread to be had at all, the client is told at
      // once instead of waiting for an answer that never comes.
      return refuse(503);
    }
    onWorker = true;
    // Most handlers are done long before anyone could notice a client
    // leaving; only one that takes a while gets the read that watches.
    if (!e->opts.streamBody && parser->is_done()) {
      watchTimer.expires_after(kWatchAfter);
      watchTimer.async_wait(guarded([this, e](error_code ec) {
        if (ec || closed || !onWorker || ex != e) return;
        startWatch();
      }));
    }
  }

  void released() {
    if (srv.running.fetch_sub(1) != 1 || !srv.stopping) return;
    std::lock_guard lock(srv.mu);
    srv.stopped.notify_all();
  }

  void work(const std::shared_ptr<Exchange>& e);

  // Notices the client leaving while a worker runs the handler. Bytes that
  // arrive are the next request, kept in the buffer; the end of the stream
  // with nothing buffered is the client gone (or done sending), which
  // cancels the request's context; with requests buffered it is only the
  // client done sending, and they are still answered.
  void startWatch() {
    watching = true;
    readSome(kIdleRead, std::nullopt, [this](error_code ec) {
      watching = false;
      bool handlerDone = static_cast<bool>(afterWatch);
      if (ec && ec != net::error::operation_aborted) peerEOF = true;
      if (!handlerDone && peerEOF && buffer.size() == 0) ex->req.context->cancel();
      if (handlerDone) {
        auto next = std::move(afterWatch);
        afterWatch = nullptr;
        next();
      }
    });
  }

  void afterHandler(bool again) {
    if (closed) return;
    if (onWorker) {
      onWorker = false;
      watchTimer.cancel();
    }
    if (watching) {
      afterWatch = [this, again] { afterHandler(again); };
      in.cancel.emit(net::cancellation_type::all);
      return;
    }
    auto delay = ex->writer->answerDelay();
    if (delay.count() > 0) {
      answerTimer.expires_after(delay);
      answerTimer.async_wait(guarded([this, again](error_code ec) {
        if (ec || closed) return;
        sendTail(again);
      }));
      return;
    }
    sendTail(again);
  }

  void sendTail(bool again) {
    if (ex->tail.empty()) return finishExchange(again);
    writeAll(ex->tail, [this, again](error_code ec) {
      if (ec) return closeNow();
      finishExchange(again);
    });
  }

  void finishExchange(bool again) {
    Exchange& x = *ex;
    if (x.stream && !x.streamEnded) return attachStream();
    bool keep = again && !x.bodyUnread && !x.req.context->cancelled() && !srv.stopping;
    if (!keep) {
      x.req.context->cancel();
      return lingerClose();
    }
    ex.reset();
    parser.reset();
    if (buffer.size() > 0) {
      headerDeadline = SteadyClock::now() + srv.opts.headerTimeout;
      // A pipelined request may be answered at once: posted, so that a long
      // row of them does not nest calls without end.
      net::post(loop, guarded([this] {
                  if (!closed) beginRequest();
                }));
      return;
    } else {
      if (peerEOF) return lingerClose();
      headerDeadline.reset();
      if (buffer.capacity() > kKeepCapacity) buffer.shrink_to_fit();
    }
    beginRequest();
  }

  // A request the transport answers itself: the status, its text, and the
  // end of the connection.
  void refuse(int status) {
    if (closed) return;
    if (in.pending || out.pending || (ex && ex->writer && ex->writer->headersSent()))
      return closeNow();
    refusal = refusalText(status);
    writeAll(refusal, [this](error_code ec) {
      if (ec) return closeNow();
      lingerClose();
    });
  }

  // Ends a connection after its last answer: the client may still be
  // sending (a body nobody read, a request after "Connection: close"), so
  // what comes is read and dropped for a moment, lest closing reset the
  // connection before the client has read the answer.
  void lingerClose() {
    if (closed) return;
    if (in.pending) return closeNow();
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil = SteadyClock::now() + kLingerTime;
    discard();
  }

  void discard() {
    buffer.consume(buffer.size());
    readSome(kBodyRead, lingerUntil, [this](error_code ec) {
      if (ec) return closeNow();
      discard();
    });
  }

  void closeNow() {
    if (closed) return;
    closed = true;
    error_code ignored;
    in.timer.cancel();
    out.timer.cancel();
    answerTimer.cancel();
    watchTimer.cancel();
    heartbeatTimer.cancel();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    killStream();
    sock.close(ignored);
    if (ex) ex->req.context->cancel();
    srv.forget(shared_from_this());
  }

  // Detached answers (AsyncStream). The handler's thread makes the stream;
  // the loop takes it over once the handler has returned and its headers
  // have gone out.
  std::shared_ptr<AsyncStream> detach(Exchange& x, const StreamOptions& o);
  void killStream();
  void attachStream();
  void pumpStream();
  void armHeartbeat();
  void watchStreamClient();

  // A streamed body's next bytes for a worker's read (on the loop).
  template <class F>
  void streamRead(char* buf, std::size_t n, F done) {
    try {
      if (closed) return done(Result<std::size_t>(fail("http: connection closed")));
      Exchange& x = *ex;
      if (x.expectContinue && !x.continueSent) {
        x.continueSent = true;
        return writeAll(kContinue, [this, buf, n, done](error_code ec) mutable {
          if (ec) return done(Result<std::size_t>(fail(ec.message())));
          streamRead(buf, n, std::move(done));
        });
      }
      parser->streamInto(buf, n);
      error_code ec;
      feed(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return done(Result<std::size_t>(fail(ec.message())));
      std::size_t got = parser->streamed();
      if (got > 0 || parser->is_done()) return done(Result<std::size_t>(got));
      readSome(kBodyRead, SteadyClock::now() + srv.opts.bodyIdleTimeout,
               [this, buf, n, done](error_code ec) mutable {
                 if (ec == net::error::timed_out)
                   return done(Result<std::size_t>(fail("http: request body read timed out")));
                 if (ec == net::error::eof)
                   return done(Result<std::size_t>(fail("http: unexpected EOF in request body")));
                 if (ec) return done(Result<std::size_t>(fail(ec.message())));
                 streamRead(buf, n, std::move(done));
               });
    } catch (const std::exception& e) {
      done(Result<std::size_t>(fail(e.what())));
      closeNow();
    }
  }
};

// The body of a streaming route, read on the handler's thread: each read
// is done by the connection's loop under the body idle deadline.
class HttpServer::Impl::StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(std::shared_ptr<Connection> conn, std::size_t limit)
      : conn_(std::move(conn)), limit_(limit) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (finished_ || n == 0) return std::size_t(0);
    if (broken_) return fail(brokenBy_);
    if (read_ >= limit_) return fail("http: request body too large", std::string(kBodyTooLarge));
    n = std::min(n, limit_ - read_);
    Handoff<Result<std::size_t>> got;
    net::post(conn_->loop, [c = conn_, buf, n, &got] {
      c->streamRead(buf, n, [&got](Result<std::size_t> r) { got.set(std::move(r)); });
    });
    auto r = got.wait();
    if (!r) {
      broken_ = true;
      brokenBy_ = r.error();
      return r;
    }
    if (*r == 0) finished_ = true;
    read_ += *r;
    return r;
  }

  bool finished() const { return finished_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::size_t limit_;
  std::size_t read_ = 0;
  bool finished_ = false;
  bool broken_ = false;
  Error brokenBy_;
};

// The queue between the threads that offer bytes and the connection's
// loop, which alone writes them.
class HttpServer::Impl::DetachedStream final : public AsyncStream {
 public:
  DetachedStream(std::weak_ptr<Connection> conn, StreamOptions opts)
      : conn_(std::move(conn)), opts_(std::move(opts)) {}

  bool offer(std::string bytes) override {
    std::lock_guard lock(mu_);
    if (ending_ || dead_) return false;
    if (!queue_.empty() && queue_.back().size() + bytes.size() <= opts_.joinBelow) {
      queue_.back() += bytes;
      return true;
    }
    if (pending_ >= std::max<std::size_t>(opts_.queueLimit, 1)) return false;
    queue_.push_back(std::move(bytes));
    ++pending_;
    kickLocked();
    return true;
  }

  void end(std::string last) override {
    std::lock_guard lock(mu_);
    if (ending_ || dead_) return;
    if (!last.empty()) {
      queue_.push_back(std::move(last));
      ++pending_;
    }
    ending_ = true;
    kickLocked();
  }

  bool waitForRoom(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return room_.wait_for(lock, limit, [&] { return hasRoomLocked(); }) && !dead_ && !ending_;
  }

  const StreamOptions& options() const { return opts_; }

  // On the loop: the oldest pieces, up to kWriteBatchBytes (one at least),
  // and whether the answer ends after them. Batches stay small so that a
  // client reading at a modest rate shows progress (sent) often: a writer
  // waiting for room must not take a slow reader for a stuck one.
  std::vector<std::string> take(bool& endAfter) {
    std::lock_guard lock(mu_);
    kicked_ = false;
    std::vector<std::string> out;
    std::size_t bytes = 0;
    while (!queue_.empty() && (out.empty() || bytes + queue_.front().size() <= kWriteBatchBytes)) {
      bytes += queue_.front().size();
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    endAfter = ending_ && !dead_ && queue_.empty();
    return out;
  }
  // On the loop: n pieces have reached the socket.
  void sent(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      pending_ -= std::min(pending_, n);
    }
    room_.notify_all();
  }
  // The connection is gone: nothing more is taken.
  void kill() {
    {
      std::lock_guard lock(mu_);
      dead_ = true;
      queue_.clear();
    }
    room_.notify_all();
  }

 private:
  void kickLocked();
  bool hasRoomLocked() const {
    return dead_ || ending_ || pending_ < std::max<std::size_t>(opts_.queueLimit, 1);
  }

  std::weak_ptr<Connection> conn_;
  const StreamOptions opts_;
  std::mutex mu_;                 // guards everything below; a leaf lock
  std::condition_variable room_;  // signalled when pieces have been sent
  static constexpr std::size_t kWriteBatchBytes = 64 * 1024;
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;  // queued or being written
  bool kicked_ = false;      // a pump of the loop is posted and has not taken yet
  bool ending_ = false;
  bool dead_ = false;
};

void HttpServer::Impl::DetachedStream::kickLocked() {
  if (kicked_) return;
  auto conn = conn_.lock();
  if (!conn) return;
  kicked_ = true;
  net::post(conn->loop, conn->guarded([c = conn.get()] { c->pumpStream(); }));
}

std::shared_ptr<AsyncStream> HttpServer::Impl::Connection::detach(Exchange& x,
                                                                  const StreamOptions& o) {
  if (x.stream || x.req.method == "HEAD") return nullptr;
  x.stream = std::make_shared<DetachedStream>(weak_from_this(), o);
  return x.stream;
}

void HttpServer::Impl::Connection::killStream() {
  if (ex && ex->stream) ex->stream->kill();
}

void HttpServer::Impl::Connection::attachStream() {
  if (closed) return;
  ex->streamAttached = true;
  armHeartbeat();
  watchStreamClient();
  pumpStream();
}

// The client of a stream sends nothing more; the end of its side of the
// connection (or a failure) means it has gone away.
void HttpServer::Impl::Connection::watchStreamClient() {
  watching = true;
  readSome(kIdleRead, std::nullopt, [this](error_code ec) {
    watching = false;
    if (afterWatch) {
      auto next = std::move(afterWatch);
      afterWatch = nullptr;
      return next();
    }
    if (ec) return closeNow();
    watchStreamClient();
  });
}

void HttpServer::Impl::Connection::armHeartbeat() {
  const auto& o = ex->stream->options();
  if (o.heartbeat.count() <= 0) return;
  heartbeatTimer.expires_after(o.heartbeat);
  heartbeatTimer.async_wait(guarded([this, s = ex->stream](error_code ec) {
    if (ec || closed || !ex || ex->stream != s || ex->streamEnded) return;
    s->offer(s->options().heartbeatBytes);
    armHeartbeat();
  }));
}

void HttpServer::Impl::Connection::pumpStream() {
  // Offers made before the loop took the stream over wait for it.
  if (closed || !ex || !ex->stream || !ex->streamAttached || ex->streamEnded || streamWriting)
    return;
  bool endAfter = false;
  auto pieces = ex->stream->take(endAfter);
  Exchange& x = *ex;
  for (const auto& p : pieces) x.writer->write(p);
  if (!pieces.empty()) x.writer->flush();
  if (endAfter) {
    x.streamEnded = true;
    heartbeatTimer.cancel();
    bool again = x.writer->finishStream();
    auto finishing = [this, again] { sendTail(again); };
    if (watching) {
      afterWatch = finishing;
      in.cancel.emit(net::cancellation_type::all);
      return;
    }
    return finishing();
  }
  if (x.tail.empty()) return;
  streamWriting = true;
  writeAll(x.tail, [this, n = pieces.size(), s = x.stream](error_code ec) {
    streamWriting = false;
    if (ec) return closeNow();
    if (!ex || ex->stream != s) return;
    ex->tail.clear();
    s->sent(n);
    pumpStream();
  });
}

void HttpServer::Impl::Connection::work(const std::shared_ptr<Exchange>& e) {
  Exchange& x = *e;
  std::optional<StreamBodyReader> reader;
  if (x.opts.streamBody) {
    reader.emplace(shared_from_this(), x.opts.bodyLimit);
    x.req.bodyReader = &*reader;
  }
  if (!srv.stopping) runHandler(x);
  // An upload that was not read to its end cannot be followed by another
  // request on this connection.
  if (reader && !reader->finished()) {
    x.bodyUnread = true;
    x.writer->closeAfter();
  }
  x.sendDirect = false;
  bool again = x.writer->finish();
  released();
  net::post(loop, guarded([this, e, again] {
              if (ex != e) return;
              afterHandler(again);
            }));
}

void HttpServer::Impl::accept() {
  net::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor->async_accept(
      loop, [this, &loop](error_code ec, tcp::socket s) { onAccept(ec, std::move(s), loop); });
}

void HttpServer::Impl::onAccept(error_code ec, tcp::socket socket, net::io_context& loop) {
  if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or a connection that died in the queue: pause and
    // go on, the listener is still good.
    auto timer = std::make_shared<net::steady_timer>(*loops[0], std::chrono::milliseconds(50));
    timer->async_wait([this, timer](error_code) {
      if (acceptor->is_open()) accept();
    });
    return;
  }
  try {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, loop, std::move(socket));
    bool taken = false;
    {
      std::lock_guard lock(mu);
      if (!stopping && !stopDone) {
        conns.insert(conn);
        taken = true;
      }
    }
    if (taken) net::post(loop, [conn] { conn->start(); });
  } catch (const std::exception& e) {
    logf("http: accept: {}", e.what());
  }
  accept();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::configure(const TransportOptions& opts) {
  impl_->opts = opts;
  impl_->workers.setLimits({.maxThreads = opts.handlerThreads,
                            .keepThreads = opts.idleHandlerThreads,
                            .idleTimeout = opts.handlerIdleTimeout});
}

Status HttpServer::listen(const std::string& host, uint16_t port) {
  Impl& s = *impl_;
  s.ensureLoops();
  std::string shown =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  error_code ec;
  net::ip::address addr;
  if (host.empty()) {
    addr = net::ip::address_v4::any();
  } else {
    addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(*s.loops[0]);
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec || results.empty())
        return failf("listen tcp {}: lookup {}: {}", shown, host, ec ? ec.message() : "no address");
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, port);
  if (!s.acceptor) s.acceptor = std::make_unique<tcp::acceptor>(*s.loops[0]);
  tcp::acceptor& a = *s.acceptor;
  if (a.is_open()) a.close(ec);
  a.open(ep.protocol(), ec);
  if (ec) return failf("listen tcp {}: socket: {}", shown, ec.message());
  // Lets a restarted panel bind while connections of the old one linger in
  // TIME_WAIT; a listener that is still open keeps the address taken. On
  // Windows that is the default, and the option would let a second listener
  // take an address in use.
  if constexpr (!platform::isWindows()) a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return failf("listen tcp {}: bind: {}", shown, ec.message());
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return failf("listen tcp {}: listen: {}", shown, ec.message());
  }
  s.boundPort = a.local_endpoint(ec).port();
  return ok();
}

uint16_t HttpServer::port() const {
  return impl_->boundPort;
}

Status HttpServer::serve(HttpApp app) {
  Impl& s = *impl_;
  s.app = std::move(app);
  if (s.stopping) return ok();
  s.ensureLoops();
  if (!s.acceptor) return fail("http: serve before listen");
  s.serving = true;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& l : s.loops) guards.push_back(net::make_work_guard(*l));
  // A failure in one completion must not end the process: it is logged and
  // the loop goes on with the next.
  auto run = [](net::io_context& l) {
    for (;;) {
      try {
        l.run();
        return;
      } catch (const std::exception& e) {
        logf("http: network thread: {}", e.what());
      } catch (...) {
        logf("http: network thread failed");
      }
    }
  };
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < s.loops.size(); ++i) {
    try {
      extra.emplace_back(run, std::ref(*s.loops[i]));
    } catch (const std::system_error& e) {
      // Nothing has been accepted yet: the loops that run take every
      // connection.
      logf("http: cannot start a network thread: {}", e.what());
      while (guards.size() > i) guards.pop_back();
      while (s.loops.size() > i) s.loops.pop_back();
      break;
    }
  }
  net::post(*s.loops[0], [&s] {
    if (s.app.onServing) s.app.onServing();
    s.accept();
  });
  run(*s.loops[0]);
  for (auto& t : extra) t.join();
  s.serving = false;
  return ok();
}

void HttpServer::closeListener() {
  Impl& s = *impl_;
  if (!s.acceptor) return;
  if (!s.serving) {
    error_code ec;
    s.acceptor->close(ec);
    return;
  }
  // The acceptor belongs to the first loop while serving.
  auto closed = std::make_shared<std::promise<void>>();
  auto fut = closed->get_future();
  net::post(*s.loops[0], [&s, closed] {
    error_code ec;
    s.acceptor->close(ec);
    closed->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::set<std::shared_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.stopDone) return;
    s.stopping = true;
    conns = s.conns;
  }
  if (s.acceptor) {
    if (s.serving) {
      net::post(*s.loops[0], [&s] {
        error_code ec;
        s.acceptor->close(ec);
      });
    } else {
      error_code ec;
      s.acceptor->close(ec);
    }
  }
  // Closing a connection cancels its request's context, on which waiting
  // handlers wake, and ends the reads and flushes that handlers wait for.
  // Waited for, so that the loops do not stop before every connection is
  // closed: a detached answer has no handler to wait for, and its client
  // must see the end and its context the cancellation.
  std::vector<std::future<void>> closing;
  for (const auto& c : conns) {
    auto done = std::make_shared<std::promise<void>>();
    closing.push_back(done->get_future());
    net::post(c->loop, [c, done] {
      try {
        c->closeNow();
      } catch (...) {
      }
      done->set_value();
    });
  }
  if (s.serving) {
    for (auto& f : closing) f.wait_for(std::chrono::seconds(5));
  }
  {
    std::unique_lock lock(s.mu);
    s.stopped.wait(lock, [&] { return s.running == 0; });
  }
  for (auto& l : s.loops) l->stop();
  s.workers.join();
  std::lock_guard lock(s.mu);
  s.conns.clear();
  s.stopDone = true;
}

std::size_t readRequestsForTest(std::string_view bytes, std::size_t headerLimit,
                                std::size_t bodyLimit,
                                const std::function<void(Request&)>& onRequest) {
  std::size_t count = 0;
  auto put = [&](RequestParser& p, error_code& ec) {
    std::size_t used = p.put(net::const_buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    return used;
  };
  while (!bytes.empty()) {
    Request req;
    RequestParser p(req);
    p.header_limit(static_cast<std::uint32_t>(headerLimit));
    p.body_limit(boost::none);
    error_code ec;
    put(p, ec);
    if (ec || !p.is_header_done()) return count;
    if (framingRefusal(req.headers, p.version()) != 0) return count;
    p.eager(true);
    p.bufferBody(bodyLimit + 1);
    while (!p.is_done()) {
      std::size_t used = put(p, ec);
      if (ec || used == 0) break;
    }
    req.versionMajor = p.version() / 10;
    req.versionMinor = p.version() % 10;
    bool complete = p.is_done() && !p.overflowed();
    if (p.overflowed()) {
      req.body.resize(bodyLimit);
      req.bodyTooLarge = true;
    }
    if (!parseRequestTarget(req.target, req)) return count;
    onRequest(req);
    ++count;
    if (!complete) return count;
  }
  return count;
}

bool splitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace vq::http
