// Line-by-line edits of a site file that keep everything else the
// administrator wrote: the TLS lines, the redirect to HTTPS, the plain
// port, the defence part and the site's access-log line. Each edit goes to
// the server blocks that serve the site's names, so that a redirect block
// of another name ahead of them ("www." to the bare name) is left alone.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "gen/gen.h"
#include "gen/overwrites.h"
#include "gen/site_lines.h"
#include "gen/text.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::gen {

namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kNoBlock =
    "手动编辑的站点配置文件中没有 server 块，无法自动写入 SSL 配置，请手动修改";
constexpr std::string_view kOneLineBlock =
    "站点配置文件的 server 块写在同一行内，无法自动写入 SSL 配置，请手动修改";

struct Block {
  size_t open = 0;
  size_t close = 0;
  std::vector<std::string> names;  // its server_name values, in lower case
};

// The braces of a line that Nginx reads as braces: outside comments and
// quoted texts.
long braceDelta(std::string_view line) {
  long delta = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      break;
    } else if (c == '{') {
      ++delta;
    } else if (c == '}') {
      --delta;
    }
  }
  return delta;
}

bool opensServer(std::string_view t) {
  if (!t.starts_with("server")) return false;
  t.remove_prefix(6);
  return (t.empty() || t.front() == ' ' || t.front() == '\t' || t.front() == '{') &&
         t.find('{') != std::string_view::npos;
}

bool isDirective(std::string_view t, std::string_view name) {
  return t.starts_with(name) && t.size() > name.size() &&
         (t[name.size()] == ' ' || t[name.size()] == '\t');
}

std::vector<std::string> directiveArgs(std::string_view t) {
  std::vector<std::string> out;
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && isSpace(t[i])) ++i;
    size_t j = i;
    while (j < t.size() && !isSpace(t[j])) ++j;
    if (j > i) out.emplace_back(t.substr(i, j - i));
    i = j;
  }
  if (!out.empty()) out.erase(out.begin());  // the directive's own name
  return out;
}

// The server blocks of the file at its top level (a site file is included
// inside http {}), with the names each serves. A block never closed ends
// the list.
std::vector<Block> serverBlocks(const Lines& lines) {
  std::vector<Block> out;
  long depth = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto t = trimSpace(lines[i]);
    if (depth != 0 || !opensServer(t)) {
      depth = std::max(0L, depth + braceDelta(lines[i]));
      continue;
    }
    Block b{i, i, {}};
    long d = 0;
    bool closed = false;
    for (size_t j = i; j < lines.size(); ++j) {
      const auto u = trimSpace(lines[j]);
      if (j > i && d == 1 && isDirective(u, "server_name")) {
        for (auto& n : directiveArgs(u)) {
          if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
          b.names.push_back(lowerAscii(n));
        }
      }
      d += braceDelta(lines[j]);
      if (d <= 0) {
        b.close = j;
        closed = true;
        break;
      }
    }
    if (!closed) break;
    i = b.close;
    out.push_back(std::move(b));
  }
  return out;
}

// The blocks that serve one of the site's names; the first block when none
// names any (a catch-all file, a name typed otherwise than the site's).
// Listed last first, so that lines inserted into one leave the places of
// the others as found.
std::vector<Block> servingBlocks(const Lines& lines, const Site& site) {
  auto blocks = serverBlocks(lines);
  std::set<std::string> names;
  const std::string joined = siteDomain(site);
  size_t start = 0;
  for (size_t i = 0; i <= joined.size(); ++i) {
    if (i == joined.size() || joined[i] == ' ') {
      if (i > start) names.insert(lowerAscii(std::string_view(joined).substr(start, i - start)));
      start = i + 1;
    }
  }
  std::vector<Block> out;
  for (const auto& b : blocks) {
    if (std::any_of(b.names.begin(), b.names.end(), [&](auto& n) { return names.count(n); })) {
      out.push_back(b);
    }
  }
  if (out.empty() && !blocks.empty()) out.push_back(blocks.front());
  std::reverse(out.begin(), out.end());
  return out;
}

// The lines of the block that stand at its own level, in order.
std::vector<size_t> serverLevelLines(const Lines& lines, const Block& b) {
  std::vector<size_t> out;
  long d = braceDelta(lines[b.open]);
  for (size_t i = b.open + 1; i < b.close; ++i) {
    if (d == 1) out.push_back(i);
    d += braceDelta(lines[i]);
  }
  return out;
}

