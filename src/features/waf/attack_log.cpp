#include "features/waf/attack_log.h"

#include <algorithm>
#include <system_error>

#include "features/waf/paging.h"
#include "features/waf/waf_time.h"
#include "gen/gen.h"
#include "logtail/log_tail.h"
#include "platform/file.h"
#include "util/text.h"

namespace vq::features::waf {

namespace {

std::string trimmedText(std::string_view s) {
  return std::string(trimSpace(s));
}

std::string unquoted(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string_view> splitBars(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t bar = line.find('|', at);
    out.push_back(line.substr(at, bar == std::string_view::npos ? line.size() - at : bar - at));
    if (bar == std::string_view::npos) return out;
    at = bar + 1;
  }
}

// A quoted field at the start of text: up to the first quote that ends the
// text or stands before a "|". Nginx writes a quote inside a value as \x22,
// so a request or agent cannot end its field early. Answers the field with
// its quotes and moves text past it.
std::string_view takeQuoted(std::string_view& text) {
  size_t close = 1;
  for (;; ++close) {
    close = text.find('"', close);
    if (close == std::string_view::npos || close + 1 == text.size() || text[close + 1] == '|') {
      break;
    }
  }
  const size_t end = close == std::string_view::npos ? text.size() : close + 1;
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// The older form names no block type: the method stands for it.
std::string methodType(std::string_view request) {
  const std::string_view word = request.substr(0, request.find_first_of(" \t\r\n\v\f"));
  return word == "GET" || word == "POST" ? std::string(word) : "-";
}

// The newest lines, or none when the log cannot be read.
std::vector<std::string> newestLines(const std::filesystem::path& log) {
  auto lines = logtail::readTailLines(log, kAttackLines);
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

int64_t BlockCounts::*counterOf(std::string_view type) {
  static constexpr std::pair<std::string_view, int64_t BlockCounts::*> kCounters[] = {
      {"GET", &BlockCounts::get},
      {"POST", &BlockCounts::post},
      {"UA", &BlockCounts::ua},
      {"COOKIE", &BlockCounts::cookie},
  };
  for (const auto& [name, counter] : kCounters) {
    if (name == type) return counter;
  }
  return &BlockCounts::other;
}

}  // namespace

void fields(json::Fields& f, AttackEntry& e) {
  f("time", e.time)("ip", e.ip)("site", e.site)("type", e.type)("request", e.request);
  f("status", e.status)("ua", e.ua);
}

std::filesystem::path attackLogPath(const std::filesystem::path& root,
                                    const vq::config::Config& cfg) {
  return cfg.logsDir(root) / "waf-attack.log";
}

std::optional<AttackEntry> parseAttackLine(std::string_view line) {
  // The fields before the request are split at bars; the request is read
  // by its quotes, so a "|" inside it cannot shift the columns after it.
  const size_t open = line.find('"');
  if (open == std::string_view::npos || open == 0 || line[open - 1] != '|') return std::nullopt;
  const auto head = splitBars(line.substr(0, open - 1));
  if (head.size() != 3 && head.size() != 4) return std::nullopt;
  std::string_view rest = line.substr(open);
  const std::string_view request = takeQuoted(rest);
  if (!rest.starts_with('|')) return std::nullopt;
  rest.remove_prefix(1);
  const size_t bar = rest.find('|');
  const std::string_view status = rest.substr(0, bar);
  rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  AttackEntry e;
  e.time = trimmedText(head[0]);
  if (auto shown = rfc3339WallText(e.time)) e.time = std::move(*shown);
  e.ip = trimmedText(head[1]);
  e.site = trimmedText(head[2]);
  e.request = unquoted(request);
  e.status = trimmedText(status);
  if (!rest.empty()) e.ua = unquoted(rest.starts_with('"') ? takeQuoted(rest) : rest);
  e.type = head.size() == 4 ? trimmedText(head[3]) : methodType(e.request);
  return e;
}

AttackPage listAttackLog(const std::filesystem::path& log, const AttackQuery& q) {
  const auto lines = newestLines(log);
  AttackPage out;
  const int64_t from = pageFirst(q.page, q.size);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto e = parseAttackLine(*it);
    if (!e || !e->time.starts_with(q.date)) continue;
    if (!q.site.empty() && e->site != q.site) continue;
    if (out.total >= from && out.total - from < q.size) out.entries.push_back(std::move(*e));
    ++out.total;
  }
  return out;
}

std::map<std::string, std::string> siteKeyMap(const vq::config::Config& cfg) {
  std::map<std::string, std::string> keys;
  for (const auto& site : cfg.sites) {
    keys[site.name] = site.id;
    // The names as Nginx is given them, so every name it logs is a key.
    const std::string names = gen::siteDomain(site);
    std::string_view rest = names;
    while (!rest.empty()) {
      const size_t cut = rest.find(' ');
      keys[std::string(rest.substr(0, cut))] = site.id;
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
  return keys;
}

std::map<std::string, BlockCounts> countBlocks(const std::filesystem::path& log,
                                               const std::map<std::string, std::string>& keys) {
  std::map<std::string, BlockCounts> out;
  for (const auto& line : newestLines(log)) {
    auto e = parseAttackLine(line);
    if (!e) continue;
    auto key = keys.find(e->site);
    if (key == keys.end()) continue;
    ++(out[key->second].*counterOf(e->type));
  }
  return out;
}

Status clearAttackLog(const std::filesystem::path& log) {
  std::error_code ec;
  std::filesystem::resize_file(log, 0, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return ok();
  return fail(ec.message());
}

}  // namespace vq::features::waf
