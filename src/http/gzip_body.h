#pragma once
// A large answer written piece by piece, compressed with gzip when the
// client says it accepts it (Accept-Encoding) and sent as it is otherwise.
// JSON listings shrink to a tenth or less, which is most of the time a
// browser spends on a folder of tens of thousands of items.

#include <string>
#include <string_view>

#include "http/http.h"

namespace vq::http {

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*",
// not with q=0).
bool acceptsGzip(std::string_view acceptEncoding);

class GzipBody {
 public:
  // Sets Content-Encoding (when compressing) and Vary; the other headers
  // are the caller's, set before the first write.
  GzipBody(const Request& r, ResponseWriter& w);
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;
  ~GzipBody();

  // False once the connection is gone.
  bool write(std::string_view data);
  // Ends the compressed stream; nothing is written after it.
  bool finish();

 private:
  bool drain(int flush);
  ResponseWriter& w_;
  struct Stream;
  Stream* z_ = nullptr;  // null: sent as it is
  std::string out_;
  bool ok_ = true;
};

}  // namespace vq::http
