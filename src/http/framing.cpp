#include "http/framing.h"

#include <cstring>

#include "util/text.h"

namespace vq::http {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// reg-name of RFC 3986 without its sub-delims: what names and IPv4
// addresses are made of. A comma or a semicolon in a Host is a list or
// an attack, never a name a client was given.
bool validRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// IP-literal: "[" an IPv6 address or IPvFuture "]", checked for its
// characters; whether it is a usable address is the name check's concern.
bool validIPLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (isHex(c) || c == ':' || c == '.') continue;
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '~' || c == '%') continue;
    return false;
  }
  return true;
}

}  // namespace

bool validHostField(std::string_view value) {
  std::string_view v = trimOWS(value);
  if (v.empty()) return false;
  std::string_view host = v, port;
  if (v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(0, close + 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (!validIPLiteral(host)) return false;
  } else {
    auto colon = v.rfind(':');
    if (colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    if (host.empty() || !validRegName(host)) return false;
  }
  if (port.size() > 5) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

int framingRefusal(const Headers& headers, int version) {
  bool anyCoding = false;
  int chunked = 0, unknown = 0, empty = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (!equalFoldAscii(name, "Transfer-Encoding")) continue;
    anyCoding = true;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view coding = trimOWS(rest.substr(0, comma));
      if (coding.empty()) {
        ++empty;
      } else if (equalFoldAscii(coding, "chunked")) {
        ++chunked;
      } else {
        ++unknown;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (anyCoding) {
    // What the server cannot decode is 501, as Nginx answers; a value that
    // names chunked twice or nothing at all is malformed.
    if (unknown > 0) return 501;
    if (chunked != 1 || empty > 0) return 400;
  }

  int hosts = 0;
  bool hostsValid = true;
  for (const auto& [name, value] : headers.fields()) {
    if (!equalFoldAscii(name, "Host")) continue;
    ++hosts;
    if (!validHostField(value)) hostsValid = false;
  }
  if (hosts > 1 || !hostsValid) return 400;
  if (hosts == 0 && version >= 11) return 400;
  return 0;
}

bool holdsBareLF(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const void* hit = std::memchr(text.data() + at, '\n', text.size() - at);
    if (!hit) return false;
    std::size_t i = static_cast<const char*>(hit) - text.data();
    if (i == 0 || text[i - 1] != '\r') return true;
    at = i + 1;
  }
  return false;
}

FoldScan scanFoldedLines(std::string_view text, std::size_t from) {
  std::size_t line = from;
  for (;;) {
    const std::size_t lf = text.find('\n', line);
    if (lf == std::string_view::npos) return {false, line};
    const bool empty = lf == line || (lf == line + 1 && text[line] == '\r');
    if (empty) return {false, std::string_view::npos};
    // The byte after the line end decides, and it has not come yet.
    if (lf + 1 == text.size()) return {false, line};
    if (text[lf + 1] == ' ' || text[lf + 1] == '\t') return {true, line};
    line = lf + 1;
  }
}

}  // namespace vq::http
