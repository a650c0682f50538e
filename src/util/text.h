#pragma once
// Small text operations, the same wherever the panel reads a file or a form
// field: ASCII only, but for the trimming of white space.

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
// a and b equal once both are put through lowerAscii (header names, tokens).
bool equalFoldAscii(std::string_view a, std::string_view b);

// The lines of a file's text, split at every LF, without the LF. The
// newlines at the end make no empty lines: "a\nb\n\n" is {"a", "b"}, and
// an empty text is one empty line. The views point into text.
std::vector<std::string_view> splitFileLines(std::string_view text);

}  // namespace vq
