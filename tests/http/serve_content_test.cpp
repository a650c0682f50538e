// The pieces of file answers that need no socket: HTTP dates, Range
// headers and the sniffing table.

#include "http/serve_content.h"

#include <gtest/gtest.h>

#include "http/media_type.h"

namespace vq::http {
namespace {

using namespace std::string_literals;

// Formatting is checked in one form only, while parsing must take three forms and turn them all
// into the same second. Two-digit years must land in the right century: 94 is read as 1994 and 24
// as 2024. The whole text has to match, so a trailing space, a zone other than GMT or an unpadded
// day fails, and 31 Feb is refused instead of rolling over into March.
TEST(ServeContent, ReadsTheThreeDateForms) {
  const std::time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wednesday, 01-May-24 09:30:15 GMT", 1714555815},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parseHTTPDate(k.text), k.want) << k.text;
}

TEST(ServeContent, ParsesRanges) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  // Flattens each range to a start and length pair, which compares against a plain list. An error
  // becomes nullopt here, so its kind is checked separately through parseRange itself.
  auto ranges = [](std::string_view h, uint64_t size) -> std::optional<Ranges> {
    auto r = parseRange(h, size);
    if (!r) return std::nullopt;
    Ranges out;
    for (const auto& b : *r) out.emplace_back(b.start, b.length);
    return out;
  };
  EXPECT_EQ(ranges("", 10), Ranges{});
  // Of 10 bytes, 0-0 is the single first byte, -1 the last one at offset 9, and 5- runs from 5 to
  // 9, five bytes. The results keep the header's order and are neither sorted nor merged.
  EXPECT_EQ(ranges("bytes=0-0,-1,5-", 10), (Ranges{{0, 1}, {9, 1}, {5, 5}}));
  EXPECT_EQ(ranges("bytes=3-3,20-30", 10), (Ranges{{3, 1}})) << "ranges past the end drop out";
  EXPECT_EQ(ranges("bytes=-0,2-3", 10), (Ranges{{2, 2}})) << "an empty suffix drops out";
  // Dropping a range is fine while another survives; once none is left, the answer is kNoOverlap
  // and not an empty list, which would mean the whole body.
  for (auto [h, size] : {std::pair{"bytes=-0", 10}, {"bytes=-0,-0", 10}, {"bytes=-5", 0}}) {
    EXPECT_EQ(parseRange(h, size).error(), RangeError::kNoOverlap) << h << " of " << size;
  }
  EXPECT_EQ(parseRange("bytes=20-30", 10).error(), RangeError::kNoOverlap);
  EXPECT_EQ(parseRange("bytes=0-", 0).error(), RangeError::kNoOverlap);
  // 18446744073709551616 is 2^64, one more than uint64_t holds, so it must fail and not wrap to 0.
  for (const char* bad : {"bytes=-", "bytes=--1", "bytes=1-x", "bytes=18446744073709551616-",
                          "bytes 0-1", "Bytes=0-1"}) {
    EXPECT_EQ(parseRange(bad, 10).error(), RangeError::kInvalid) << bad;
  }
  EXPECT_EQ(ranges("bytes=", 10), Ranges{}) << "no element at all: the whole body";
}

TEST(ServeContent, SniffsTheCommonSignatures) {
  // The s suffix keeps NUL bytes that would otherwise end the text early. Some literals are split
  // because A and f are hex digits and would be swallowed by the \x escape before them.
  struct Case {
    std::string head, type;
  } cases[] = {
      {"\t\n <HTML><body>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},  // a tag must end
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE h"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"ID3\x04", "audio/mpeg"},
      {"wOF2....", "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"%PDF-1.7", "application/pdf"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"plain words\r\n\x1b[0m", "text/plain; charset=utf-8"},
      {"MZ\x90\x00\x03"s, "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& k : cases) EXPECT_EQ(sniffMediaType(k.head), k.type) << k.head;
  EXPECT_EQ(mediaTypeByExtension(".SVG"), "image/svg+xml");
  EXPECT_EQ(mediaTypeByExtension(".unknown"), "");
  EXPECT_EQ(mediaTypeByExtension(""), "");
}

}  // namespace
}  // namespace vq::http
