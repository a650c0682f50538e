/*
 * Carries bodies piece by piece between the threads of handlers and the connection's loop. For an
 * upload, read posts streamRead to the loop and blocks until it answers. For a detached answer,
 * offer and end queue pieces under the stream's mutex and post pumpStream, which takes a batch,
 * writes it and reports it with sent, making room for more. Nothing is pumped until attachStream
 * has run on the loop; pieces offered earlier wait in the queue.
 */
#include "http/streamed_bodies.h"

#include <algorithm>
#include <exception>

#include <boost/beast/http/error.hpp>

namespace vq::http {

// Blocks the calling thread until the loop answers, so it must not be called on the loop itself. A
// result of 0 marks the end of the body.
Result<std::size_t> HttpServer::Impl::StreamBodyReader::read(char* buf, std::size_t n) {
  if (finished_ || n == 0) return std::size_t(0);
  if (broken_) return fail(brokenBy_);
  if (read_ >= limit_) return fail("http: request body too large", std::string(kBodyTooLarge));
  // Keeps the total within the limit: with limit_ 10 and read_ 8, a request for 4096 bytes asks
  // for 2.
  n = std::min(n, limit_ - read_);
  Handoff<Result<std::size_t>> got;
  // The loop writes into buf and got, which belong to this blocked call; they stay valid because
  // wait returns only after got is set.
  net::post(conn_->loop, [c = conn_, buf, n, &got] {
    c->streamRead(buf, n, [&got](Result<std::size_t> r) { got.set(std::move(r)); });
  });
  auto r = got.wait();
  if (!r) {
    // A failure is kept, and later reads repeat it without going back to the loop.
    broken_ = true;
    brokenBy_ = r.error();
    return r;
  }
  if (*r == 0) finished_ = true;
  read_ += *r;
  return r;
}

// A small piece is joined to the last queued one while both fit in joinBelow: with 100, a 30-byte
// piece joins one of 60, a 50-byte piece does not. Joining leaves pending_ alone, so it works even
// when the queue is at its limit.
bool HttpServer::Impl::DetachedStream::offer(std::string bytes) {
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

// The last piece is queued whatever the queue limit, and later offers are refused.
void HttpServer::Impl::DetachedStream::end(std::string last) {
  std::lock_guard lock(mu_);
  if (ending_ || dead_) return;
  if (!last.empty()) {
    queue_.push_back(std::move(last));
    ++pending_;
  }
  ending_ = true;
  kickLocked();
}

bool HttpServer::Impl::DetachedStream::waitForRoom(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A dead or ending stream also stops the wait, but the answer is then false.
  return room_.wait_for(lock, limit, [&] { return hasRoomLocked(); }) && !dead_ && !ending_;
}

std::vector<std::string> HttpServer::Impl::DetachedStream::take(bool& endAfter) {
  std::lock_guard lock(mu_);
  // Cleared under the same lock that empties the queue, so an offer made after this posts a new
  // pump.
  kicked_ = false;
  std::vector<std::string> out;
  std::size_t bytes = 0;
  // Pieces of 40, 20 and 10 KiB give a batch of the first two, as the third would make 70; a
  // single piece over 64 KiB goes alone.
  while (!queue_.empty() && (out.empty() || bytes + queue_.front().size() <= kWriteBatchBytes)) {
    bytes += queue_.front().size();
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  endAfter = ending_ && !dead_ && queue_.empty();
  return out;
}

void HttpServer::Impl::DetachedStream::sent(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    // Lowered here and not in take, so pieces being written still count against the queue limit.
    pending_ -= std::min(pending_, n);
  }
  room_.notify_all();
}

void HttpServer::Impl::DetachedStream::kill() {
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    queue_.clear();
  }
  room_.notify_all();
}

// Called with mu_ held. The pump is posted, not run in place, because it takes the same mutex in
// take. One posted pump serves however many offers come before it.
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
  // Must precede pumpStream, which returns at once without it.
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
    // Checked before ec: pumpStream cancels this read to end the answer, and the resulting error
    // must not close the connection.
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
  // The stream is captured so that a late tick for an earlier exchange does nothing.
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
    // Set before the tail goes out, so later pumps and heartbeats stop here.
    x.streamEnded = true;
    heartbeatTimer.cancel();
    bool again = x.writer->finishStream();
    auto finishing = [this, again] { sendTail(again); };
    // The pending read is cancelled first, and its completion sends the tail.
    if (watching) {
      afterWatch = finishing;
      in.cancel.emit(net::cancellation_type::all);
      return;
    }
    return finishing();
  }
  if (x.tail.empty()) return;
  // One write at a time: x.tail must stay unchanged until writeAll is done.
  streamWriting = true;
  writeAll(x.tail, [this, n = pieces.size(), s = x.stream](error_code ec) {
    streamWriting = false;
    if (ec) return closeNow();
    if (!ex || ex->stream != s) return;
    ex->tail.clear();
    s->sent(n);
    // Pumps posted during the write returned early, so what was queued meanwhile is taken now.
    pumpStream();
  });
}

void HttpServer::Impl::Connection::streamRead(char* buf, std::size_t n,
                                              std::function<void(Result<std::size_t>)> done) {
  try {
    if (closed) return done(Result<std::size_t>(fail("http: connection closed")));
    Exchange& x = *ex;
    // The interim answer is sent only when the handler first reads the body; the read then starts
    // over.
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
    // The parser reports need_buffer when buf is full, which here is success.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return done(Result<std::size_t>(fail(ec.message())));
    std::size_t got = parser->streamed();
    // Zero bytes are reported only when the body is complete; otherwise more is read from the
    // socket, with a fresh idle deadline each time.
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

}  // namespace vq::http
