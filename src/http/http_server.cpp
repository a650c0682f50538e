#include "http/http_server.h"

#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/http_response.h"
#include "http/http_workers.h"
#include "platform/os.h"
#include "server/server.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Bytes of an unread body that are read and dropped so the connection can
// carry the next request; a longer rest closes the connection instead.
constexpr std::size_t kDrainLimit = 256 * 1024;

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

struct HttpServer::Impl {
  struct Connection;

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<uint16_t> boundPort{0};
  std::chrono::milliseconds headerTimeout{10000};
  std::size_t headerLimit = 1 << 20;
  int networkThreads = 2;
  HttpApp app;
  WorkerPool workers;

  std::atomic<bool> serving{false};

  std::mutex mu;  // guards conns, active, stopping and running
  std::set<std::shared_ptr<Connection>> conns;
  std::set<std::shared_ptr<RequestContext>> active;  // contexts of running handlers
  bool stopping = false;
  std::condition_variable stopped;
  int running = 0;  // requests being handled

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

// One client connection. The header of each request is read asynchronously
// on the connection's strand; the request is then handled on a worker
// thread with blocking reads and writes, after which the next header read
// is posted back to the strand. Only one of the two sides touches the
// socket at a time, but for the watcher that notices a client leaving
// while its handler runs (a readiness check, which reads nothing). The
// socket is closed only on the strand.
struct HttpServer::Impl::Connection : std::enable_shared_from_this<Connection> {
  Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> headerParser;
  std::string remote;

  Connection(Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = formatRemote(ep);
  }

  void readHeader() {
    headerParser.emplace();
    headerParser->header_limit(static_cast<std::uint32_t>(srv.headerLimit));
    headerParser->body_limit(boost::none);
    stream.expires_after(srv.headerTimeout);
    http::async_read_header(
        stream, buffer, *headerParser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // An idle connection between requests has no time limit: the header's
  // time starts with the first byte of the next request.
  void awaitNextRequest() {
    if (buffer.size() > 0) return readHeader();
    stream.socket().async_wait(tcp::socket::wait_read,
                               [self = shared_from_this()](beast::error_code ec) {
                                 if (ec) return self->close();
                                 self->readHeader();
                               });
  }

  void onHeader(beast::error_code ec) {
    stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        toWorker([](Connection& c) { c.refuse(431); });
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        toWorker([](Connection& c) { c.refuse(400); });
      } else {
        close();
      }
      return;
    }
    toWorker([](Connection& c) { c.handle(); });
  }

  // With no handler thread to be had at all, the client is told at once
  // instead of waiting for an answer that never comes.
  void toWorker(void (*job)(Connection&)) {
    if (srv.workers.submit([self = shared_from_this(), job] { job(*self); })) return;
    refuse(503);
  }

  // A request the transport cannot pass on: the status, its text, and the
  // end of the connection.
  void refuse(int status) {
    std::string text = fmt::format("{} {}", status, statusText(status));
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
        "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
        text, text);
    sendAll(out);
    // The client may still be sending the rest of what was refused.
    lingerClose();
  }

  bool sendAll(std::string_view data) {
    beast::error_code ec;
    net::write(stream.socket(), net::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Ends a connection whose client may still be sending a body nobody
  // read: the answer goes out first, the rest of the body is read and
  // dropped for a moment, so that closing does not reset the connection
  // before the client has read the answer.
  void lingerClose() {
    net::post(stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      self->stream.expires_after(std::chrono::seconds(1));
      self->discard();
    });
  }

  void discard() {
    buffer.consume(buffer.size());
    stream.async_read_some(buffer.prepare(64 * 1024),
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->discard();
                           });
  }

  // Closing runs on the strand: a pending wait of the watcher must not
  // meet a socket closed under it from a worker thread.
  void close() {
    net::dispatch(stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
      self->srv.forget(self);
    });
  }

  // Starts noticing the client going away while the handler runs.
  void watch(std::shared_ptr<RequestContext> ctx) {
    net::post(stream.get_executor(), [self = shared_from_this(), ctx] {
      self->stream.socket().async_wait(tcp::socket::wait_read, [self, ctx](beast::error_code ec) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
          // Readable with bytes waiting is the next request, pipelined;
          // readable with none is the end of the connection. Nothing is
          // read here: the check must never block the strand.
          beast::error_code availEc;
          std::size_t waiting = self->stream.socket().available(availEc);
          if (!availEc && waiting > 0) return;
        }
        // A stale wake-up after the request ended cancels only that
        // request's own context, which nobody waits on any more.
        ctx->cancel();
      });
    });
  }

  void handle();
};

