#include "http/connection.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>

#include "http/framing.h"
#include "http/streamed_bodies.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::http {

namespace {

// Room of the read buffer beyond the header limit: the end of a header and
// what followed it in the same read, or a chunk header of a body.
constexpr std::size_t kBufferSlack = 64 * 1024;
// A read buffer that grew past this for one request is given back before
// the connection idles.
constexpr std::size_t kKeepCapacity = 16 * 1024;
// How long a closing connection reads and drops what the client still
// sends, so that the close does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);
// A handler still running after this has its client watched for leaving.
constexpr auto kWatchAfter = std::chrono::milliseconds(20);

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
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

HttpServer::Impl::Connection::Connection(Impl& s, net::io_context& l, tcp::socket so)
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

void HttpServer::Impl::Connection::failed(std::string_view what) {
  logf("http: connection {}: {}", remote, what);
  try {
    if (!closed && ex && !ex->dispatched) return refuse(400);
  } catch (...) {
  }
  closeNow();
}

void HttpServer::Impl::Connection::start() {
  try {
    sock.non_blocking(true);
    headerDeadline = SteadyClock::now() + srv.opts.headerTimeout;
    beginRequest();
  } catch (const std::exception& e) {
    failed(e.what());
  }
}

void HttpServer::Impl::Connection::consumed(std::size_t used) {
  if (used == 0) return;
  buffer.consume(used);
  lfChecked = 0;
  // The parser takes whole lines, each one checked before it was fed.
  if (foldChecked != std::string_view::npos) foldChecked -= std::min(foldChecked, used);
}

bool HttpServer::Impl::Connection::foldedLineWaiting() {
  if (foldChecked == std::string_view::npos) return false;
  auto data = buffer.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  FoldScan scan = scanFoldedLines(text, foldChecked);
  foldChecked = scan.next;
  return scan.folded;
}

bool HttpServer::Impl::Connection::bareLFWaiting() {
  auto data = buffer.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  if (holdsBareLF(text, lfChecked)) return true;
  lfChecked = text.size();
  return false;
}

void HttpServer::Impl::Connection::beginRequest() {
  lfChecked = 0;
  foldChecked = 0;
  ex = std::make_shared<Exchange>();
  parser.emplace(ex->req);
  parser->header_limit(static_cast<std::uint32_t>(srv.opts.headerLimit));
  parser->body_limit(boost::none);
  readHeader();
}

bool HttpServer::Impl::Connection::feed(error_code& ec) {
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

void HttpServer::Impl::Connection::readHeader() {
  int idle = 0;
  while (buffer.size() > 0) {
    if (foldedLineWaiting()) return refuse(400);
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

void HttpServer::Impl::Connection::onHeader() {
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

void HttpServer::Impl::Connection::readBody() {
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

void HttpServer::Impl::Connection::dispatch() {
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

bool HttpServer::Impl::Connection::send(Exchange& x, std::string_view data) {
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

void HttpServer::Impl::Connection::runHandler(Exchange& x) {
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

void HttpServer::Impl::Connection::runHere() {
  runHandler(*ex);
  bool again = ex->writer->finish();
  afterHandler(again);
}

void HttpServer::Impl::Connection::toWorker() {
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

void HttpServer::Impl::Connection::released() {
  if (srv.running.fetch_sub(1) != 1 || !srv.stopping) return;
  std::lock_guard lock(srv.mu);
  srv.stopped.notify_all();
}

void HttpServer::Impl::Connection::startWatch() {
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

void HttpServer::Impl::Connection::afterHandler(bool again) {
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

void HttpServer::Impl::Connection::sendTail(bool again) {
  if (ex->tail.empty()) return finishExchange(again);
  writeAll(ex->tail, [this, again](error_code ec) {
    if (ec) return closeNow();
    finishExchange(again);
  });
}

void HttpServer::Impl::Connection::finishExchange(bool again) {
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

void HttpServer::Impl::Connection::refuse(int status) {
  if (closed) return;
  if (in.pending || out.pending || (ex && ex->writer && ex->writer->headersSent()))
    return closeNow();
  refusal = refusalText(status);
  writeAll(refusal, [this](error_code ec) {
    if (ec) return closeNow();
    lingerClose();
  });
}

void HttpServer::Impl::Connection::lingerClose() {
  if (closed) return;
  if (in.pending) return closeNow();
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  lingerUntil = SteadyClock::now() + kLingerTime;
  discard();
}

void HttpServer::Impl::Connection::discard() {
  buffer.consume(buffer.size());
  readSome(kBodyRead, lingerUntil, [this](error_code ec) {
    if (ec) return closeNow();
    discard();
  });
}

void HttpServer::Impl::Connection::closeNow() {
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

}  // namespace vq::http
