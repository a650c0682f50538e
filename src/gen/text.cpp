/*
 * Splits text into lines and joins it again, and writes values in the form each config syntax
 * reads. The value functions ask plainFor whether the text can stand bare, each with its own set
 * of special characters, and quote it otherwise. The path functions skip that test: they always
 * quote, turning backslashes into slashes as they go.
 */
#include "gen/text.h"

#include <fmt/format.h>

namespace vq::gen {

bool hasNonSpace(std::string_view s) {
  return !trimSpace(s).empty();
}

std::string crlfToLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone CR stays, and "\r\r\n" becomes "\r\n".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string normalizeBlock(std::string_view s) {
  std::string out = crlfToLf(s);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The result is never empty: "" gives one empty line, and "a\n" gives "a" and "". joinLines relies
// on that last empty string to restore the final line feed.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

namespace {

bool isControl(char c) {
  // Without the cast, bytes of UTF-8 text would be negative where char is signed and would count
  // as control characters.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool plainFor(std::string_view v, std::string_view special) {
  // Not plain, so that nginxToken and redisValue write an empty value as "" and the directive
  // keeps its argument.
  if (v.empty()) return false;
  for (char c : v) {
    if (c == ' ' || isControl(c) || special.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Double quotes around the value with '\' and '"' escaped; line breaks
// become \n and \r when escapeBreaks is set.
std::string quoteEscaped(std::string_view v, bool escapeBreaks) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += escapeBreaks ? "\\n" : "\n";
        break;
      case '\r':
        out += escapeBreaks ? "\\r" : "\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string nginxToken(std::string_view value) {
  if (plainFor(value, "\"'{};#\\")) return std::string(value);
  return quoteEscaped(value, false);
}

std::string mysqlValue(std::string_view value) {
  // An empty value stays empty: the server reports it itself.
  if (value.empty() || plainFor(value, "\"'\\#;")) return std::string(value);
  return quoteEscaped(value, true);
}

std::string phpValue(std::string_view value) {
  if (value.empty() || plainFor(value, "\"'\\;#$={}[]|&~!^()")) return std::string(value);
  // php.ini knows no escape for a line break, and the line editor must
  // keep seeing one key per line: breaks become blanks.
  std::string flat(value);
  // Each break character becomes one blank, so CR LF leaves two. No breaks remain for
  // quoteEscaped, which is why its flag does not matter here.
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return quoteEscaped(flat, false);
}

std::string redisValue(std::string_view value) {
  if (plainFor(value, "\"'\\")) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control characters without a short escape become two hex digits: byte 7 is written as
        // \x07.
        if (isControl(c)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string redisPath(std::string_view path) {
  // Only a double quote or a control character can stand in a path after
  // fwd; both are escaped the way Redis reads them.
  std::string out = "\"";
  for (char c : path) {
    // Replaced before the tests below, so no backslash of the path is left to escape: C:\data
    // gives "C:/data".
    if (c == '\\') c = '/';
    if (c == '"') {
      out += "\\\"";
    } else if (isControl(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Differs from redisPath in its control characters: line breaks get \n and \r, and others pass
// through unchanged.
std::string mysqlPath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\':
        out.push_back('/');
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vq::gen
