#pragma once
// The transport's own parts, shared by its files and by nothing else: the
// server's state, a request's exchange and the connection that runs it
// (connection.cpp), the streamed bodies of uploads and of detached answers
// (streamed_bodies.cpp), the listener (http_server.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http_response.h"
#include "http/http_server.h"
#include "http/http_workers.h"
#include "http/request_parser.h"
#include "util/error.h"

namespace vq::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

// Bytes asked of the socket at a time: few while a connection waits for
// its next request (a thousand idle connections should cost little
// memory), more once a body is under way.
inline constexpr std::size_t kIdleRead = 4 * 1024;
inline constexpr std::size_t kBodyRead = 64 * 1024;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

  void ensureLoops();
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
  // Where the header's first line not yet found unfolded begins in the
  // buffer (npos once the header's end has been seen).
  std::size_t foldChecked = 0;
  std::function<void()> afterWatch;  // runs once a cancelled watch has ended

  Connection(Impl& s, net::io_context& l, tcp::socket so);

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

  void failed(std::string_view what);
  void start();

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

  void consumed(std::size_t used);
  // True when the incomplete message in the buffer holds a LF without its
  // CR: no line of a header or of a chunk's framing may end so.
  bool bareLFWaiting();
  // True when a line of the header read so far is folded (scanFoldedLines).
  bool foldedLineWaiting();
  void beginRequest();
  // Feeds what the buffer holds to the parser. True once the message is
  // complete; false when it needs more bytes, when the sink is full (ec is
  // need_buffer) or when it failed (ec).
  bool feed(error_code& ec);
  void readHeader();
  void onHeader();
  // A body within the route's in-memory limit, read before any handler
  // runs; it must keep arriving, or the connection ends.
  void readBody();
  void dispatch();
  bool send(Exchange& x, std::string_view data);
  void runHandler(Exchange& x);
  void runHere();
  void toWorker();
  void released();
  void work(const std::shared_ptr<Exchange>& e);
  // Notices the client leaving while a worker runs the handler. Bytes that
  // arrive are the next request, kept in the buffer; the end of the stream
  // with nothing buffered is the client gone (or done sending), which
  // cancels the request's context; with requests buffered it is only the
  // client done sending, and they are still answered.
  void startWatch();
  void afterHandler(bool again);
  void sendTail(bool again);
  void finishExchange(bool again);
  // A request the transport answers itself: the status, its text, and the
  // end of the connection.
  void refuse(int status);
  // Ends a connection after its last answer: the client may still be
  // sending (a body nobody read, a request after "Connection: close"), so
  // what comes is read and dropped for a moment, lest closing reset the
  // connection before the client has read the answer.
  void lingerClose();
  void discard();
  void closeNow();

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
  void streamRead(char* buf, std::size_t n, std::function<void(Result<std::size_t>)> done);
};

}  // namespace vq::http
