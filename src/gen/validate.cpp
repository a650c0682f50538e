#include "gen/validate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "gen/gen.h"
#include "gen/text.h"

namespace vq::gen {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool parseIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 4) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool parseIPv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && isHex(s[i]) && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // A trailing dotted IPv4 part counts as two groups.
      if (!parseIPv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// The eight groups of an IPv6 text that parseIPv6 accepts.
std::array<uint32_t, 8> ipv6Groups(std::string_view s) {
  std::vector<uint32_t> head, tail;
  std::vector<uint32_t>* into = &head;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i).starts_with("::")) {
      into = &tail;
      i += 2;
      continue;
    }
    if (s[i] == ':') {
      ++i;
      continue;
    }
    size_t end = s.find(':', i);
    std::string_view part = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    if (part.find('.') != std::string_view::npos) {
      uint32_t v4 = 0;
      size_t at = 0;
      for (int k = 0; k < 4; ++k) {
        size_t dot = part.find('.', at);
        uint32_t octet = 0;
        for (char c : part.substr(at, dot == std::string_view::npos ? part.size() - at : dot - at))
          octet = octet * 10 + static_cast<uint32_t>(c - '0');
        v4 = (v4 << 8) | octet;
        at = dot + 1;
      }
      into->push_back(v4 >> 16);
      into->push_back(v4 & 0xffff);
    } else {
      uint32_t g = 0;
      for (char c : part)
        g = g * 16 + static_cast<uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      into->push_back(g);
    }
    i += part.size();
  }
  std::array<uint32_t, 8> out{};
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

// The short form: the longest run of two or more zero groups (the first of
// equal runs) becomes "::".
std::string ipv6Text(const std::array<uint32_t, 8>& g) {
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[static_cast<size_t>(i)]);
  }
  return out;
}

bool sizeWithUnit(std::string_view v, std::string_view units, bool allowMinus) {
  if (allowMinus && v.starts_with('-')) v.remove_prefix(1);
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  if (i == 0 || i > 18) return false;
  std::string_view rest = v.substr(i);
  if (rest.empty()) return true;
  return rest.size() == 1 && units.find(rest[0]) != std::string_view::npos;
}

bool redisMemory(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  if (i == 0 || i > 18) return false;
  std::string unit = lowerAscii(v.substr(i));
  static constexpr std::array<std::string_view, 7> kUnits = {"", "k", "kb", "m", "mb", "g", "gb"};
  for (auto u : kUnits) {
    if (unit == u) return true;
  }
  return false;
}

bool timezoneText(std::string_view v) {
  for (char c : v) {
    bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '/' ||
                  c == '_' || c == '+' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

// A label of a host name: ASCII letters, digits, '-' and '_', and the
// bytes of UTF-8 letters (Nginx takes an internationalised name as it is
// written).
bool hostLabel(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const auto b = static_cast<unsigned char>(c);
    const bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
                        c == '-' || c == '_' || b >= 0x80;
    if (!okChar) return false;
  }
  return true;
}

// One name as Nginx's server_name takes it and can match a Host header by:
// an address (IPv6 in brackets), or a host name with at most one wildcard,
// "*." or "." in front or ".*" at the end. A bare "*", a "*" inside a name,
// empty labels and a "/" are refused; with several sites on one port
// Nginx refuses the configuration for any of them, every other site's
// reload included.
bool serverNameNginxTakes(std::string_view name) {
  if (name.front() == '[')
    return name.size() > 2 && name.back() == ']' && parseIPv6(name.substr(1, name.size() - 2));
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with('.')) {
    name.remove_prefix(1);
  } else if (name.ends_with(".*")) {
    name.remove_suffix(2);
  } else if (name.size() > 1 && name.ends_with('.')) {
    name.remove_suffix(1);  // a fully qualified name
  }
  if (name.empty()) return false;
  size_t from = 0;
  while (true) {
    const size_t dot = name.find('.', from);
    if (!hostLabel(name.substr(from, dot == std::string_view::npos ? dot : dot - from))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

// No DNS name is longer, and the generated main file sizes Nginx's name
// hash for names up to this length.
bool dnsLengths(std::string_view name) {
  if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);  // a fully qualified name
  if (name.size() > kMaxDnsName) return false;
  size_t from = 0;
  while (true) {
    const size_t dot = name.find('.', from);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end - from > kMaxDnsLabel) return false;
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

}  // namespace

bool validDenyIP(std::string_view text) {
  for (char c : text) {
    if (c == ';' || c == '{' || c == '}' || c == '"' || c == '\'' || c == '\\' || c == ' ' ||
        c == '\t') {
      return false;
    }
  }
  auto slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  const bool v6 = addr.find(':') != std::string_view::npos;
  if (!(v6 ? parseIPv6(addr) : parseIPv4(addr))) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty()) return false;
  int value = 0;
  for (char c : bits) {
    if (!isDigit(c)) return false;
    value = std::min(value * 10 + (c - '0'), 1000);
  }
  return value <= (v6 ? 128 : 32);
}

std::string denyIPText(std::string_view text) {
  if (!validDenyIP(text)) return {};
  const size_t slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  std::string out =
      addr.find(':') == std::string_view::npos ? std::string(addr) : ipv6Text(ipv6Groups(addr));
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    while (bits.size() > 1 && bits.front() == '0') bits.remove_prefix(1);
    out += '/';
    out += bits;
  }
  return out;
}

