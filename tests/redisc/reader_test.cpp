/*
 * Feeds canned Redis wire bytes to ReplyReader and compares what comes out, then checks that
 * encodeCommand writes the same wire format. ChunkSource takes the place of a connection and
 * decides how many bytes each read yields, so one wire text can be parsed whole or split at
 * awkward points. The table test covers single replies and error texts. Later tests keep one
 * reader across several calls, which shows whether it still stands at the start of a reply after
 * an error, a shortened text or an ordinary reply.
 */
#include "redisc/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace vq::redisc {
namespace {

// Hands out the canned bytes in chunks of at most `chunk` bytes, then fails
// as a closed connection does.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  // The smallest of chunk size, room in the span and bytes left decides the amount. With a chunk
  // of 3, seven bytes arrive as 3, 3 and 1, and the next call fails with EOF.
  Result<size_t> readSome(std::span<char> into) override {
    if (pos_ == data_.size()) return fail("EOF");
    size_t n = std::min({chunk_, into.size(), data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Counts bytes handed to the reader, which may run ahead of what it has parsed.
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

Reply t(std::string s) {
  return Reply::ofText(std::move(s));
}
Reply i(int64_t v) {
  return Reply::ofInteger(v);
}
Reply l(std::vector<Reply> v) {
  return Reply::ofList(std::move(v));
}

struct Case {
  const char* name;
  std::string wire;
  Reply want;            // when err is empty
  std::string err = {};  // expected error text (prefix match)
};

TEST(ReplyReader, TableOfRepliesWholeAndSplit) {
  // Texts that contain a NUL are built with an explicit length, because a string made from a plain
  // literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"simple", "+PONG\r\n", t("PONG")},
      {"simple empty", "+\r\n", t("")},
      {"error", "-ERR unknown command 'FOO'\r\n", {}, "ERR unknown command 'FOO'"},
      {"wrongpass", "-WRONGPASS invalid username-password pair\r\n", {}, "WRONGPASS"},
      {"integer", ":42\r\n", i(42)},
      {"negative ttl", ":-2\r\n", i(-2)},
      {"int64 min", ":-9223372036854775808\r\n", i(INT64_MIN)},
      {"integer overflow", ":9223372036854775808\r\n", {}, "协议错误"},
      {"integer junk", ":12a\r\n", {}, "协议错误"},
      {"bulk", "$5\r\nhello\r\n", t("hello")},
      {"bulk empty", "$0\r\n\r\n", t("")},
      {"bulk binary with crlf inside", std::string("$6\r\na\r\n\0b\xff\r\n", 13),
       t(std::string("a\r\n\0b\xff", 6))},
      {"null bulk", "$-1\r\n", Reply::nil()},
      {"bulk length below -1", "$-2\r\n", {}, "协议错误"},
      {"bulk length junk", "$x\r\n", {}, "协议错误"},
      {"bulk above limit", "$999999999999\r\n", {}, "协议错误"},
      {"null array", "*-1\r\n", Reply::nil()},
      {"empty array", "*0\r\n", l({})},
      {"array count below -1", "*-3\r\n", {}, "协议错误"},
      {"scan shape", "*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$3\r\nbcd\r\n",
       l({t("0"), l({t("a"), t("bcd")})})},
      {"mixed nested with nulls", "*4\r\n:1\r\n$-1\r\n*-1\r\n+OK\r\n",
       l({i(1), Reply::nil(), Reply::nil(), t("OK")})},
      {"error inside array", "*3\r\n:1\r\n-ERR inner\r\n:3\r\n", {}, "ERR inner"},
      {"unknown type byte", "!oops here\r\n", {}, "未知响应: !oops here"},
      {"empty line", "\r\n", {}, "空响应"},
      {"bare lf line", "+OK\n", t("OK")},
      {"cut inside bulk", "$10\r\nabc", {}, "EOF"},
      {"cut inside array", "*3\r\n:1\r\n", {}, "EOF"},
      {"nothing at all", "", {}, "EOF"},
  };
  for (const auto& c : cases) {
    // One byte at a time separates each CR from its LF, three moves the cuts to other places, and
    // 4096 is longer than any wire text in the table.
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkSource src(c.wire, chunk);
      ReplyReader rd(src);
      auto got = rd.readReply();
      if (c.err.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        // rfind with position 0 can match only at the start, so this is a prefix test: "WRONGPASS"
        // accepts the longer server text.
        EXPECT_EQ(got.error().message.rfind(c.err, 0), 0u) << got.error().message;
      }
    }
  }
}

TEST(ReplyReader, OnlyATopLevelErrorReplyKeepsTheStreamInStep) {
  ChunkSource src("-ERR top\r\n*2\r\n-ERR inner\r\n:1\r\n", 4096);
  ReplyReader rd(src);
  auto top = rd.readReply();
  ASSERT_FALSE(top.has_value());
  // kErrorReply marks an error whose reply was read to its end, so the same reader can go on. The
  // nested error below lacks it, because ":1" still waits in the stream.
  EXPECT_TRUE(top.error().is(kErrorReply));
  auto nested = rd.readReply();
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "ERR inner");
  EXPECT_FALSE(nested.error().is(kErrorReply)) << "the array's last element is still unread";
}

TEST(ReplyReader, RepliesBackToBackAreReadOneAtATime) {
  // The source can deliver all three replies in one read, so bytes left over from one call must
  // serve the next. The fourth call finds nothing and fails.
  ChunkSource src("+OK\r\n:7\r\n$3\r\nxyz\r\n", 4096);
  ReplyReader rd(src);
  EXPECT_EQ(*rd.readReply(), t("OK"));
  EXPECT_EQ(*rd.readReply(), i(7));
  EXPECT_EQ(*rd.readReply(), t("xyz"));
  EXPECT_FALSE(rd.readReply().has_value());
}

TEST(ReplyReader, BulkLargerThanTheBufferArrivesWhole) {
  // Three buffers plus 17 bytes force several refills and end off a buffer boundary. The LF and CR
  // placed inside show that the length, not a line end, closes a bulk. Index 5000 needs
  // kBufferSize to be at least 1662, as 3 * 1662 + 17 = 5003.
  std::string big(3 * ReplyReader::kBufferSize + 17, 'q');
  big[0] = '\n';
  big[5000] = '\r';
  std::string wire = "*2\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n:5\r\n";
  for (size_t chunk : {size_t(7), size_t(1000), size_t(1 << 20)}) {
    ChunkSource src(wire, chunk);
    ReplyReader rd(src);
    auto got = rd.readReply();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, l({t(big), i(5)}));
    EXPECT_EQ(src.consumed(), wire.size());
  }
}

