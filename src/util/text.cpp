/*
 * Trims, folds, splits and re-encodes text byte by byte, without any locale. utf8SequenceLength
 * holds the UTF-8 rules: validation, decoding, counting and byte marking all step through a string
 * by its answer, and 0 makes each of them treat that one byte as invalid. Trimming and line
 * splitting return views, so the caller's text must outlive them.
 */
#include "util/text.h"

namespace vq {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

namespace {

// The white space of Unicode beyond ASCII, in UTF-8: NEL, no-break space,
// the Ogham space mark, the spaces U+2000 to U+200A, the line and paragraph
// separators, the narrow no-break and medium mathematical spaces, and the
// ideographic (full-width) space that Chinese input methods type.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Bytes of the white-space character that s begins (or, atEnd, ends) with.
std::size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isSpace(atEnd ? s.back() : s.front())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    // Whole sequences are compared, since a single byte of one can also belong to an ordinary
    // character.
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

namespace {

std::string shiftLetters(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    // With from 'A' and to 'a', 'C' is 2 past from and becomes 'c'. Bytes of multi-byte characters
    // lie outside both letter ranges.
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string lowerAscii(std::string_view s) {
  return shiftLetters(s, 'A', 'a');
}

std::string upperAscii(std::string_view s) {
  return shiftLetters(s, 'a', 'A');
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only newlines at the end are dropped: "a\n\nb" keeps its empty middle line. A CR before the LF
// stays in the line.
std::vector<std::string_view> splitFileLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // The rest is pushed even when empty, so the result has at least one line.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// i must be below s.size(). The first byte sets the length and, for four values, a narrower range
// for the second byte.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate; F0 and F4 below likewise bar overlong forms and values past U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid; this test must precede the reads of the later
  // bytes.
  if (i + n > s.size()) return 0;
  unsigned c1 = at(i + 1);
  if (c1 < lo || c1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    unsigned ck = at(i + k);
    if (ck < 0x80 || ck > 0xBF) return 0;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decodeUTF8(std::string_view s, size_t& i) {
  size_t n = utf8SequenceLength(s, i);
  if (n == 0) {
    ++i;
    return kReplacementChar;
  }
  auto at = [&](size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp;
  switch (n) {
    case 1:
      cp = at(0);
      break;
    case 2:
      cp = (at(0) & 0x1F) << 6 | (at(1) & 0x3F);
      break;
    case 3:
      // E4 B8 AD gives 0x4000, 0xE00 and 0x2D, together U+4E2D.
      cp = (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
      break;
    default:
      cp = (at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
      break;
  }
  i += n;
  return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the replacement takes the three-byte branch.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  auto put = [&](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6);
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12);
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18);
    put(0x80 | (cp >> 12 & 0x3F));
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // decodeUTF8 moves i by at least one, so the loop ends on invalid input too.
  for (size_t i = 0; i < s.size(); ++n) decodeUTF8(s, i);
  return n;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendByteMark(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += {kByteMark, kHex[byte >> 4], kHex[byte & 15]};
}

std::string byteMarked(std::string_view s, const std::function<bool(size_t)>& mark) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    // mark is asked only at the start of a valid sequence. If it picks C3 in C3 A9, the A9 left
    // over starts no sequence and is marked in the next round.
    if (n == 0 || s[i] == kByteMark || (mark && mark(i))) {
      appendByteMark(out, static_cast<unsigned char>(s[i]));  // its other bytes start none
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string decodeByteMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a mark cut off at the end is copied as it stands.
    if (text[i] == kByteMark && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
        hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      // The loop adds one more, passing all three characters. The decoded byte is not looked at
      // again, so a NUL written as a mark comes back as one NUL.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vq
