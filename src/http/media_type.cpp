/*
 * Finds a media type in two independent ways: from a file extension, or from the first bytes of
 * the content. The extension path is one scan of a fixed table and gives an empty view for an
 * unknown extension. The content path cuts the input to a bounded head, tries an ordered list of
 * signatures where the first match wins, and falls back to binary or plain text, so it has an
 * answer even for empty input. The two can name one format differently: .wav gives audio/wav,
 * while the bytes give audio/wave. Results are views of string literals, so callers need not keep
 * the input alive.
 */
#include "http/media_type.h"

#include <cstdint>
#include <string>

#include "util/text.h"

namespace vq::http {

namespace {

using namespace std::string_view_literals;

// An entry's ext holds the leading dot and lower-case letters, because the lookup compares it
// whole with the lowered argument.
struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// The common web, image, audio, video, font and archive types.
constexpr ExtensionType kExtensionTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".rar", "application/vnd.rar"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// The signatures of the sniffing rules, tried in this order. kHtml: a tag
// (upper case here) after leading white space, in any letter case, ended by
// a blank or '>'. kMasked: every byte ANDed with the mask equals the
// pattern (after white space for skipSpace). kMp4: an ISO base media file
// of an mp4 brand.
struct Signature {
  enum Kind { kHtml, kMasked, kMp4 } kind;
  // A pattern with a zero byte needs the sv suffix in the table; without it the view would end at
  // the first zero.
  std::string_view pattern;
  // When not empty it must be at least as long as the pattern, since matchMasked indexes both with
  // the same counter.
  std::string_view mask;  // empty: all 0xFF
  // Read for kMasked only; kHtml entries are matched after the white space regardless.
  bool skipSpace = false;
  std::string_view type;
};

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Listing "<B" ahead of "<BODY" and "<BR" does no harm, because the byte after the tag must be a
// blank or '>': in "<BODY>" the 'O' rejects "<B". The byte-order marks are padded with masked
// zeros, so they match only when the head has four bytes, although just two or three are compared.
const Signature kSignatures[] = {
    {Signature::kHtml, "<!DOCTYPE HTML", "", false, kHtmlType},
    {Signature::kHtml, "<HTML", "", false, kHtmlType},
    {Signature::kHtml, "<HEAD", "", false, kHtmlType},
    {Signature::kHtml, "<SCRIPT", "", false, kHtmlType},
    {Signature::kHtml, "<IFRAME", "", false, kHtmlType},
    {Signature::kHtml, "<H1", "", false, kHtmlType},
    {Signature::kHtml, "<DIV", "", false, kHtmlType},
    {Signature::kHtml, "<FONT", "", false, kHtmlType},
    {Signature::kHtml, "<TABLE", "", false, kHtmlType},
    {Signature::kHtml, "<A", "", false, kHtmlType},
    {Signature::kHtml, "<STYLE", "", false, kHtmlType},
    {Signature::kHtml, "<TITLE", "", false, kHtmlType},
    {Signature::kHtml, "<B", "", false, kHtmlType},
    {Signature::kHtml, "<BODY", "", false, kHtmlType},
    {Signature::kHtml, "<BR", "", false, kHtmlType},
    {Signature::kHtml, "<P", "", false, kHtmlType},
    {Signature::kHtml, "<!--", "", false, kHtmlType},
    {Signature::kMasked, "<?xml", "", true, "text/xml; charset=utf-8"},
    {Signature::kMasked, "%PDF-", "", false, "application/pdf"},
    {Signature::kMasked, "%!PS-Adobe-", "", false, "application/postscript"},
    // Byte-order marks.
    {Signature::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Signature::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Signature::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
     "text/plain; charset=utf-8"},
    // Images.
    {Signature::kMasked, "\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    {Signature::kMasked, "\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    {Signature::kMasked, "BM", "", false, "image/bmp"},
    {Signature::kMasked, "GIF87a", "", false, "image/gif"},
    {Signature::kMasked, "GIF89a", "", false, "image/gif"},
    {Signature::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Signature::kMasked, "\x89PNG\x0D\x0A\x1A\x0A", "", false, "image/png"},
    {Signature::kMasked, "\xFF\xD8\xFF", "", false, "image/jpeg"},
    // Audio and video.
    {Signature::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Signature::kMasked, "ID3", "", false, "audio/mpeg"},
    {Signature::kMasked, "OggS\x00"sv, "", false, "application/ogg"},
    {Signature::kMasked, "MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    {Signature::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Signature::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Signature::kMp4, "", "", false, "video/mp4"},
    {Signature::kMasked, "\x1A\x45\xDF\xA3", "", false, "video/webm"},
    // Fonts: an embedded OpenType font has "LP" after 34 bytes of header.
    {Signature::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Signature::kMasked, "\x00\x01\x00\x00"sv, "", false, "font/ttf"},
    {Signature::kMasked, "OTTO", "", false, "font/otf"},
    {Signature::kMasked, "ttcf", "", false, "font/collection"},
    {Signature::kMasked, "wOFF", "", false, "font/woff"},
    {Signature::kMasked, "wOF2", "", false, "font/woff2"},
    // Archives.
    {Signature::kMasked, "\x1F\x8B\x08", "", false, "application/x-gzip"},
    {Signature::kMasked, "PK\x03\x04", "", false, "application/zip"},
    {Signature::kMasked, "Rar!\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
    {Signature::kMasked, "Rar!\x1A\x07\x01\x00"sv, "", false, "application/x-rar-compressed"},
    {Signature::kMasked, "\x00\x61\x73\x6D"sv, "", false, "application/wasm"},
};

// Vertical tab (0x0B) is not skipped here, and looksBinary counts it as binary.
bool isSniffSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// The extra byte in the size check is the one that must end the tag, so a head that stops right
// after "<HTML" does not match.
bool matchHtml(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    const unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter: the '1' of "<H1" (0x31) would become 0x11 and never match.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  // A tab, a line break or '/' does not end a tag, so "<br/>" is no match for "<BR".
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Only the data is masked, so a pattern byte under a zero mask must itself be zero. In the RIFF
// entries the four bytes after "RIFF" are masked to 0 and equal the pattern's 0 whatever they
// hold.
bool matchMasked(const Signature& s, std::string_view data) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    const auto mask = s.mask.empty() ? 0xFFu : static_cast<unsigned char>(s.mask[i]);
    // The casts keep bytes from 0x80 up from being sign-extended where char is signed; 0x89 of the
    // PNG signature would otherwise compare as a negative number.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

// The caller must make sure that four bytes exist from at on. Bytes 00 00 00 18 give 24.
uint32_t bigEndian32(std::string_view d, size_t at) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + k])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// An "ftyp" box whose major or a compatible brand begins with "mp4".
bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data, 0);
  // Keeps the brand loop inside the data: at and boxSize are both multiples of 4, so a whole brand
  // fits at every step. A box longer than the head is therefore no match.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a boxSize of 24 the brands looked at are at 8, 16 and 20. A size of 8 or less leaves the
  // loop without a pass, and the answer is false.
  for (uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool looksBinary(std::string_view data) {
  for (unsigned char b : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does every
    // byte from 0x80 up, which lets UTF-8 text through.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

// Expects the dot: "html" finds nothing, ".HTML" finds text/html.
std::string_view mediaTypeByExtension(std::string_view ext) {
  const std::string low = lowerAscii(ext);
  for (const auto& e : kExtensionTypes) {
    if (e.ext == low) return e.type;
  }
  return {};
}

std::string_view sniffMediaType(std::string_view head) {
  // Bounds the work and also the answer: bytes past kSniffLength influence neither the signatures
  // nor the binary check.
  head = head.substr(0, kSniffLength);
  size_t firstText = 0;
  while (firstText < head.size() && isSniffSpace(static_cast<unsigned char>(head[firstText]))) {
    ++firstText;
  }
  // A head of nothing but white space leaves this empty; no HTML tag or "<?xml" can match then.
  const std::string_view afterSpace = head.substr(firstText);
  for (const auto& s : kSignatures) {
    switch (s.kind) {
      case Signature::kHtml:
        if (matchHtml(s.pattern, afterSpace)) return s.type;
        break;
      case Signature::kMasked:
        // Signatures without skipSpace must start at the very first byte, so a blank before
        // "%PDF-" prevents that match.
        if (matchMasked(s, s.skipSpace ? afterSpace : head)) return s.type;
        break;
      case Signature::kMp4:
        if (matchMp4(head)) return s.type;
        break;
    }
  }
  // Reached when no signature matched; one control byte is enough for the binary type, and empty
  // input counts as text.
  return looksBinary(afterSpace) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace vq::http
