#pragma once
// The request and response types every handler sees. A handler runs on a
// worker thread of its own and may block (long operations, event streams),
// unless its route says it cannot block, in which case it may run on a
// network thread; it reads the Request and answers through a
// ResponseWriter, which behaves like a Go http.ResponseWriter: headers until
// the first write, the first status wins, body bytes buffered until flush()
// or the end of the handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vq::http {

struct Route;

// Header fields in the order they were added; names compare without regard
// to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or empty text.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The body of a route that streams (RouteOptions::streamBody): read on the
// handler's thread straight from the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end of the body. Fails when the
  // connection fails or the body passes the route's limit (error kind
  // kBodyTooLarge).
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

inline constexpr std::string_view kBodyTooLarge = "body_too_large";

// Cancellation of a request: set when the client has gone away (or the
// server stops), so a handler that waits (an event stream) can end.
class RequestContext {
 public:
  bool cancelled() const;
  // Runs fn once when the request is cancelled; at once when it already is.
  // fn must not block: it runs on whichever thread cancels (a network
  // thread, or the one stopping the server).
  void onCancel(std::function<void()> fn);
  void cancel();

 private:
  mutable std::mutex mu_;  // guards cancelled_ and callbacks_
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

struct Request {
  std::string method;    // exactly as sent ("GET", "POST", ...)
  std::string target;    // the request target as sent ("/api/files?path=a%2Fb")
  std::string rawPath;   // the target's path, still escaped
  std::string path;      // the path with %XX decoded ('+' stays '+')
  std::string rawQuery;  // after '?', as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string remoteAddr;  // "127.0.0.1:51234", "[::1]:51234"
  int versionMajor = 1, versionMinor = 1;

  // The buffered body (empty for streaming routes), at most the route's
  // limit; bodyTooLarge tells that more was sent than the limit allowed.
  std::string body;
  bool bodyTooLarge = false;
  // Set for streaming routes only.
  BodyReader* bodyReader = nullptr;

  std::shared_ptr<RequestContext> context = std::make_shared<RequestContext>();

  // Wildcard values of the matched route pattern, decoded.
  std::map<std::string, std::string, std::less<>> pathValues;
  // The route the router matched when it looked at the request before its
  // body (Router::bodyOptions); the router does not match it again.
  const Route* route = nullptr;

  // The decoded value of wildcard {name}; empty when the pattern has none.
  std::string pathValue(std::string_view name) const;
  // The first value of query key name; empty when absent.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // The first value of a request header; empty when absent.
  std::string header(std::string_view name) const { return headers.get(name); }
  // The first cookie of that name (Cookie headers in order).
  std::optional<std::string> cookie(std::string_view name) const;
};

// How a detached answer (ResponseWriter::detach) treats its client.
struct StreamOptions {
  // Pieces queued and not yet taken by the client, at most: offers beyond
  // it are refused, so a client that reads slowly costs bounded memory.
  std::size_t queueLimit = 256;
  // An offer that finds the last waiting piece shorter than this is joined
  // to it, so that a burst of small pieces (a program printing fast) takes
  // few places; a piece never grows past it by joining.
  std::size_t joinBelow = 0;
  // Queued every period while the answer lasts (an event stream's
  // keep-alive comment); none when the period is zero.
  std::chrono::milliseconds heartbeat{0};
  std::string heartbeatBytes;
};

// An answer that goes on after its handler has returned (an event stream
// with many idle subscribers): no thread waits for it. Any thread queues
// bytes; the transport sends them in order. The request's context is
// cancelled when the client goes away or the server stops, and the stream
// refuses bytes from then on.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Queues bytes without waiting; false when the answer is over or
  // StreamOptions::queueLimit pieces are still waiting.
  virtual bool offer(std::string bytes) = 0;
  // Queues last (if not empty) whatever else waits, then ends the answer
  // once everything queued has been sent. Later calls do nothing.
  virtual void end(std::string last = {}) = 0;
  // Waits up to limit until an offer would be taken (the client has caught
  // up); false when it would still be refused. A producer that may slow
  // down uses it to let a reading client keep up instead of losing pieces.
  virtual bool waitForRoom(std::chrono::milliseconds limit) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header fields; changes after the first write or flush
  // have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Body bytes (200 when no status was set). False once the connection is
  // gone. For HEAD requests the bytes are counted and dropped.
  virtual bool write(std::string_view data) = 0;
  // Sends the headers and the body written so far (an event stream calls it
  // after each event). False once the connection is gone.
  virtual bool flush() = 0;
  // Holds back what is not sent yet until `delay` after the handler has
  // returned, without keeping the handler's thread (a failed login's pause).
  virtual void delayAnswer(std::chrono::milliseconds delay) = 0;
  // Sends the status and headers set so far and hands the rest of the
  // answer to a stream that outlives the handler; the handler then returns
  // and writes nothing more. Null when this writer cannot stream.
  virtual std::shared_ptr<AsyncStream> detach(const StreamOptions&) { return nullptr; }
};

// What the request chain is made of and the transport calls.
using HandlerFunc = std::function<void(Request&, ResponseWriter&)>;

// Wraps a writer and remembers the status the inner handler answered: 0
// until known, 200 once body bytes were written without a status.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override { return inner_.flush(); }
  void delayAnswer(std::chrono::milliseconds delay) override { inner_.delayAnswer(delay); }
  std::shared_ptr<AsyncStream> detach(const StreamOptions& opts) override {
    auto stream = inner_.detach(opts);
    if (stream && status_ == 0) status_ = 200;
    return stream;
  }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

// Plain-text error answer as Go's http.Error writes it: text/plain, nosniff,
// the text and a line end ("404 page not found\n").
void writePlainError(ResponseWriter& w, int status, std::string_view text);

// Fills rawPath, path, rawQuery and query from a request target (origin
// form, or absolute form whose authority is dropped); false for a target
// that names no path or holds a bad escape in its path.
bool parseRequestTarget(std::string_view target, Request& r);

// Percent-decoding of one path segment or path; fails on a bad escape.
// In query mode '+' becomes a blank.
std::optional<std::string> unescape(std::string_view s, bool queryMode);

}  // namespace vq::http
