// Name rules and the grant pattern of a database.
#include "features/mysql/mysql_names.h"

#include <algorithm>
#include <array>
#include <optional>

#include "mysqlclient/client.h"
#include "util/text.h"

namespace vq::features {
namespace mysql {

namespace {

constexpr std::array<std::string_view, 4> kSystemDBs = {"information_schema", "mysql",
                                                        "performance_schema", "sys"};

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool onlyOf(std::string_view s, size_t maxLen, std::string_view extra) {
  if (s.empty() || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [extra](char c) {
    return asciiAlnum(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool safeIdent(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size();) {
    const char32_t c = decodeUTF8(name, i);
    if (c < 0x20 || c == 0x7F || c == U';') return false;
  }
  return true;
}

std::string qualifiedName(std::string_view db, std::string_view name) {
  return mysqlclient::quoteIdent(db) + "." + mysqlclient::quoteIdent(name);
}

bool isSystemDB(std::string_view name) {
  const std::string lower = lowerAscii(name);
  return std::find(kSystemDBs.begin(), kSystemDBs.end(), lower) != kSystemDBs.end();
}

namespace {

// Backticks and ';' removed and line breaks made blanks, everywhere.
std::string stripDDLText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '`' || c == ';') continue;
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

// The same outside string literals only, so that ENUM and SET members keep
// their exact texts; none when a literal is left open (the whole text is
// then stripped as before, and nothing it holds can end the statement).
std::optional<std::string> stripOutsideLiterals(std::string_view text) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == quote) {
        // A doubled quote stands for one and keeps the literal open.
        if (i + 1 < text.size() && text[i + 1] == quote) {
          out += text[++i];
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '`' || c == ';') continue;
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  if (quote) return std::nullopt;
  return out;
}

}  // namespace

std::string sanitizeDDLText(std::string_view text) {
  const std::string out = stripOutsideLiterals(text).value_or(stripDDLText(text));
  return std::string(trimSpace(out));
}

bool safeMySQLUser(std::string_view user) {
  return onlyOf(user, 32, "_.-");
}

bool listedAccountName(std::string_view user) {
  if (user.empty() || user.size() > 384 || !validUTF8(user)) return false;
  for (size_t i = 0; i < user.size();) {
    const char32_t c = decodeUTF8(user, i);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool safeMySQLHost(std::string_view host) {
  return onlyOf(host, 255, "._:%-");
}

Result<std::vector<std::string>> normaliseHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  // A refused host is named as it was sent, not as the server would keep it.
  std::vector<std::string_view> sent;
  for (const auto& h : hosts) {
    const std::string_view trimmed = trimSpace(h);
    std::string host = lowerAscii(trimmed);
    if (host.empty() || std::find(out.begin(), out.end(), host) != out.end()) continue;
    out.push_back(std::move(host));
    sent.push_back(trimmed);
  }
  if (out.empty()) return fail("请至少填写一个授权主机 / IP");
  if (out.size() > 16) return fail("授权主机最多 16 条");
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!safeMySQLHost(out[i])) return fail("授权主机不合法: " + std::string(sent[i]));
  }
  return out;
}

std::string grantPattern(std::string_view db) {
  std::string out;
  for (char c : db) {
    if (c == '\\' || c == '_' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

std::string grantTarget(std::string_view db) {
  return mysqlclient::quoteIdent(grantPattern(db));
}

}  // namespace mysql
}  // namespace vq::features