Status validateSiteDomain(std::string_view domain) {
  Site probe;
  probe.domain = std::string(domain);
  const std::string names = siteDomain(probe);
  size_t start = 0;
  for (size_t i = 0; i <= names.size(); ++i) {
    if (i < names.size() && names[i] != ' ') continue;
    std::string_view name = std::string_view(names).substr(start, i - start);
    start = i + 1;
    if (name.empty()) continue;
    // Browsers send such a name in its punycode form, and certificates
    // are issued for that form only: the Unicode form would match nothing.
    if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      return failf("域名含非 ASCII 字符: {}，请填写其 punycode 形式（以 xn-- 开头的各段）", name);
    }
    if (!serverNameNginxTakes(name)) return failf("域名不合法: {}", name);
    if (!dnsLengths(name)) {
      return failf("域名过长（每段最多 {} 个字符，全长最多 {} 个字符）: {}", kMaxDnsLabel,
                   kMaxDnsName, name);
    }
  }
  return ok();
}

Status validateNginxSection(const config::Nginx& n) {
  // Empty is what a body without the key stores; the generator leaves the
  // directive out then.
  if (!n.clientMaxBodySize.empty() && !sizeWithUnit(n.clientMaxBodySize, "kKmMgG", false)) {
    return fail("上传大小限制不合法，应为数字加可选单位 k、m、g，如 64m");
  }
  return ok();
}

Status validatePHPSection(const config::PHP& p) {
  struct Item {
    std::string_view key;
    const std::string& value;
  };
  for (const Item& it :
       {Item{"memory_limit", p.memoryLimit}, Item{"upload_max_filesize", p.uploadMaxFilesize},
        Item{"post_max_size", p.postMaxSize}}) {
    if (!it.value.empty() && !sizeWithUnit(it.value, "kKmMgG", true)) {
      return failf("PHP 参数 {} 不合法，应为数字加可选单位 K、M、G，如 256M", it.key);
    }
  }
  if (!timezoneText(p.timezone)) return fail("PHP 时区不合法，如 Asia/Shanghai");
  return ok();
}

Status validateMySQLSection(const config::MySQL& m) {
  if (!m.bufferPool.empty() && !sizeWithUnit(m.bufferPool, "kKmMgGtT", false)) {
    return fail("MySQL 缓冲池大小不合法，应为数字加可选单位 K、M、G，如 128M");
  }
  return ok();
}

Status validateRedisSection(const config::Redis& r) {
  if (!r.maxMemory.empty() && !redisMemory(r.maxMemory)) {
    return fail("Redis 最大内存不合法，应为数字加可选单位 kb、mb、gb，如 256mb");
  }
  static constexpr std::array<std::string_view, 8> kPolicies = {
      "volatile-lru",    "allkeys-lru",    "volatile-lfu", "allkeys-lfu",
      "volatile-random", "allkeys-random", "volatile-ttl", "noeviction"};
  if (r.policy.empty()) {
    if (!r.maxMemory.empty()) return fail("设置最大内存时必须选择淘汰策略");
    return ok();
  }
  for (auto p : kPolicies) {
    if (r.policy == p) return ok();
  }
  return failf("Redis 淘汰策略不合法: {}", r.policy);
}

}  // namespace vq::gen
