// A multipart/form-data body as an upload streams it: the first line is
// the Content-Type header's value, the rest the body, handed over in
// reads of varying size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/multipart.h"

namespace {

using namespace vq;
using namespace vq::http;

class ChoppedReader final : public BodyReader {
 public:
  explicit ChoppedReader(std::string_view body) : body_(body) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Reads of 1 to 7 bytes and of whatever is asked, by turns.
    std::size_t take = std::min({n, body_.size(), (turn_++ % 2) ? n : (turn_ % 7) + 1});
    std::copy_n(body_.data(), take, buf);
    body_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view body_;
  std::size_t turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto nl = all.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto boundary = multipartBoundary(all.substr(0, nl));
  if (!boundary) return 0;
  ChoppedReader body(all.substr(nl + 1));
  MultipartReader reader(body, *boundary);
  char buf[333];
  for (int parts = 0; parts < 64; ++parts) {
    auto part = reader.nextPart();
    if (!part || !*part) break;
    for (;;) {
      auto n = reader.read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
