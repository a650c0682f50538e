/*
 * Compresses a body on its way to a ResponseWriter. The constructor settles from Accept-Encoding
 * whether there is a zlib stream; if so, write() feeds each piece to drain(), which gathers the
 * output in out_ and passes it on in blocks of 64 KiB or more. finish() must follow the last
 * write, since it alone sends what zlib and out_ still hold. The first failure clears ok_ for
 * good, and later calls return at once.
 */
#include "http/gzip_body.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace vq::http {

namespace {

// Pieces handed to the writer at a time.
constexpr std::size_t kPiece = 64 * 1024;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only a is lowered, so b must be given in lower case.
bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// q=0 (0, 0.0, 0.000) refuses a coding.
bool refusedByQuality(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view p = trimmed(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    const std::string value(trimmed(p.substr(2)));
    // The first q decides. strtod gives 0 for what is no number, so "q=" refuses like q=0, while
    // q=0.5 admits.
    return std::strtod(value.c_str(), nullptr) <= 0;
  }
  return false;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trimmed(item.substr(0, semi));
    if (sameLetters(coding, "gzip") || sameLetters(coding, "x-gzip") || coding == "*") {
      return semi == std::string_view::npos || !refusedByQuality(item.substr(semi + 1));
    }
  }
  return false;
}

struct GzipBody::Stream {
  z_stream z{};
};

GzipBody::GzipBody(const Request& r, ResponseWriter& w) : w_(w) {
  w_.header().set("Vary", "Accept-Encoding");
  if (!acceptsGzip(r.header("Accept-Encoding"))) return;
  auto* s = new Stream;
  // Level 1: a listing compresses nearly as well, several times faster.
  if (deflateInit2(&s->z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // z_ stays null: the body goes out as it is, without Content-Encoding.
    delete s;
    return;
  }
  z_ = s;
  w_.header().set("Content-Encoding", "gzip");
}

GzipBody::~GzipBody() {
  if (z_) {
    deflateEnd(&z_->z);
    delete z_;
  }
}

bool GzipBody::drain(int flush) {
  z_stream& z = z_->z;
  for (;;) {
    const std::size_t had = out_.size();
    out_.resize(had + kPiece);
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
    z.avail_out = static_cast<uInt>(kPiece);
    const int rc = deflate(&z, flush);
    out_.resize(had + kPiece - z.avail_out);
    // Z_BUF_ERROR is let through: it only says that nothing could be done, as after an empty
    // write.
    if (rc == Z_STREAM_ERROR) return ok_ = false;
    // Less than a piece waits in out_ for a later call, so out_ stays below 128 KiB.
    if (out_.size() >= kPiece || (flush == Z_FINISH && !out_.empty())) {
      if (!w_.write(out_)) return ok_ = false;
      out_.clear();
    }
    // A completely filled output area may mean that deflate holds more, so being out of input is
    // not enough to stop.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return true;
  }
}

bool GzipBody::write(std::string_view data) {
  if (!ok_) return false;
  if (!z_) return ok_ = w_.write(data);
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->z.avail_in = static_cast<uInt>(data.size());
  return drain(Z_NO_FLUSH);
}

bool GzipBody::finish() {
  if (!ok_ || !z_) return ok_;
  z_->z.next_in = nullptr;
  z_->z.avail_in = 0;
  return drain(Z_FINISH);
}

}  // namespace vq::http
