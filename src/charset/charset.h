#pragma once
// Conversions between UTF-8, the panel's own text form, and the character
// sets that files and command output on a Chinese Windows system come in:
// GBK (the ANSI code page there), Big5 and UTF-16 in either byte order.
//
// Reading is forgiving, writing is exact: decoding never fails and turns
// what it cannot read into U+FFFD, so a file in an unexpected set still
// opens; encoding refuses a character the set has no place for, so a save
// never silently changes text.

#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::charset {

enum class Charset { kGBK, kBig5, kUTF16LE, kUTF16BE };

// bytes as UTF-8 text. A sequence that is malformed or has no mapping
// becomes one U+FFFD: a lead byte with a fitting trail byte counts as one
// sequence, any other bad byte as one of its own; a lone last byte of
// UTF-16 and an unpaired surrogate too. UTF-16 is read in the byte order
// named and a byte-order mark is an ordinary character (U+FEFF): callers
// that honour marks drop them first.
std::string decode(std::string_view bytes, Charset from);

// Kind of the error encode gives for a character the set cannot hold.
inline constexpr std::string_view kUnrepresentable = "unrepresentable";

// UTF-8 text in the set, without a byte-order mark. GBK and Big5 fail with
// kUnrepresentable on the first character they have no code for (invalid
// UTF-8 counts as such); UTF-16 holds every character, those beyond U+FFFF
// as surrogate pairs, and writes invalid UTF-8 as U+FFFD.
Result<std::string> encode(std::string_view text, Charset to);

// A program's output as UTF-8: unchanged when it is valid UTF-8 as a whole,
// else line by line, each line that is not valid UTF-8 read as GBK (the
// code page of a Chinese Windows console), kept as it is when GBK cannot
// read it either.
std::string decodeConsoleOutput(std::string_view bytes);

// A file name's bytes as a person reads them: as they are when they are
// UTF-8, else as GBK (names that Chinese Windows tools wrote), with U+FFFD
// for what GBK cannot read either. gbk tells that the GBK reading was
// taken and read every byte; the bytes themselves are named elsewhere.
struct ReadableName {
  std::string text;
  bool gbk = false;
};
ReadableName readableName(std::string_view bytes);
// A path's bytes read element by element (split at '/'), each as
// readableName reads a name: folders in UTF-8 stay as they are beside a
// name in GBK.
std::string readablePath(std::string_view bytes);

}  // namespace vq::charset
