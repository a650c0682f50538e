#pragma once
// The transport's request reader, apart from any socket: the connections
// feed it the bytes they read, the fuzz target the bytes it is given.

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/http.h"

namespace vq::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using error_code = boost::system::error_code;

// Beast's parser, with the header kept in our own Headers (Beast's field
// container throws on a name or value over 64 KiB) and the body handed to
// the sink the connection chose: the request's string up to a cap, or the
// buffer of one BodyReader::read().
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
                       int version, error_code&) override;
  void on_response_impl(int, beast::string_view, int, error_code& ec) override;
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override;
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

  std::size_t take(beast::string_view in, error_code& ec);

  Request& req_;
  int version_ = 11;
  Sink sink_ = Sink::kNone;
  std::size_t cap_ = 0;
  bool overflowed_ = false;
  char* dst_ = nullptr;
  std::size_t room_ = 0;
  std::size_t streamed_ = 0;
};

}  // namespace vq::http
