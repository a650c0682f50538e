/*
 * Converts text between UTF-8 and four other character sets, and makes readable text of bytes
 * whose set is unknown. decode and encode choose by set: GBK and Big5 go to the platform's
 * converter, with a DoubleByteSet supplying the trail ranges and the name for errors, while UTF-16
 * is worked out here unit by unit. The console and file name readers build on decode: they test
 * for UTF-8 first and turn to GBK only when that fails, taking a U+FFFD in the result as the sign
 * that GBK did not fit either.
 */
#include "charset/charset.h"

#include <cstdint>

#include "platform/double_byte.h"
#include "util/text.h"

namespace vq::charset {

namespace {

// The double-byte sets, converted by the system (platform/double_byte.h).
struct DoubleByteSet {
  platform::DoubleByteSet system;
  unsigned char trailLowEnd;  // trail bytes: 0x40..trailLowEnd and trailHighStart..0xFE
  unsigned char trailHighStart;
  std::string_view displayName;
};

// The gap between the trail ranges is 0x7F alone in GBK but 0x7F to 0xA0 in Big5, so 0x90 fits as
// a trail byte only in the first.
constexpr DoubleByteSet kGBKSet{platform::DoubleByteSet::kGBK, 0x7E, 0x80, "GBK"};
constexpr DoubleByteSet kBig5Set{platform::DoubleByteSet::kBig5, 0x7E, 0xA1, "Big5"};

// How many bytes at p make one bad sequence: a lead byte and a trail byte
// that fit together are one character the set lacks; anything else is a
// stray byte.
size_t badSequenceLength(const DoubleByteSet& set, const unsigned char* p, size_t left) {
  // The length test comes first because p[1] is read below.
  if (left < 2 || p[0] < 0x81 || p[0] == 0xFF) return 1;
  const unsigned char t = p[1];
  const bool trail = (t >= 0x40 && t <= set.trailLowEnd) || (t >= set.trailHighStart && t <= 0xFE);
  // For 0x81 0x0A this gives 1, so the line end after a stray lead byte is not swallowed with it.
  return trail ? 2 : 1;
}

std::string decodeDoubleByte(std::string_view bytes, const DoubleByteSet& set) {
  return platform::decodeDoubleByte(bytes, set.system, [&](const unsigned char* p, size_t left) {
    return badSequenceLength(set, p, left);
  });
}

Result<std::string> encodeDoubleByte(std::string_view text, const DoubleByteSet& set) {
  auto out = platform::encodeDoubleByte(text, set.system);
  // Only a missing code becomes kUnrepresentable; other failures go to the caller unchanged.
  if (!out && out.error().is(platform::kNoCodeInSet)) {
    return fail(fmt::format("text holds a character that {} cannot represent", set.displayName),
                std::string(kUnrepresentable));
  }
  return out;
}

std::string decodeUTF16(std::string_view bytes, bool bigEndian) {
  std::string out;
  // A two-byte unit takes at most three bytes in UTF-8, and a four-byte surrogate pair takes four.
  out.reserve(bytes.size() * 3 / 2);
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // i + 3 must lie inside the input, or reading the second unit would run past its end.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step this passes both units of the pair.
        i += 2;
        continue;
      }
    }
    // appendUTF8 writes an unpaired surrogate as U+FFFD.
    appendUTF8(out, u);
  }
  if (i < bytes.size()) appendUTF8(out, kReplacementChar);
  return out;
}

std::string encodeUTF16(std::string_view text, bool bigEndian) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out.push_back(bigEndian ? hi : lo);
    out.push_back(bigEndian ? lo : hi);
  };
  for (size_t i = 0; i < text.size();) {
    // decodeUTF8 moves i forward; the loop has no step of its own.
    const char32_t cp = decodeUTF8(text, i);
    if (cp < 0x10000) {
      put(cp);
    } else {
      // 0x1F600 less 0x10000 is 0xF600: the top ten bits give D83D, the low ten DE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace

std::string decode(std::string_view bytes, Charset from) {
  switch (from) {
    case Charset::kGBK:
      return decodeDoubleByte(bytes, kGBKSet);
    case Charset::kBig5:
      return decodeDoubleByte(bytes, kBig5Set);
    case Charset::kUTF16LE:
      return decodeUTF16(bytes, false);
    case Charset::kUTF16BE:
      return decodeUTF16(bytes, true);
  }
  return std::string(bytes);
}

Result<std::string> encode(std::string_view text, Charset to) {
  switch (to) {
    case Charset::kGBK:
      return encodeDoubleByte(text, kGBKSet);
    case Charset::kBig5:
      return encodeDoubleByte(text, kBig5Set);
    case Charset::kUTF16LE:
      return encodeUTF16(text, false);
    case Charset::kUTF16BE:
      return encodeUTF16(text, true);
  }
  return std::string(text);
}

namespace {

std::string decodeConsoleLine(std::string_view line) {
  if (validUTF8(line)) return std::string(line);
  std::string text = decode(line, Charset::kGBK);
  // What GBK cannot read either is passed on as it came.
  if (text.find("\xEF\xBF\xBD") != std::string::npos) return std::string(line);
  return text;
}

}  // namespace

// Cutting at '\n' cannot split a GBK character, as trail bytes start at 0x40. Each piece keeps its
// line end, so the output has the same lines as the input.
std::string decodeConsoleOutput(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    out += decodeConsoleLine(bytes.substr(0, end));
    bytes.remove_prefix(end);
  }
  return out;
}

// The UTF-8 test has to come first: C3 A9, an é in UTF-8, is also a fitting GBK pair. Unlike
// decodeConsoleLine, a failed GBK reading is still returned, with gbk false.
ReadableName readableName(std::string_view bytes) {
  if (validUTF8(bytes)) return ReadableName{std::string(bytes), false};
  std::string text = decode(bytes, Charset::kGBK);
  const bool clean = text.find("\xEF\xBF\xBD") == std::string::npos;
  return ReadableName{std::move(text), clean};
}

std::string readablePath(std::string_view bytes) {
  std::string out;
  for (;;) {
    const auto slash = bytes.find('/');
    // Without a further slash, substr takes the whole rest. Empty elements stay, so "a//b" keeps
    // both slashes.
    out += readableName(bytes.substr(0, slash)).text;
    if (slash == std::string_view::npos) return out;
    out += '/';
    bytes.remove_prefix(slash + 1);
  }
}

}  // namespace vq::charset
