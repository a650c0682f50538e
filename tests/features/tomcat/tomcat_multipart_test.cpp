// The streaming form reader behind the Tomcat upload, fed in pieces of
// every size so that boundaries split across reads are found.

#include <gtest/gtest.h>

#include <algorithm>

#include "http/multipart.h"

namespace vq::http {
namespace {

// Feeds hand-written multipart bodies to MultipartReader through a source that gives at most a
// fixed number of bytes per call, then compares the parts that come out. readAll joins the two: it
// takes a part's headers, drains its data up to a zero-length read, and only then asks for the
// next part. Any error on the way ends the collection and becomes its result, which the test of
// broken bodies relies on.
class PieceReader : public BodyReader {
 public:
  PieceReader(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The smallest of the caller's room, the piece size and what is left. At the end this is 0,
    // which tells the reader the input is over.
    const size_t take = std::min({n, piece_, body_.size() - pos_});
    std::copy_n(body_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string body_;
  size_t piece_;
  size_t pos_ = 0;
};

struct Got {
  std::string name, fileName, data;
};

Result<std::vector<Got>> readAll(const std::string& body, size_t piece, size_t readSize) {
  PieceReader in(body, piece);
  MultipartReader form(in, "XyZ");
  std::vector<Got> out;
  for (;;) {
    auto part = form.nextPart();
    if (!part) return fail(part.error());
    // A successful result holding nothing marks the end of the form; a failure was returned above.
    if (!*part) return out;
    Got g{(*part)->name, (*part)->fileName, {}};
    std::string buf(readSize, '\0');
    for (;;) {
      auto n = form.read(buf.data(), buf.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      g.data.append(buf.data(), *n);
    }
    out.push_back(std::move(g));
  }
}

TEST(Multipart, FindsPartsWhateverThePieces) {
  // The data itself contains near-boundaries: "--XyZ-not-quite" starts with the whole delimiter
  // but goes on with "-n", so it must stay data.
  const std::string tricky = "a\r\n--XyZ-not-quite\r\n-\r\n--X\r\n";
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--XyZ  \r\ncontent-disposition: form-data; name=file; filename=\"C:\\dir\\a \\\"q\\\".war\""
      "\r\nContent-Type: application/java-archive\r\n\r\n" +
      tricky +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"u\"; filename*=UTF-8''%E5%BA%94.war"
      "\r\n\r\n\r\n--XyZ--\r\nepilogue";
  // Pieces of 1 split the delimiter at every byte, while 100000 exceeds the whole body.
  for (size_t piece : {1, 2, 3, 7, 64, 100000}) {
    for (size_t readSize : {1, 5, 4096}) {
      auto got = readAll(body, piece, readSize);
      ASSERT_TRUE(got.has_value()) << piece << " " << got.error().message;
      ASSERT_EQ(got->size(), 3u);
      EXPECT_EQ((*got)[0].name, "note");
      EXPECT_EQ((*got)[0].data, "hi");
      EXPECT_EQ((*got)[1].name, "file");
      EXPECT_EQ((*got)[1].fileName, "C:\\dir\\a \"q\".war");
      EXPECT_EQ((*got)[1].data, tricky) << piece << "/" << readSize;
      EXPECT_EQ((*got)[2].fileName, "应.war");
      EXPECT_EQ((*got)[2].data, "");
    }
  }
}

TEST(Multipart, BrokenBodiesFail) {
  for (const std::string& body : {
           std::string("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"),
           std::string("nothing at all"),
           std::string("--XyZ\r\nbroken header line\r\n\r\nx\r\n--XyZ--\r\n"),
       }) {
    EXPECT_FALSE(readAll(body, 3, 16).has_value()) << body;
  }
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"a b\"").value(), "a b");
  EXPECT_FALSE(multipartBoundary("multipart/form-data").has_value());
  EXPECT_FALSE(multipartBoundary("application/json; boundary=x").has_value());
}

}  // namespace
}  // namespace vq::http