Lines linesOf(std::string_view text) {
  Lines out = splitLines(text);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string accessLogLine(const fs::path& logsDir, std::string_view name) {
  return fmt::format(
      "        access_log {} main;",
      quotedPath(logsDir / platform::pathFromUtf8("access-" + std::string(name) + ".log")));
}

// The access-log line after the first server_name of the first block
// serving the site (after its opening line without one), unless the text
// names the log already.
void addAccessLog(Lines& lines, const fs::path& logsDir, const Site& site) {
  const std::string logName = "access-" + site.name + ".log";
  for (const auto& l : lines) {
    if (l.find(logName) != std::string::npos) return;
  }
  auto blocks = servingBlocks(lines, site);
  if (blocks.empty() || blocks.back().close == blocks.back().open) return;
  const Block& b = blocks.back();
  size_t at = b.open;
  for (size_t i : serverLevelLines(lines, b)) {
    if (isDirective(trimSpace(lines[i]), "server_name")) {
      at = i;
      break;
    }
  }
  lines.insert(lines.begin() + static_cast<long>(at) + 1, accessLogLine(logsDir, site.name));
}

// Removes every line of the serving blocks' own level that drop says is
// the panel's.
template <class Drop>
void dropServerLines(Lines& lines, const std::vector<Block>& blocks, Drop drop) {
  for (const auto& b : blocks) {
    auto own = serverLevelLines(lines, b);
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
      if (drop(trimSpace(lines[*it]))) lines.erase(lines.begin() + static_cast<long>(*it));
    }
  }
}

bool isTlsListen(std::string_view t) {
  if (!isDirective(t, "listen")) return false;
  auto args = directiveArgs(t);
  return std::find(args.begin(), args.end(), "ssl") != args.end();
}

constexpr std::string_view kTlsPrefixes[] = {
    "ssl_certificate ", "ssl_certificate_key ", "ssl_protocols ",
    "ssl_ciphers ",     "ssl_session_cache ",   "ssl_session_timeout ",
};

bool isTlsRule(std::string_view t) {
  return std::any_of(std::begin(kTlsPrefixes), std::end(kTlsPrefixes),
                     [&](std::string_view p) { return t.starts_with(p); });
}

bool namesHttpsRedirect(std::string_view t) {
  return t.find(kHttpsRedirectVariable) != std::string_view::npos;
}

struct Read {
  std::string was;
  Lines lines;
};

Result<Read> readSiteFile(const fs::path& file) {
  auto data = platform::readFile(file);
  if (!data) return fail(data.error());
  Lines lines = linesOf(crlfToLf(*data));
  return Read{std::move(*data), std::move(lines)};
}

// Written only when a line changed: a file left as it was keeps its bytes,
// line ends included.
Status writeText(const fs::path& file, const Read& read, const Lines& lines) {
  if (lines == read.lines) return ok();
  std::string text = joinLines(lines);
  if (!text.ends_with('\n')) text.push_back('\n');
  if (auto info = platform::entryInfo(file); info && info->isRegular) {
    noteOverwrite(file, read.was, info->perms);
  } else {
    noteUnrecorded();
  }
  return platform::writeFileAtomic(file, text, fs::perms(0644));
}

// A site file that is not there has nothing to edit.
Status missingIsNothing(const Error& e) {
  if (e.is(platform::kNotFound)) return ok();
  return fail(e);
}

Status requireBlocks(const std::vector<Block>& blocks) {
  if (blocks.empty()) return fail(std::string(kNoBlock));
  for (const auto& b : blocks) {
    if (b.close == b.open) return fail(std::string(kOneLineBlock));
  }
  return ok();
}

