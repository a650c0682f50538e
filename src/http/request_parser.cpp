/*
 * Turns raw bytes into Request objects through the callbacks of Beast's parser. The request line
 * and header fields are copied in first; body bytes then go to the sink chosen beforehand, a
 * capped string or a caller's buffer, and an error code set there stops the parse. A driver
 * function runs the same parser over one byte string that may hold several requests, with checks
 * between each header and its body.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/framing.h"
#include "http/http_server.h"

namespace vq::http {

namespace {

std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  error_code&) {
  // The trailer of a chunked body is read past, not kept.
  if (!is_header_done()) req_.headers.add(view(name), view(value));
}

std::size_t RequestParser::take(beast::string_view in, error_code& ec) {
  switch (sink_) {
    case Sink::kString: {
      // The inner min keeps the subtraction from wrapping below zero once the body has reached the
      // cap.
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
        // Nothing is consumed, so the same bytes can be offered again with a fresh buffer.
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

std::size_t readRequestsForTest(std::string_view bytes, std::size_t headerLimit,
                                std::size_t bodyLimit,
                                const std::function<void(Request&)>& onRequest) {
  std::size_t count = 0;
  auto put = [&](RequestParser& p, error_code& ec) {
    std::size_t used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    return used;
  };
  while (!bytes.empty()) {
    Request req;
    RequestParser p(req);
    p.header_limit(static_cast<std::uint32_t>(headerLimit));
    p.body_limit(boost::none);
    if (scanFoldedLines(bytes, 0).folded) return count;
    error_code ec;
    put(p, ec);
    if (ec || !p.is_header_done()) return count;
    if (framingRefusal(req.headers, p.version()) != 0) return count;
    // Until here put() stops after the header, so a refused header leaves its body unread.
    p.eager(true);
    // One byte over the limit tells full from too long: with a limit of 10 the cap is 11, so a
    // 10-byte body passes and an eleventh byte sets the overflow flag.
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
    // Where the next request starts is unknown after an unfinished body.
    if (!complete) return count;
  }
  return count;
}

}  // namespace vq::http
