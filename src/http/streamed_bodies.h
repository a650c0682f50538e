#pragma once
// The bodies that do not fit one buffer: an upload the handler reads as it
// comes, and an answer the handler detached, which the connection's loop
// sends as it is offered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/connection.h"

namespace vq::http {

// The body of a streaming route, read on the handler's thread: each read
// is done by the connection's loop under the body idle deadline.
class HttpServer::Impl::StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(std::shared_ptr<Connection> conn, std::size_t limit)
      : conn_(std::move(conn)), limit_(limit) {}

  Result<std::size_t> read(char* buf, std::size_t n) override;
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

  bool offer(std::string bytes) override;
  void end(std::string last) override;
  bool waitForRoom(std::chrono::milliseconds limit) override;

  const StreamOptions& options() const { return opts_; }

  // On the loop: the oldest pieces, up to kWriteBatchBytes (one at least),
  // and whether the answer ends after them. Batches stay small so that a
  // client reading at a modest rate shows progress (sent) often: a writer
  // waiting for room must not take a slow reader for a stuck one.
  std::vector<std::string> take(bool& endAfter);
  // On the loop: n pieces have reached the socket.
  void sent(std::size_t n);
  // The connection is gone: nothing more is taken.
  void kill();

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

}  // namespace vq::http