namespace {

// The body of one request, read on the worker thread.
class SocketBodyReader : public BodyReader {
 public:
  SocketBodyReader(tcp::socket& sock, beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, std::size_t limit,
                   bool expectContinue)
      : sock_(sock),
        buffer_(buffer),
        parser_(parser),
        limit_(limit),
        expectContinue_(expectContinue) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (parser_.is_done() || n == 0) return std::size_t(0);
    if (read_ >= limit_) return fail("http: request body too large", std::string(kBodyTooLarge));
    if (expectContinue_) {
      expectContinue_ = false;
      beast::error_code ec;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(sock_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return failed(ec);
    }
    n = std::min(n, limit_ - read_);
    for (;;) {
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      beast::error_code ec;
      http::read_some(sock_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return failed(ec);
      std::size_t got = n - parser_.get().body().size;
      read_ += got;
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool done() const { return parser_.is_done(); }
  bool broken() const { return broken_; }
  // The client waits for "100 Continue" and has not been sent it.
  bool awaitingContinue() const { return expectContinue_; }

 private:
  Result<std::size_t> failed(beast::error_code ec) {
    broken_ = true;
    return fail(ec.message());
  }

  tcp::socket& sock_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::size_t limit_;
  std::size_t read_ = 0;
  bool expectContinue_;
  bool broken_ = false;
};

}  // namespace

void HttpServer::Impl::Connection::handle() {
  Request req;
  {
    std::lock_guard lock(srv.mu);
    if (srv.stopping) {
      close();
      return;
    }
    ++srv.running;
    srv.active.insert(req.context);
  }
  struct Done {
    Impl& srv;
    std::shared_ptr<RequestContext> ctx;
    ~Done() {
      std::lock_guard lock(srv.mu);
      srv.active.erase(ctx);
      --srv.running;
      srv.stopped.notify_all();
    }
  } done{srv, req.context};

  http::request_parser<http::buffer_body> parser(std::move(*headerParser));
  headerParser.reset();
  parser.body_limit(boost::none);
  const auto& msg = parser.get();

  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMajor = int(msg.version() / 10);
  req.versionMinor = int(msg.version() % 10);
  req.remoteAddr = remote;
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  if (!parseRequestTarget(req.target, req)) {
    refuse(400);
    return;
  }

  RouteOptions opts = srv.app.bodyOptions ? srv.app.bodyOptions(req) : RouteOptions{};
  bool expectContinue = msg.version() >= 11 && equalFoldAscii(req.header("Expect"), "100-continue");
  // A buffered body is read to one byte past the limit, which tells a body
  // that is too large from one that fills the limit exactly.
  SocketBodyReader reader(stream.socket(), buffer, parser,
                          opts.streamBody ? opts.bodyLimit : opts.bodyLimit + 1, expectContinue);
  if (opts.streamBody) {
    req.bodyReader = &reader;
  } else if (opts.bodyLimit > 0 && !parser.is_done()) {
    char chunk[16 * 1024];
    while (!reader.done() && req.body.size() <= opts.bodyLimit) {
      auto n = reader.read(chunk, sizeof chunk);
      if (!n) break;
      req.body.append(chunk, *n);
    }
    if (req.body.size() > opts.bodyLimit) {
      req.body.resize(opts.bodyLimit);
      req.bodyTooLarge = true;
    }
  }
  if (reader.broken()) {
    close();
    return;
  }
  if (!opts.streamBody && reader.done()) watch(req.context);

  WireWriter::Setup setup;
  setup.head = req.method == "HEAD";
  setup.http10 = msg.version() < 11;
  setup.keepAlive = msg.keep_alive();
  WireWriter writer(setup, [this, ctx = req.context](std::string_view data) {
    bool ok = sendAll(data);
    if (!ok) ctx->cancel();
    return ok;
  });

  try {
    srv.app.handler(req, writer);
  } catch (const std::exception& e) {
    logf("http: handler failed: {}", e.what());
  } catch (...) {
    logf("http: handler failed");
  }

  // An unread rest of the body is read and dropped when it is short, so the
  // connection can go on; otherwise the connection ends with this answer.
  if (!reader.done() && !reader.broken()) {
    // A client waiting for "100 Continue" has sent no body to drain.
    if (req.bodyTooLarge || reader.awaitingContinue()) {
      writer.closeAfter();
    } else {
      SocketBodyReader drain(stream.socket(), buffer, parser, kDrainLimit, false);
      char chunk[16 * 1024];
      while (!drain.done()) {
        auto n = drain.read(chunk, sizeof chunk);
        if (!n) break;
      }
      if (!drain.done()) writer.closeAfter();
    }
  }
  if (reader.broken()) writer.closeAfter();
  bool again = writer.finish() && !req.context->cancelled();

  if (!again) {
    req.context->cancel();
    if (!parser.is_done() && !reader.broken() && !reader.awaitingContinue()) {
      lingerClose();
    } else {
      close();
    }
    return;
  }
  net::post(stream.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    // Ends the watcher; an aborted wait does nothing.
    self->stream.socket().cancel(ec);
    if (self->srv.isStopping()) return self->close();
    self->awaitNextRequest();
  });
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    onAccept(ec, std::move(s));
  });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or a connection that died in the queue: pause and
    // go on, the listener is still good.
    auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) {
      if (acceptor.is_open()) accept();
    });
    return;
  }
  beast::error_code nodelay;
  socket.set_option(tcp::no_delay(true), nodelay);
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    conns.insert(conn);
  }
  net::dispatch(conn->stream.get_executor(), [conn] { conn->readHeader(); });
  accept();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::configure(const TransportOptions& opts) {
  impl_->headerTimeout = opts.headerTimeout;
  impl_->headerLimit = opts.headerLimit;
  impl_->networkThreads = std::max(1, opts.networkThreads);
  impl_->workers.setLimits({.maxThreads = opts.handlerThreads,
                            .keepThreads = opts.idleHandlerThreads,
                            .idleTimeout = opts.handlerIdleTimeout});
}

