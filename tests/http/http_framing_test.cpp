// Requests framed in a way a strict reader of HTTP/1.1 would not take as
// exactly one message: each gets one answer and a closed connection, and
// nothing hidden in its body is ever answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/framing.h"
#include "support/http_client.h"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::TestServer;

// A request the panel answers 200 without a login.
constexpr std::string_view kHidden = "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n";

std::size_t answers(std::string_view received) {
  std::size_t n = 0;
  for (auto at = received.find("HTTP/1."); at != std::string_view::npos;
       at = received.find("HTTP/1.", at + 1))
    if (at == 0 || received.substr(at - 2, 2) == "\r\n") ++n;
  return n;
}

struct Exchange {
  std::string received;
  bool closed = false;
};

Exchange exchange(uint16_t port, std::string_view bytes) {
  RawConnection c(port);
  EXPECT_TRUE(c.send(bytes));
  Exchange e;
  e.closed = c.readUntilClosed(10s);
  e.received = c.received();
  return e;
}

TEST(HttpFraming, TransferEncodingsOtherThanChunkedAreRefusedWithTheConnection) {
  struct Case {
    std::string coding;
    int status;
  };
  const std::vector<Case> cases = {
      {"gzip", 501},          {"identity", 501},         {"xchunked", 501},      {"", 400},
      {"chunked, gzip", 501}, {"chunked, chunked", 400}, {"gzip, chunked", 501}, {"chunked,", 400},
      {"deflate", 501},
  };
  TestServer ts;
  for (const auto& c : cases) {
    for (bool withLength : {false, true}) {
      std::string head = fmt::format(
          "POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: {}\r\n{}\r\n",
          c.coding, withLength ? fmt::format("Content-Length: {}\r\n", kHidden.size()) : "");
      // The body is a request of its own: read as one, it would be answered.
      Exchange e = exchange(ts.port(), head + std::string(kHidden));
      SCOPED_TRACE(fmt::format("Transfer-Encoding: '{}', Content-Length {}", c.coding,
                               withLength ? "sent" : "absent"));
      EXPECT_TRUE(e.closed) << e.received;
      EXPECT_EQ(answers(e.received), 1u) << e.received;
      // Beast refuses a Content-Length beside a Transfer-Encoding it knows
      // itself, which comes out as 400 before the coding is looked at.
      if (withLength && c.coding.find("chunked") != std::string::npos) {
        EXPECT_TRUE(e.received.starts_with("HTTP/1.1 400") ||
                    e.received.starts_with(fmt::format("HTTP/1.1 {}", c.status)))
            << e.received.substr(0, 60);
      } else {
        EXPECT_TRUE(e.received.starts_with(fmt::format("HTTP/1.1 {}", c.status)))
            << e.received.substr(0, 60);
      }
      EXPECT_NE(e.received.find("\r\nDate: "), std::string::npos) << e.received;
    }
  }
}

TEST(HttpFraming, ChunkedInAnyLetterCaseIsRead) {
  TestServer ts;
  for (std::string_view coding : {"chunked", "Chunked", "CHUNKED", " chunked "}) {
    RawConnection c(ts.port());
    ASSERT_TRUE(c.send(fmt::format(
        "GET /api/session HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: {}\r\n\r\n0\r\n\r\n",
        coding)));
    ASSERT_TRUE(c.readUntil("\r\n\r\n", 10s)) << coding;
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200")) << coding << c.received().substr(0, 60);
  }
}

TEST(HttpFraming, HostMustBeOneValidFieldInHttp11) {
  struct Case {
    std::string version;
    std::string hostLines;
    int status;
  };
  const std::vector<Case> cases = {
      {"1.1", "", 400},
      {"1.1", "Host: a\r\nHost: b\r\n", 400},
      {"1.1", "Host: a\r\nHost: a\r\n", 400},
      {"1.1", "Host: \r\n", 400},
      {"1.1", "Host: a, b\r\n", 400},
      {"1.1", "Host: a/b\r\n", 400},
      {"1.1", "Host: 127.0.0.1/api\r\n", 400},
      {"1.1", "Host: user@127.0.0.1\r\n", 400},
      {"1.1", "Host: 127.0.0.1:80a\r\n", 400},
      {"1.1", "Host: [::1\r\n", 400},
      {"1.1", "Host: 127.0.0.1\r\n", 200},
      {"1.1", "Host: 127.0.0.1:8080\r\n", 200},
      {"1.1", "Host: [::1]:8080\r\n", 200},
      {"1.1", "Host: localhost\r\n", 200},
      {"1.0", "", 200},
      {"1.0", "Host: a, b\r\n", 400},
  };
  TestServer ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("HTTP/{} with '{}'", c.version, c.hostLines));
    RawConnection conn(ts.port());
    ASSERT_TRUE(conn.send(fmt::format("GET /api/session HTTP/{}\r\n{}Connection: close\r\n\r\n",
                                      c.version, c.hostLines)));
    EXPECT_TRUE(conn.readUntilClosed(10s)) << conn.received();
    EXPECT_TRUE(conn.received().find(fmt::format(" {} ", c.status)) < 13)
        << conn.received().substr(0, 60);
    EXPECT_EQ(answers(conn.received()), 1u);
  }
}

