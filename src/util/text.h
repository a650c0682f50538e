#pragma once
// Small text operations of the ASCII kind (but for the trimming of white
// space, which knows Unicode's), and the UTF-8 rules, the same wherever the
// panel reads a file or a form field.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Blank, tab, CR, LF, vertical tab, form feed.
bool isSpace(char c);
// s without white space at both ends (a view into s): the isSpace bytes
// and the white space of Unicode (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and the full-width U+3000) in UTF-8.
std::string_view trimSpace(std::string_view s);
// A..Z turned into a..z; every other byte, UTF-8 included, unchanged.
std::string lowerAscii(std::string_view s);
// a..z turned into A..Z; every other byte unchanged.
std::string upperAscii(std::string_view s);
// a and b equal once both are put through lowerAscii (header names, tokens).
bool equalFoldAscii(std::string_view a, std::string_view b);

// The lines of a file's text, split at every LF, without the LF. The
// newlines at the end make no empty lines: "a\nb\n\n" is {"a", "b"}, and
// an empty text is one empty line. The views point into text.
std::vector<std::string_view> splitFileLines(std::string_view text);

// UTF-8 as the Unicode standard has it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline constexpr char32_t kReplacementChar = 0xFFFD;
// Length of the valid sequence at s[i], or 0 when the byte there does not
// start one (so every invalid byte can be replaced on its own).
size_t utf8SequenceLength(std::string_view s, size_t i);
bool validUTF8(std::string_view s);
// The character at s[i], moving i past it; an invalid byte gives U+FFFD and
// moves i by one.
char32_t decodeUTF8(std::string_view s, size_t& i);
// Characters in s as decodeUTF8 reads them (an invalid byte counts as one).
size_t codePoints(std::string_view s);
// A surrogate or a value past U+10FFFF is written as U+FFFD.
void appendUTF8(std::string& out, char32_t cp);

// Byte marks: one byte written as a NUL character and two upper-case hex
// digits ("\0C4"), the spelling in which the page is given the bytes of a
// name that are not text (file names, Redis keys). Only such a mark puts a
// NUL into that spelling.
inline constexpr char kByteMark = '\0';
void appendByteMark(std::string& out, unsigned char byte);
// s in that spelling: each byte that starts no valid UTF-8 sequence, each
// NUL, and each byte at a position that mark picks is written as a mark.
std::string byteMarked(std::string_view s, const std::function<bool(size_t)>& mark = nullptr);
// The text with each byte mark read back as its byte; a NUL without two hex
// digits after it stays as it is.
std::string decodeByteMarks(std::string_view text);
// The value of a hex digit of either case, or -1.
int hexDigitValue(char c);

}  // namespace vq
