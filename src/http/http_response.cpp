/*
 * Turns a handler's calls into the bytes of one HTTP answer. write() gathers the body in buffer_;
 * if it stays small, finish() sends headers and body together with a computed length. Once the
 * buffer would fill, or on flush() or detach(), sendHeaders() goes first and must settle the
 * framing without knowing the end: a declared length, chunks, or the close of the connection.
 * sendChunk() then follows that choice. failed_ is never cleared and keepAlive_ never set again,
 * and finish() reports from both whether the connection can be reused.
 */
#include "http/http_response.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/text.h"

namespace vq::http {

namespace {

struct StatusName {
  int code;
  std::string_view text;
};

constexpr StatusName kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Request Entity Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// What a browser should take an untyped body for: HTML, text, or bytes.
std::string_view sniffType(std::string_view body) {
  // Only the first 512 bytes count. Leading white space is skipped for the tag test, and tags
  // match as prefixes, so "<p" also covers "<pre>".
  std::string_view head = body.substr(0, 512);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' ||
                           head.front() == '\n'))
    head.remove_prefix(1);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<p", "<div"}) {
    if (startsWithFold(head, tag)) return "text/html; charset=utf-8";
  }
  // unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, fall
  // below 0x20 and turn text into octet-stream.
  for (unsigned char c : body.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

// A code outside the table, say 418, gives a status line with an empty reason, which HTTP allows.
std::string_view statusText(int status) {
  for (const auto& s : kStatusTexts)
    if (s.code == status) return s.text;
  return {};
}

std::string httpDate() {
  // Formatted once a second per thread: every answer carries it.
  thread_local std::time_t shownFor = -1;
  thread_local std::string shown;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != shownFor) {
    shown = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(now));
    shownFor = now;
  }
  return shown;
}

WireWriter::WireWriter(Setup setup, std::function<bool(std::string_view)> send)
    : setup_(setup), send_(std::move(send)), keepAlive_(setup.keepAlive) {}

void WireWriter::writeHeader(int status) {
  if (status_ != 0 || headersSent_) return;
  // Keeps the status line at three digits whatever the handler passes.
  status_ = status < 100 || status > 999 ? 500 : status;
}

bool WireWriter::bodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

bool WireWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  if (!bodyAllowed()) return false;
  if (setup_.head) {
    // HEAD has no body to send, but the count lets sendHeaders() announce the length a GET would
    // have had.
    sentBody_ += static_cast<long long>(data.size());
    return true;
  }
  // With 30000 bytes waiting, a write of 3000 would reach 33000, past 32768: the 30000 are flushed
  // and the 3000 follow as a chunk of their own.
  if (buffer_.size() + data.size() < kBufferSize) {
    buffer_.append(data);
    return true;
  }
  // A large write goes out as it is, after what is buffered, without a copy
  // of it held here.
  if (!flush()) return false;
  return sendChunk(data);
}

bool WireWriter::flush() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  if (!headersSent_ && !sendHeaders(false)) return false;
  if (!buffer_.empty()) {
    std::string data;
    data.swap(buffer_);
    if (!sendChunk(data)) return false;
  }
  return true;
}

void WireWriter::delayAnswer(std::chrono::milliseconds delay) {
  // Repeated calls do not add up; the longest delay holds.
  delay_ = std::max(delay_, delay);
}

bool WireWriter::sendChunk(std::string_view data) {
  // Empty data must not reach the framing below: a chunk of size 0 is the end of a chunked body.
  if (setup_.head || data.empty()) return true;
  if (declaredLength_ >= 0) {
    // Never send more than the handler declared.
    long long room = declaredLength_ - sentBody_;
    // Surplus bytes are dropped and still reported as written. With 10 declared and 8 sent, a
    // write of 5 has room for 2.
    if (room <= 0) return true;
    if (static_cast<long long>(data.size()) > room) data = data.substr(0, std::size_t(room));
  }
  sentBody_ += static_cast<long long>(data.size());
  bool ok;
  // The size line is hexadecimal: 300 bytes are announced as 12c.
  if (chunked_ && data.size() > kFrameCopyLimit) {
    ok = send_(fmt::format("{:x}\r\n", data.size())) && send_(data) && send_("\r\n");
  } else if (chunked_) {
    std::string framed = fmt::format("{:x}\r\n", data.size());
    framed.append(data);
    framed.append("\r\n");
    ok = send_(framed);
  } else {
    ok = send_(data);
  }
  if (!ok) failed_ = true;
  return ok;
}

