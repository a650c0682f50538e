// The converters both ways, against byte sequences known from the sets'
// own tables (CP936, Big5, UTF-16).

#include "charset/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace vq::charset {
namespace {

// "c4 e3" -> the bytes.
std::string hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

const char* name(Charset c) {
  switch (c) {
    case Charset::kGBK:
      return "GBK";
    case Charset::kBig5:
      return "Big5";
    case Charset::kUTF16LE:
      return "UTF-16LE";
    case Charset::kUTF16BE:
      return "UTF-16BE";
  }
  return "?";
}

// Text that encodes to the bytes and decodes back from them.
TEST(Charset, RoundTrips) {
  struct Case {
    Charset set;
    std::string text;
    std::string bytes;
  } cases[] = {
      {Charset::kGBK, "", ""},
      {Charset::kGBK, "A\r\n\t", hex("41 0d 0a 09")},
      {Charset::kGBK, "你好", hex("c4 e3 ba c3")},
      {Charset::kGBK, "€", hex("80")},  // code page 936, not plain GB2312
      {Charset::kGBK, "繁體", hex("b7 b1 f3 77")},
      {Charset::kBig5, "中文", hex("a4 a4 a4 e5")},
      {Charset::kBig5, "這", hex("b3 6f")},
      {Charset::kBig5, "繁體", hex("c1 63 c5 e9")},
      {Charset::kUTF16LE, "A中", hex("41 00 2d 4e")},
      {Charset::kUTF16BE, "A中", hex("00 41 4e 2d")},
      {Charset::kUTF16LE, "😀", hex("3d d8 00 de")},  // a surrogate pair
      {Charset::kUTF16BE, "😀", hex("d8 3d de 00")},
      {Charset::kUTF16LE, std::string("a\0b", 3), hex("61 00 00 00 62 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.set)) + " " + c.text);
    auto enc = encode(c.text, c.set);
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_EQ(*enc, c.bytes);
    EXPECT_EQ(decode(c.bytes, c.set), c.text);
  }
}

TEST(Charset, DecodingNeverFailsAndMarksWhatItCannotRead) {
  struct Case {
    Charset set;
    std::string bytes;
    std::string text;
  } cases[] = {
      {Charset::kGBK, hex("41 ff 42"), "A\uFFFDB"},        // no set has 0xFF
      {Charset::kGBK, hex("81 30 41"), "\uFFFD0A"},        // a lead byte before no trail byte
      {Charset::kGBK, hex("a2 e3 41"), "\uFFFDA"},         // a pair without a character
      {Charset::kGBK, hex("41 c4"), "A\uFFFD"},            // cut after the lead byte
      {Charset::kBig5, hex("c4 e3 ba c3"), "斕疑"},        // GBK text read as Big5
      {Charset::kBig5, hex("a4 30 41"), "\uFFFD0A"},       // 0x30 is no Big5 trail byte
      {Charset::kUTF16LE, hex("ff fe 41 00"), "\uFEFFA"},  // the mark is an ordinary character
      {Charset::kUTF16BE, hex("fe ff 00 41"), "\uFEFFA"},
      {Charset::kUTF16LE, hex("41 00 42"), "A\uFFFD"},     // a lone last byte
      {Charset::kUTF16LE, hex("00 d8 41 00"), "\uFFFDA"},  // a high surrogate alone
      {Charset::kUTF16BE, hex("dc 00 00 41"), "\uFFFDA"},  // a low surrogate alone
      {Charset::kUTF16BE, hex("d8 3d"), "\uFFFD"},         // a pair cut in half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes, c.set), c.text) << name(c.set) << " " << c.text;
  }
}

TEST(Charset, EncodingRefusesWhatTheSetLacks) {
  struct Case {
    Charset set;
    std::string text;
  } cases[] = {
      {Charset::kGBK, "a😀"},      // beyond the Basic Multilingual Plane
      {Charset::kGBK, "\uFFFD"},  // what a failed reading left behind
      {Charset::kGBK, "\xff"},    // not UTF-8 at all
      {Charset::kBig5, "这"},     // simplified only
      {Charset::kBig5, "国"},    {Charset::kBig5, "中文简体"},  // the first two would fit
  };
  for (const auto& c : cases) {
    auto enc = encode(c.text, c.set);
    ASSERT_FALSE(enc) << name(c.set) << " " << c.text;
    EXPECT_TRUE(enc.error().is(kUnrepresentable)) << enc.error().message;
  }
  // UTF-16 holds everything; invalid UTF-8 goes in as U+FFFD.
  EXPECT_EQ(encode("\xff", Charset::kUTF16LE).value(), hex("fd ff"));
}

TEST(Charset, LargeTextConvertsWhole) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "中文ab";
  for (Charset set : {Charset::kGBK, Charset::kBig5, Charset::kUTF16LE, Charset::kUTF16BE}) {
    auto enc = encode(text, set);
    ASSERT_TRUE(enc) << name(set);
    EXPECT_EQ(decode(*enc, set), text) << name(set);
  }
}

// Names as a person reads them: UTF-8 as it is, else GBK; a path element by
// element, so a UTF-8 folder is not read as GBK beside a GBK name.
TEST(Charset, ReadableNamesAndPaths) {
  const std::string gbkReport = "\xb1\xa8\xb8\xe6.txt";  // 报告.txt in GBK
  const struct {
    std::string bytes;
    std::string name;
    bool gbk;
  } names[] = {
      {"报告.txt", "报告.txt", false},
      {gbkReport, "报告.txt", true},
  };
  for (const auto& n : names) {
    auto got = readableName(n.bytes);
    EXPECT_EQ(got.text, n.name) << n.bytes;
    EXPECT_EQ(got.gbk, n.gbk) << n.bytes;
  }
  EXPECT_EQ(readablePath("中文目录/" + gbkReport), "中文目录/报告.txt");
  EXPECT_EQ(readablePath(gbkReport + "/中文"), "报告.txt/中文");
  EXPECT_EQ(readablePath(""), "");
}

}  // namespace
}  // namespace vq::charset
