#pragma once
// The response writer of the transport: turns the ResponseWriter calls of a
// handler into HTTP/1.1 bytes handed to a send function, so it can be
// tested without a socket.
//
// Body bytes are buffered; an answer that ends with less than the buffer
// size goes out with Content-Length, a larger one or one that is flushed
// goes out chunked (close-delimited for HTTP/1.0 clients), unless the
// handler set Content-Length itself.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace vq::http {

class WireWriter : public ResponseWriter {
 public:
  struct Setup {
    bool head = false;      // HEAD: bodies are counted, never sent
    bool http10 = false;    // the client speaks HTTP/1.0
    bool keepAlive = true;  // the client allows another request afterwards
  };
  // send writes all bytes or returns false.
  WireWriter(Setup setup, std::function<bool(std::string_view)> send);

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  void delayAnswer(std::chrono::milliseconds delay) override;
  std::shared_ptr<AsyncStream> detach(const StreamOptions& opts) override;

  // Where detach() gets its stream (the connection); without one, detach()
  // answers null.
  using Detacher = std::function<std::shared_ptr<AsyncStream>(const StreamOptions&)>;
  void setDetacher(Detacher d) { detacher_ = std::move(d); }
  bool detached() const { return detached_; }

  // How long the transport holds the rest of the answer back after the
  // handler returned.
  std::chrono::milliseconds answerDelay() const { return delay_; }
  // Ends the answer. Returns true when the connection may carry another
  // request. A detached answer is left open: the connection ends it with
  // finishStream() once its stream is over.
  bool finish();
  bool finishStream();
  // The connection closes after this answer (a body left unread).
  void closeAfter() { keepAlive_ = false; }
  bool headersSent() const { return headersSent_; }
  int status() const { return status_; }

  static constexpr std::size_t kBufferSize = 32 * 1024;
  // A chunk up to this size is framed in one string; a longer one is sent as
  // its size line, itself and its line end rather than copied.
  static constexpr std::size_t kFrameCopyLimit = 64 * 1024;

 private:
  bool sendHeaders(bool final);
  bool sendChunk(std::string_view data);
  bool bodyAllowed() const;

  Setup setup_;
  std::function<bool(std::string_view)> send_;
  Headers header_;
  int status_ = 0;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool keepAlive_;
  long long declaredLength_ = -1;  // Content-Length set by the handler
  long long sentBody_ = 0;
  std::string buffer_;
  std::chrono::milliseconds delay_{0};
  Detacher detacher_;
  bool detached_ = false;
};

// "Not Found" for 404; empty for unknown codes.
std::string_view statusText(int status);

// The value of a Date header for now ("Tue, 15 Dec 2026 19:40:00 GMT").
std::string httpDate();

}  // namespace vq::http
