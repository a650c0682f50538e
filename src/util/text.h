#pragma once
// Small text operations of the ASCII kind, the same wherever the panel
// reads a file or a form field.

#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Blank, tab, CR, LF, vertical tab, form feed.
bool isSpace(char c);
// s without the isSpace characters at both ends (a view into s).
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
