#pragma once
// Answering with the bytes of a file as HTTP defines it: Last-Modified,
// Accept-Ranges, byte ranges (one as 206 with Content-Range, several as
// multipart/byteranges, 416 when none can be served), the conditional
// requests that need no entity tag (If-Modified-Since, If-Unmodified-Since,
// If-Range, and "*" in If-Match and If-None-Match), and HEAD with the
// headers alone. The bytes are read from the stream as they are sent, so a
// file of any size passes through a small buffer.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/error.h"

namespace vq::http {

// Headers the caller set beforehand (Content-Type, Content-Disposition,
// Cache-Control) are kept; without a Content-Type the first bytes are
// sniffed. modTime at the Unix epoch or before means "unknown": no
// Last-Modified and no date condition holds.
void serveContent(const Request& r, ResponseWriter& w, std::istream& data, std::uint64_t size,
                  std::chrono::system_clock::time_point modTime);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeError {
  kInvalid,    // not a byte-range header one can read
  kNoOverlap,  // well formed, but every range starts past the end
};

// The ranges of a Range header against a body of size bytes, clipped to it;
// none for an empty header (and for one whose every element is empty).
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             std::uint64_t size);

// A date in any of the three forms HTTP allows (IMF-fixdate, RFC 850,
// asctime), as seconds since 1970; none when it is none of them.
std::optional<std::time_t> parseHTTPDate(std::string_view text);
// IMF-fixdate: "Tue, 15 Dec 2026 19:40:00 GMT".
std::string formatHTTPDate(std::time_t t);

}  // namespace vq::http