Status HttpServer::listen(const std::string& host, uint16_t port) {
  std::string shown =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  beast::error_code ec;
  net::ip::address addr;
  if (host.empty()) {
    addr = net::ip::address_v4::any();
  } else {
    addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec || results.empty())
        return failf("listen tcp {}: lookup {}: {}", shown, host, ec ? ec.message() : "no address");
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, port);
  tcp::acceptor& a = impl_->acceptor;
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
    beast::error_code ignored;
    a.close(ignored);
    return failf("listen tcp {}: bind: {}", shown, ec.message());
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return failf("listen tcp {}: listen: {}", shown, ec.message());
  }
  impl_->boundPort = a.local_endpoint(ec).port();
  return ok();
}

uint16_t HttpServer::port() const {
  return impl_->boundPort;
}

Status HttpServer::serve(HttpApp app) {
  impl_->app = std::move(app);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return ok();
  }
  impl_->serving = true;
  net::post(impl_->ioc, [this] { impl_->accept(); });
  auto guard = net::make_work_guard(impl_->ioc);
  // A failure in one completion must not end the process: it is logged and
  // the loop goes on with the next.
  auto run = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        logf("http: network thread: {}", e.what());
      } catch (...) {
        logf("http: network thread failed");
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->networkThreads; ++i) {
    try {
      extra.emplace_back(run);
    } catch (const std::system_error& e) {
      logf("http: cannot start a network thread: {}", e.what());
      break;
    }
  }
  run();
  for (auto& t : extra) t.join();
  impl_->serving = false;
  return ok();
}

void HttpServer::closeListener() {
  if (!impl_->serving) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  // The acceptor belongs to the network threads while serving.
  auto closed = std::make_shared<std::promise<void>>();
  auto fut = closed->get_future();
  net::post(impl_->ioc, [this, closed] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    closed->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::set<std::shared_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping && s.conns.empty() && s.ioc.stopped()) return;
    s.stopping = true;
    conns = s.conns;
  }
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  // Blocked reads and writes of handlers return once their socket is shut
  // down; waiting handlers learn it from their context.
  std::set<std::shared_ptr<RequestContext>> active;
  {
    std::lock_guard lock(s.mu);
    active = s.active;
  }
  for (const auto& c : conns) {
    net::post(c->stream.get_executor(), [c] {
      beast::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  for (const auto& ctx : active) ctx->cancel();
  {
    std::unique_lock lock(s.mu);
    s.stopped.wait(lock, [&] { return s.running == 0; });
  }
  s.ioc.stop();
  s.workers.join();
  std::lock_guard lock(s.mu);
  s.conns.clear();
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
