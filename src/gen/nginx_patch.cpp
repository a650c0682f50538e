// Line-by-line edits of a site file that keep everything else the
// administrator wrote: the TLS lines and the site's access-log line.

#include <fmt/format.h>

#include <optional>

#include "gen/gen.h"
#include "gen/overwrites.h"
#include "gen/text.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::gen {

namespace {

struct Block {
  size_t open = 0;
  size_t close = 0;
};

// The file's first server block. Braces count wherever they stand, in
// comments and quoted texts too, as the generated files never put any there.
std::optional<Block> firstServerBlock(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto t = trimSpace(lines[i]);
    if (!t.starts_with("server") || t.find('{') == std::string_view::npos) continue;
    long depth = 0;
    for (size_t j = i; j < lines.size(); ++j) {
      for (char c : lines[j]) {
        if (c == '{') ++depth;
        if (c == '}') --depth;
      }
      if (depth <= 0) return Block{i, j};
    }
    return std::nullopt;  // never closed
  }
  return std::nullopt;
}

std::string accessLogLine(const fs::path& logsDir, std::string_view name) {
  return fmt::format(
      "        access_log {} main;",
      quotedPath(logsDir / platform::pathFromUtf8("access-" + std::string(name) + ".log")));
}

Status writeLines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text = joinLines(lines);
  if (!text.ends_with('\n')) text.push_back('\n');
  return platform::writeFileAtomic(file, text, fs::perms(0644));
}

}  // namespace

Status ensureAccessLogAt(const fs::path& file, const fs::path& logsDir, std::string_view siteName) {
  auto data = platform::readFile(file);
  if (!data) {
    if (data.error().is(platform::kNotFound)) return ok();
    return fail(data.error());
  }
  const std::string text = crlfToLf(*data);
  if (text.find("access-" + std::string(siteName) + ".log") != std::string::npos) return ok();
  auto lines = splitLines(text);
  auto block = firstServerBlock(lines);
  if (!block || block->close == block->open) return ok();
  size_t at = block->open;
  for (size_t i = block->open + 1; i < block->close; ++i) {
    if (trimSpace(lines[i]).starts_with("server_name ")) {
      at = i;
      break;
    }
  }
  lines.insert(lines.begin() + static_cast<long>(at) + 1, accessLogLine(logsDir, siteName));
  if (auto info = platform::entryInfo(file); info && info->isRegular) {
    noteOverwrite(file, std::move(*data), info->perms);
  } else {
    noteUnrecorded();
  }
  return writeLines(file, lines);
}

Status ensureSiteAccessLog(const fs::path& root, const Config& cfg, const Site& site) {
  return ensureAccessLogAt(siteConfPath(root, cfg, site), cfg.logsDir(root), site.name);
}

void ensureSiteAccessLogs(const fs::path& root, const Config& cfg) {
  for (const auto& site : cfg.sites) (void)ensureSiteAccessLog(root, cfg, site);
}

Status patchSiteSsl(const fs::path& root, const Config& cfg, const Site& site) {
  const fs::path file = siteConfPath(root, cfg, site);
  auto data = platform::readFile(file);
  if (!data) return fail(data.error());
  auto lines = splitLines(crlfToLf(*data));

  struct Rule {
    std::string_view prefix;
    std::string text;
    bool seen = false;
  };
  const std::string listenLine = fmt::format("        listen       {} ssl http2;", site.sslPort());
  Rule rules[] = {
      {"ssl_certificate ", fmt::format("        ssl_certificate      {};",
                                       quotedPath(cfg.dir(root, site.ssl.certFile)))},
      {"ssl_certificate_key ", fmt::format("        ssl_certificate_key  {};",
                                           quotedPath(cfg.dir(root, site.ssl.keyFile)))},
      {"ssl_protocols ", "        ssl_protocols        TLSv1.1 TLSv1.2;"},
      {"ssl_ciphers ", "        ssl_ciphers          HIGH:!aNULL:!MD5;"},
      {"ssl_session_cache ", "        ssl_session_cache    shared:VQSSL:10m;"},
      {"ssl_session_timeout ", "        ssl_session_timeout  10m;"},
  };

  // Line edits cannot place the TLS lines without a block of their own
  // lines; saying so beats reporting a deployment that did not happen.
  auto block = firstServerBlock(lines);
  if (!block) {
    return fail("手动编辑的站点配置文件中没有 server 块，无法自动写入 SSL 配置，请手动修改");
  }
  if (block->close == block->open) {
    return fail("站点配置文件的 server 块写在同一行内，无法自动写入 SSL 配置，请手动修改");
  }

  bool tlsListen = false;
  std::optional<size_t> serverName;
  for (size_t i = block->open; i <= block->close; ++i) {
    auto t = trimSpace(lines[i]);
    if (t.starts_with("listen ")) {
      if (t.find("ssl") != std::string_view::npos) tlsListen = true;
      continue;
    }
    bool replaced = false;
    for (auto& r : rules) {
      if (t.starts_with(r.prefix)) {
        lines[i] = r.text;
        r.seen = true;
        replaced = true;
        break;
      }
    }
    if (!replaced && t.starts_with("server_name ")) serverName = i;
  }

  std::vector<std::string> missing;
  if (!tlsListen) missing.push_back(listenLine);
  for (const auto& r : rules) {
    if (!r.seen) missing.push_back(r.text);
  }
  if (!missing.empty()) {
    size_t at = block->open;
    if (serverName) {
      at = *serverName;
    } else {
      for (size_t i = block->open + 1; i < block->close; ++i) {
        if (trimSpace(lines[i]).starts_with("listen ")) {
          at = i;
          break;
        }
      }
    }
    lines.insert(lines.begin() + static_cast<long>(at) + 1, missing.begin(), missing.end());
  }
  if (auto st = writeLines(file, lines); !st) return st;
  return ensureAccessLogAt(file, cfg.logsDir(root), site.name);
}

}  // namespace vq::gen