// final: the handler has returned and everything is in the buffer, so the
// length is known.
bool WireWriter::sendHeaders(bool final) {
  // Set before sending, so that a failed send is not followed by a second header.
  headersSent_ = true;
  Headers& h = header_;
  if (!bodyAllowed()) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
  } else {
    std::string declared = h.get("Content-Length");
    if (!declared.empty()) {
      try {
        declaredLength_ = std::stoll(declared);
      } catch (...) {
        // No number, or one too large: handled as if no length had been declared, and the field is
        // removed.
        declaredLength_ = -1;
      }
      if (declaredLength_ < 0) h.del("Content-Length");
    }
    // The framing is this writer's choice; a handler's own value could contradict the bytes that
    // follow.
    h.del("Transfer-Encoding");
    if (!h.has("Content-Type") && !buffer_.empty()) h.set("Content-Type", sniffType(buffer_));
    if (declaredLength_ < 0) {
      if (final) {
        long long n = setup_.head ? sentBody_ : static_cast<long long>(buffer_.size());
        // A HEAD handler that wrote nothing gets no Content-Length, rather than a 0 that may be
        // untrue for GET.
        if (!setup_.head || n > 0) h.set("Content-Length", std::to_string(n));
        // Without this, finish() would take a complete HTTP/1.0 answer for one that ends by
        // closing and give up the connection.
        declaredLength_ = setup_.head ? -1 : n;
      } else if (setup_.head) {
        // no length known and none sent
      } else if (setup_.http10) {
        keepAlive_ = false;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      }
    }
  }
  if (!h.has("Date")) h.set("Date", httpDate());
  // Must come after the framing, which may just have cleared keepAlive_. HTTP/1.1 keeps
  // connections open by default, so only HTTP/1.0 is told so.
  if (!keepAlive_) {
    h.set("Connection", "close");
  } else if (setup_.http10) {
    h.set("Connection", "keep-alive");
  }

  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
  for (const auto& [name, value] : h.fields()) {
    text.append(name);
    text.append(": ");
    text.append(value);
    text.append("\r\n");
  }
  text.append("\r\n");
  // The body can be appended bare: headers go out once, and the final case never chooses chunks.
  if (final && !setup_.head && bodyAllowed() && !buffer_.empty()) {
    // One write for the small answers that make up most of the traffic.
    std::string_view body = buffer_;
    if (declaredLength_ >= 0 && static_cast<long long>(body.size()) > declaredLength_)
      body = body.substr(0, std::size_t(declaredLength_));
    text.append(body);
    sentBody_ += static_cast<long long>(body.size());
    buffer_.clear();
  }
  if (!send_(text)) {
    failed_ = true;
    return false;
  }
  return true;
}

std::shared_ptr<AsyncStream> WireWriter::detach(const StreamOptions& opts) {
  if (!detacher_ || detached_ || failed_) return nullptr;
  if (status_ == 0) writeHeader(200);
  // Headers and buffered bytes must leave before the stream exists, or its pieces could overtake
  // them.
  if (!flush()) return nullptr;
  auto stream = detacher_(opts);
  detached_ = stream != nullptr;
  return stream;
}

bool WireWriter::finishStream() {
  // With the flag cleared, finish() no longer returns early and writes the closing chunk.
  detached_ = false;
  return finish();
}

bool WireWriter::finish() {
  if (detached_) return keepAlive_ && !failed_;
  if (status_ == 0) writeHeader(200);
  if (!failed_) {
    if (!headersSent_) {
      // A close decided before the headers go out is announced in them.
      sendHeaders(true);
    } else {
      if (!buffer_.empty()) {
        std::string data;
        data.swap(buffer_);
        sendChunk(data);
      }
      // Without the zero chunk the client would go on waiting for more body.
      if (chunked_ && !failed_ && !send_("0\r\n\r\n")) failed_ = true;
    }
  }
  // With 100 bytes declared and 60 sent, the client would read the next answer's first 40 as the
  // rest of this one, so the connection has to close.
  if (declaredLength_ >= 0 && sentBody_ < declaredLength_ && !setup_.head) keepAlive_ = false;
  if (setup_.http10 && !chunked_ && declaredLength_ < 0 && bodyAllowed() && !setup_.head)
    keepAlive_ = false;
  return keepAlive_ && !failed_;
}

}  // namespace vq::http
