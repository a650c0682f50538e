#pragma once
// A multipart/form-data body read as a stream, part by part, straight from
// the request's body reader: an upload goes to disk as it arrives and is
// never held whole in memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "util/error.h"

namespace vq::http {

// The boundary of a multipart/form-data Content-Type; fails with
// "request Content-Type isn't multipart/form-data" or "no multipart boundary
// param in Content-Type".
Result<std::string> multipartBoundary(std::string_view contentType);

struct MultipartPart {
  std::string name;      // the form field's name
  std::string fileName;  // as the browser sent it; empty for a plain field
  bool hasFileName = false;
};

class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary);

  // The next part's header; nothing after the closing boundary. The data of
  // the part before is skipped.
  Result<std::optional<MultipartPart>> nextPart();
  // Data of the current part: up to n bytes, 0 at its end. Errors of the
  // body reader (kBodyTooLarge, a broken connection) come through.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  enum class Boundary { kReal, kNotOne, kNeedMore };
  static Boundary classify(std::string_view after);
  Status fill();  // appends more of the body to buf_; fails at its end
  Status skipPreamble();

  BodyReader& body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // "\r\n--" + boundary
  std::string buf_;
  std::size_t pos_ = 0;  // start of the unread bytes in buf_
  bool started_ = false;
  bool inPart_ = false;
  bool finished_ = false;
  bool eof_ = false;
};

}  // namespace vq::http