TEST(ReplyReader, HostileShapesFailInsteadOfExhaustingMemoryOrStack) {
  // Ten thousand one-element arrays, each inside the one before, must end in the nesting error and
  // not in as many levels of parsing.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "*1\r\n";
  ChunkSource deepSrc(deep + ":1\r\n", 4096);
  ReplyReader deepRd(deepSrc);
  auto d = deepRd.readReply();
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message.find("嵌套"), std::string::npos);

  ChunkSource longSrc("+" + std::string(kMaxLine + 10, 'a') + "\r\n", 4096);
  ReplyReader longRd(longSrc);
  auto l = longRd.readReply();
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().message.find("过长"), std::string::npos);

  // A huge claimed count with few elements behind it fails on the cut, not on allocation.
  ChunkSource countSrc("*16000000\r\n:1\r\n", 4096);
  ReplyReader countRd(countSrc);
  EXPECT_FALSE(countRd.readReply().has_value());
}

// Under a budget the texts of one reply keep their first bytes together,
// each cut one names its full length, and the next reply reads in step.
TEST(ReplyReader, TextBudgetKeepsTheFirstBytesOfAReply) {
  // Builds the expected form of a shortened text: the bytes kept, with fullLength giving its
  // length on the wire.
  auto cut = [](std::string kept, int64_t full) {
    Reply r = Reply::ofText(std::move(kept));
    r.fullLength = full;
    return r;
  };
  const std::string wire = "*4\r\n$3\r\nabc\r\n$5\r\nde\r\nf\r\n:7\r\n$2\r\nij\r\n+next\r\n";
  // The three texts hold 3 + 5 + 2 = 10 bytes, so a budget of 10 cuts nothing. With 5, "abc"
  // leaves 2, the next text keeps "de", and "ij" keeps none. The integer costs nothing.
  const struct {
    size_t budget;
    Reply want;
  } cases[] = {
      {SIZE_MAX, l({t("abc"), t("de\r\nf"), i(7), t("ij")})},
      {10, l({t("abc"), t("de\r\nf"), i(7), t("ij")})},
      {5, l({t("abc"), cut("de", 5), i(7), cut("", 2)})},
      {0, l({cut("", 3), cut("", 5), i(7), cut("", 2)})},
  };
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    for (const auto& c : cases) {
      ChunkSource src(wire, chunk);
      ReplyReader rd(src);
      auto r = rd.readReply(c.budget);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.want) << c.budget << " in chunks of " << chunk;
      // Bytes over the budget must still be read and dropped, or this call would start inside a
      // cut text.
      auto next = rd.readReply();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, t("next")) << "the stream stays in step";
    }
  }
}

TEST(EncodeCommand, ArrayOfBulkStrings) {
  EXPECT_EQ(encodeCommand({"SHUTDOWN", "NOSAVE"}), "*2\r\n$8\r\nSHUTDOWN\r\n$6\r\nNOSAVE\r\n");
  // 4 for the count line, 4 + 10 for SHUTDOWN and 4 + 8 for NOSAVE make 30.
  EXPECT_EQ(encodeCommand({"SHUTDOWN", "NOSAVE"}).size(), 30u);
  EXPECT_EQ(encodeCommand({"SET", "k", ""}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  // The length prefix makes escaping needless: CR and LF inside an argument go out as they are.
  EXPECT_EQ(encodeCommand({std::string("a\r\nb", 4)}), "*1\r\n$4\r\na\r\nb\r\n");
}

}  // namespace
}  // namespace vq::redisc