// The TLS lines and the redirect to HTTPS in one block, as the record says.
void patchTlsBlock(Lines& lines, const Block& b, const fs::path& root, const Config& cfg,
                   const Site& site) {
  const std::string rules[] = {
      fmt::format("        ssl_certificate      {};", quotedPath(cfg.dir(root, site.ssl.certFile))),
      fmt::format("        ssl_certificate_key  {};", quotedPath(cfg.dir(root, site.ssl.keyFile))),
      "        ssl_protocols        TLSv1.1 TLSv1.2;",
      "        ssl_ciphers          HIGH:!aNULL:!MD5;",
      "        ssl_session_cache    shared:VQSSL:10m;",
      "        ssl_session_timeout  10m;",
  };
  bool seen[std::size(kTlsPrefixes)] = {};
  bool tlsListen = false;
  std::optional<size_t> serverName, firstListen, lastTls;
  std::vector<size_t> redirect;
  for (size_t i : serverLevelLines(lines, b)) {
    const auto t = trimSpace(lines[i]);
    if (isDirective(t, "listen")) {
      tlsListen = tlsListen || isTlsListen(t);
      if (!firstListen) firstListen = i;
      continue;
    }
    if (namesHttpsRedirect(t)) {
      redirect.push_back(i);
      continue;
    }
    bool replaced = false;
    for (size_t r = 0; r < std::size(kTlsPrefixes); ++r) {
      if (t.starts_with(kTlsPrefixes[r])) {
        lines[i] = rules[r];
        seen[r] = replaced = true;
        lastTls = i;
        break;
      }
    }
    if (!replaced && isDirective(t, "server_name")) serverName = i;
  }
  // The redirect goes right after the TLS lines, wherever they stand.
  for (auto it = redirect.rbegin(); it != redirect.rend(); ++it) {
    lines.erase(lines.begin() + static_cast<long>(*it));
    if (lastTls && *lastTls > *it) --*lastTls;
    if (serverName && *serverName > *it) --*serverName;
    if (firstListen && *firstListen > *it) --*firstListen;
  }
  Lines missing;
  if (!tlsListen)
    missing.push_back(fmt::format("        listen       {} ssl http2;", site.sslPort()));
  for (size_t r = 0; r < std::size(kTlsPrefixes); ++r) {
    if (!seen[r]) missing.push_back(rules[r]);
  }
  size_t at = serverName ? *serverName : firstListen ? *firstListen : b.open;
  if (!missing.empty()) {
    lines.insert(lines.begin() + static_cast<long>(at) + 1, missing.begin(), missing.end());
    if (lastTls && *lastTls > at) *lastTls += missing.size();
  }
  if (site.ssl.forceHttps && !site.closed) {
    size_t after = lastTls ? std::max(*lastTls, at + missing.size()) : at + missing.size();
    Lines redirectLines = linesOf(httpsRedirectLines(site));
    lines.insert(lines.begin() + static_cast<long>(after) + 1, redirectLines.begin(),
                 redirectLines.end());
  }
}

// The defence part in the serving blocks as the settings say: the marked
// part replaced, removed or added (before the block's first location). A
// file holding defence lines outside the markers cannot be told apart from
// the user's own and is refused.
Status syncDefence(Lines& lines, const Site& site, std::string_view defence) {
  // Every marked part goes first, wherever it stands.
  for (size_t i = lines.size(); i-- > 0;) {
    if (trimSpace(lines[i]) != kDefenceBegin) continue;
    size_t end = i + 1;
    while (end < lines.size() && trimSpace(lines[end]) != kDefenceEnd) ++end;
    if (end == lines.size())
      return fail("手动编辑的站点配置文件中站点防护段没有结束行，无法自动更新防护规则，请手动修改");
    lines.erase(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(end) + 1);
  }
  for (const auto& l : lines) {
    auto t = trimSpace(l);
    if (!t.starts_with("#") && t.find(kDefenceVariable) != std::string_view::npos) {
      return fail(
          "手动编辑的站点配置文件中有未标记的站点防护规则，面板无法自动开关或更新防护，"
          "请在配置编辑器中删除这些规则后重试");
    }
  }
  if (defence.empty()) return ok();
  auto blocks = servingBlocks(lines, site);
  if (auto st = requireBlocks(blocks); !st) {
    return fail("手动编辑的站点配置文件中没有可写入防护规则的 server 块，请手动修改");
  }
  const Lines part = linesOf(defence);
  for (const auto& b : blocks) {
    size_t at = b.close;
    for (size_t i : serverLevelLines(lines, b)) {
      if (isDirective(trimSpace(lines[i]), "location")) {
        at = i;
        break;
      }
    }
    lines.insert(lines.begin() + static_cast<long>(at), part.begin(), part.end());
  }
  return ok();
}

}  // namespace

