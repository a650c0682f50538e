// The response writer's bytes on the wire, without a socket.
#include <gtest/gtest.h>

#include "http/http_response.h"

namespace vq::http {
namespace {

// Runs a writer against a string in place of a socket; the sink reports success each time, so
// failing writes are not covered. The sink captures this, so a Wire must stay where it was built:
// in a copy, the writer would still append to the first object's bytes.
struct Wire {
  std::string bytes;
  WireWriter writer;
  explicit Wire(WireWriter::Setup setup = {})
      : writer(setup, [this](std::string_view b) {
          bytes.append(b);
          return true;
        }) {}
  // The answer without its Date line, which changes every second.
  std::string text() const {
    std::string out = bytes;
    auto at = out.find("Date: ");
    // The erased count runs from the start of "Date: " through its line end, the + 2 covering
    // "\r\n". The other headers stay in place, so their order is compared too.
    if (at != std::string::npos) out.erase(at, out.find("\r\n", at) + 2 - at);
    return out;
  }
};

TEST(WireWriter, Answers) {
  struct Case {
    std::string name;
    WireWriter::Setup setup;
    std::function<void(WireWriter&)> handler;
    std::string wire;
    // What finish() must return: whether the connection can carry another request after this
    // answer.
    bool keepAlive;
  };
  const Case cases[] = {
      {"small body gets a length",
       {},
       [](WireWriter& w) {
         w.header().set("Content-Type", "text/plain");
         w.write("hi");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi",
       true},
      {"first status wins",
       {},
       [](WireWriter& w) {
         w.writeHeader(404);
         // The second status is ignored, so the status line keeps 404. The handler sets no
         // Content-Type, and one is filled in.
         w.writeHeader(500);
         w.write("x");
       },
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 1\r\n\r\nx",
       true},
      {"nothing written is an empty 200",
       {},
       [](WireWriter&) {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       true},
      {"HEAD counts the body and sends none",
       {.head = true},
       [](WireWriter& w) { w.write("12345"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       true},
      {"204 carries no body",
       {},
       [](WireWriter& w) {
         w.writeHeader(204);
         // The write is refused because a 204 has no body, yet the answer is complete and the
         // connection stays usable.
         EXPECT_FALSE(w.write("x"));
       },
       "HTTP/1.1 204 No Content\r\n\r\n",
       true},
      {"flush streams in chunks",
       {},
       [](WireWriter& w) {
         w.header().set("Content-Type", "text/event-stream");
         w.write("a");
         // The flush sends the header before the total length is known, so the body goes out in
         // chunks: "a" with size 1, then "bc" with size 2, then the closing chunk of size 0.
         w.flush();
         w.write("bc");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n",
       true},
      {"declared length is kept and never passed",
       {},
       [](WireWriter& w) {
         w.header().set("Content-Length", "3");
         w.header().set("Content-Type", "application/octet-stream");
         w.flush();
         // With a length declared, the flush does not switch to chunks. Three of the six bytes go
         // out; more would be read by the client as the start of the next answer.
         w.write("abcdef");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: application/octet-stream\r\n\r\nabc",
       true},
      {"short of the declared length closes",
       {},
       [](WireWriter& w) {
         w.header().set("Content-Length", "10");
         w.header().set("Content-Type", "text/plain");
         // Seven of the ten promised bytes are missing. A client would take the next answer for
         // the rest of this body, so the connection cannot be reused.
         w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\nabc",
       false},
      {"HTTP/1.0 stream ends with the connection",
       {.http10 = true},
       [](WireWriter& w) {
         w.header().set("Content-Type", "text/plain");
         w.write("a");
         // HTTP/1.0 has no chunked coding, so after an early flush only the end of the connection
         // can mark the end of the body.
         w.flush();
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\na",
       false},
      {"a close the client asked for is announced",
       {.keepAlive = false},
       [](WireWriter& w) { w.write("<html></html>"); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\n"
       "Connection: close\r\n\r\n<html></html>",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(c.setup);
    c.handler(wire.writer);
    // finish() has to run before the bytes are compared, since it completes the answer, for
    // example with the last chunk.
    EXPECT_EQ(wire.writer.finish(), c.keepAlive);
    EXPECT_EQ(wire.text(), c.wire);
  }
}

TEST(WireWriter, LargeBodyIsChunkedWithoutFlush) {
  Wire wire;
  // Ten bytes more than the buffer size, so the body cannot be held back whole to count its length
  // and chunks start without a flush.
  std::string big(WireWriter::kBufferSize + 10, 'q');
  wire.writer.header().set("Content-Type", "text/plain");
  wire.writer.write(big);
  EXPECT_TRUE(wire.writer.finish());
  EXPECT_NE(wire.bytes.find("Transfer-Encoding: chunked"), std::string::npos);
  // The first "\r\n" ends the last data chunk; the rest is the empty chunk that closes the body.
  EXPECT_TRUE(wire.bytes.ends_with("\r\n0\r\n\r\n"));
}

}  // namespace
}  // namespace vq::http