TEST(HttpFraming, ABareLFInAChunkedBodyIsRefusedAtOnce) {
  TestServer ts;
  for (std::string_view body : {"0\r\n\n", "0\n\r\n", "0\r\nT: v\n\r\n", "3\r\nabc\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(body)));
    RawConnection c(ts.port());
    // The request stays open after its last byte: the refusal must come
    // from the bytes sent, not from the body's idle deadline (30 s).
    ASSERT_TRUE(c.send(fmt::format(
        "POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n{}",
        body)));
    EXPECT_TRUE(c.readUntilClosed(10s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400")) << c.received().substr(0, 60);
  }
}

// A folded field line (obs-fold) is read by Beast as part of the line
// before: "Content-Length:" folded onto " 5" would frame the message by a
// length a proxy in front did not see.
TEST(HttpFraming, FoldedHeaderLinesAreRefusedWithTheConnection) {
  struct Case {
    std::string name;
    std::string head;  // between the request line and the header's end
    int status;
  };
  const std::vector<Case> cases = {
      {"folded length", "Host: localhost\r\nContent-Length:\r\n 5\r\n", 400},
      {"folded by a tab", "Host: localhost\r\nX-A: 1\r\n\tcontinued\r\n", 400},
      {"blank line start after the request line", " Host: localhost\r\n", 400},
      {"a line of one blank", "Host: localhost\r\n \r\n", 400},
      {"a body that begins with blanks", "Host: localhost\r\nContent-Length: 5\r\n", 200},
  };
  TestServer ts;
  for (const auto& c : cases) {
    const std::string request =
        "GET /api/session HTTP/1.1\r\n" + c.head + "\r\n  \t x" + std::string(kHidden);
    // At once, and a byte at a time: the lines are checked wherever a read ends.
    for (bool drip : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, drip ? ", a byte at a time" : ""));
      RawConnection conn(ts.port());
      if (drip) {
        // Sending may fail once the refusal has closed the connection.
        for (char b : request)
          if (!conn.send(std::string_view(&b, 1))) break;
      } else {
        ASSERT_TRUE(conn.send(request));
      }
      if (c.status == 400) {
        EXPECT_TRUE(conn.readUntilClosed(10s)) << conn.received();
        EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 400")) << conn.received().substr(0, 60);
        EXPECT_EQ(answers(conn.received()), 1u) << conn.received();
      } else {
        // The body is five bytes; what follows is the hidden request.
        EXPECT_TRUE(conn.readUntil("\r\n\r\n", 10s));
        EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 200")) << conn.received().substr(0, 60);
      }
    }
  }
}

TEST(HttpFraming, FoldScanDecidesEachLineWhereverTheBytesEnd) {
  const std::string folded = "GET / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 5\r\n\r\n";
  const std::string plain = "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n  abc";
  for (std::size_t cut = 0; cut <= folded.size(); cut++) {
    // What a first read saw, then all of it from where the first scan left off.
    FoldScan first = scanFoldedLines(std::string_view(folded).substr(0, cut), 0);
    EXPECT_FALSE(first.folded && cut < folded.find("\r\n 5") + 3) << cut;
    if (!first.folded) {
      ASSERT_NE(first.next, std::string_view::npos) << cut;
      EXPECT_TRUE(scanFoldedLines(folded, first.next).folded) << cut;
    }
  }
  for (std::size_t cut = 0; cut <= plain.size(); cut++) {
    FoldScan first = scanFoldedLines(std::string_view(plain).substr(0, cut), 0);
    EXPECT_FALSE(first.folded) << cut;
    if (first.next != std::string_view::npos) {
      FoldScan rest = scanFoldedLines(plain, first.next);
      EXPECT_FALSE(rest.folded) << cut;
      EXPECT_EQ(rest.next, std::string_view::npos) << cut;
    }
  }
}

TEST(HttpFraming, HostValues) {
  struct Case {
    std::string_view value;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},
      {"example.com:443", true},
      {"EXAMPLE.com:", true},
      {"[::1]", true},
      {"[fe80::1%25eth0]", true},
      {"xn--fiq228c.com", true},
      {"a%2Eb", true},
      {"", false},
      {" ", false},
      {"a b", false},
      {"a,b", false},
      {"a;b", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"u@a", false},
      {"a:1:2", false},
      {"a:123456", false},
      {"[::1]x", false},
      {"a%2", false},
      {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHostField(c.value), c.valid) << c.value;
}

}  // namespace
}  // namespace vq::http