Status ensureAccessLogAt(const fs::path& file, const fs::path& logsDir, std::string_view siteName) {
  auto read = readSiteFile(file);
  if (!read) return missingIsNothing(read.error());
  Site site;
  site.name = std::string(siteName);
  Lines lines = read->lines;
  addAccessLog(lines, logsDir, site);
  return writeText(file, *read, lines);
}

Status ensureSiteAccessLog(const fs::path& root, const Config& cfg, const Site& site) {
  return ensureAccessLogAt(siteConfPath(root, cfg, site), cfg.logsDir(root), site.name);
}

void ensureSiteAccessLogs(const fs::path& root, const Config& cfg) {
  for (const auto& site : cfg.sites) (void)ensureSiteAccessLog(root, cfg, site);
}

Status syncHandEditedSite(const fs::path& file, const fs::path& logsDir, const Site& site,
                          std::string_view defence) {
  auto read = readSiteFile(file);
  if (!read) return missingIsNothing(read.error());
  Lines lines = read->lines;
  Status defenceSynced = syncDefence(lines, site, defence);
  // A defence part that cannot be placed leaves the file's defence as it
  // was; the access-log line is still made sure of.
  if (!defenceSynced) lines = read->lines;
  addAccessLog(lines, logsDir, site);
  if (auto st = writeText(file, *read, lines); !st) return st;
  return defenceSynced;
}

Status handEditedDefenceFits(const fs::path& root, const Config& cfg, const Site& site) {
  auto read = readSiteFile(siteConfPath(root, cfg, site));
  if (!read) return missingIsNothing(read.error());
  return syncDefence(read->lines, site, defenceLines(root, cfg, site));
}

Status patchSiteSsl(const fs::path& root, const Config& cfg, const Site& site) {
  const fs::path file = siteConfPath(root, cfg, site);
  auto read = readSiteFile(file);
  if (!read) return fail(read.error());
  Lines lines = read->lines;
  // Line edits cannot place the TLS lines without a block of their own
  // lines; saying so beats reporting a deployment that did not happen.
  const auto blocks = servingBlocks(lines, site);
  if (auto st = requireBlocks(blocks); !st) return st;
  for (const auto& b : blocks) patchTlsBlock(lines, b, root, cfg, site);
  addAccessLog(lines, cfg.logsDir(root), site);
  return writeText(file, *read, lines);
}

Status removeSiteSsl(const fs::path& root, const Config& cfg, const Site& site) {
  const fs::path file = siteConfPath(root, cfg, site);
  auto read = readSiteFile(file);
  if (!read) return fail(read.error());
  Lines lines = read->lines;
  dropServerLines(lines, servingBlocks(lines, site), [](std::string_view t) {
    return isTlsListen(t) || isTlsRule(t) || namesHttpsRedirect(t);
  });
  return writeText(file, *read, lines);
}

Status patchSitePort(const fs::path& root, const Config& cfg, const Site& site, int64_t from) {
  const fs::path file = siteConfPath(root, cfg, site);
  auto read = readSiteFile(file);
  if (!read) return fail(read.error());
  Lines lines = read->lines;
  const std::string was = std::to_string(from);
  const std::string now = std::to_string(site.sitePort());
  size_t changed = 0;
  for (const auto& b : servingBlocks(lines, site)) {
    for (size_t i : serverLevelLines(lines, b)) {
      const auto t = trimSpace(lines[i]);
      if (!isDirective(t, "listen") || isTlsListen(t)) continue;
      const auto args = directiveArgs(t);
      if (args.empty()) continue;
      // "80", "*:80", "0.0.0.0:80", "[::]:80": the port is what follows the
      // last colon outside the brackets.
      const std::string& address = args.front();
      const size_t bracket = address.rfind(']');
      const size_t colon = address.rfind(':');
      const size_t portAt =
          colon == std::string::npos || (bracket != std::string::npos && colon < bracket)
              ? 0
              : colon + 1;
      if (address.substr(portAt) != was) continue;
      const size_t inLine = lines[i].find(address);
      lines[i].replace(inLine + portAt, was.size(), now);
      ++changed;
    }
  }
  if (changed == 0) {
    return fail(
        fmt::format("手动编辑的站点配置文件中没有 listen {} 行，无法自动改为端口 {}，"
                    "请在配置编辑器中修改",
                    was, now));
  }
  return writeText(file, *read, lines);
}

}  // namespace vq::gen
