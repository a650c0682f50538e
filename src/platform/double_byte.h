#pragma once
// The system's converters between UTF-8 and the double-byte sets of Chinese
// Windows: GBK (code page 936, where 0x80 is the euro sign) and Big5 (code
// page 950, without the Hong Kong additions). POSIX goes through the C
// library's iconv, Windows through its code pages.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::platform {

enum class DoubleByteSet { kGBK, kBig5 };

// Kind of the error encodeDoubleByte gives for a character the set lacks.
inline constexpr std::string_view kNoCodeInSet = "no_code_in_set";

// How many bytes at p (left of them) make the sequence that could not be
// read; the decoder writes one U+FFFD for them.
using BadSequenceLength = std::function<std::size_t(const unsigned char* p, std::size_t left)>;

// bytes as UTF-8; every sequence the set cannot read becomes one U+FFFD.
std::string decodeDoubleByte(std::string_view bytes, DoubleByteSet set,
                             const BadSequenceLength& badLength);

// UTF-8 text in the set; fails with kNoCodeInSet at the first character the
// set has no code for (invalid UTF-8 counts as such).
Result<std::string> encodeDoubleByte(std::string_view text, DoubleByteSet set);

}  // namespace vq::platform
