#include "platform/double_byte.h"

#include <windows.h>

#include <algorithm>

#include "util/text.h"

namespace vq::platform {

namespace {

UINT codePage(DoubleByteSet set) {
  return set == DoubleByteSet::kGBK ? 936 : 950;
}

// Windows fills the sets' unassigned codes with private-use characters so
// that any bytes survive a round trip; they are no characters of the set,
// as iconv says on POSIX.
bool privateUse(char32_t c) {
  return c >= 0xE000 && c <= 0xF8FF;
}

// The one character of n bytes at p, appended as UTF-8; false when the
// code page has none there.
bool appendChar(UINT cp, const unsigned char* p, int n, std::string& out) {
  wchar_t wide[2];
  const int got =
      ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), n, wide, 2);
  if (got != 1 || privateUse(wide[0])) return false;
  appendUTF8(out, static_cast<char32_t>(wide[0]));
  return true;
}

}  // namespace

std::string decodeDoubleByte(std::string_view bytes, DoubleByteSet set,
                             const BadSequenceLength& badLength) {
  const UINT cp = codePage(set);
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t left = bytes.size() - i;
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    const int n = ::IsDBCSLeadByteEx(cp, p[i]) && left >= 2 ? 2 : 1;
    if (appendChar(cp, p + i, n, out)) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    appendUTF8(out, kReplacementChar);
    i += std::max<std::size_t>(1, badLength(p + i, left));
  }
  return out;
}

Result<std::string> encodeDoubleByte(std::string_view text, DoubleByteSet set) {
  const UINT cp = codePage(set);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decodeUTF8(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Invalid UTF-8 (read as U+FFFD, which neither set holds), characters
    // beyond the basic plane and private-use ones have no code in either set.
    if (c == kReplacementChar || c > 0xFFFF || privateUse(c)) {
      return fail("no code in the set", std::string(kNoCodeInSet));
    }
    const wchar_t wide = static_cast<wchar_t>(c);
    char buf[4];
    BOOL usedDefault = FALSE;
    const int n = ::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, &wide, 1, buf, sizeof buf,
                                        nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return fail("no code in the set", std::string(kNoCodeInSet));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vq::platform
