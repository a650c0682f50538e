#include "auditlog/audit.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <system_error>

#include "json/json.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "util/text.h"

namespace vq::server {

namespace {

// Guards the audit file: each whole append (size test, cutting back, write)
// and each clearing.
std::mutex auditMu;

enum class Match { Exact, Prefix, Services };

struct ActionRow {
  Match match;
  std::string_view path;
  std::string_view label;
};

// Tried in order; the first row that fits gives the label.
constexpr ActionRow kActions[] = {
    {Match::Exact, "/api/logout", "退出登录"},     {Match::Services, "/api/services/", "服务操作"},
    {Match::Prefix, "/api/sites", "站点管理"},     {Match::Prefix, "/api/config", "修改配置"},
    {Match::Prefix, "/api/waf", "网站防护"},       {Match::Prefix, "/api/firewall", "防火墙规则"},
    {Match::Prefix, "/api/files", "文件操作"},     {Match::Exact, "/api/exec", "执行命令"},
    {Match::Prefix, "/api/mysql", "数据库操作"},   {Match::Prefix, "/api/redis", "Redis 操作"},
    {Match::Prefix, "/api/tomcat", "Tomcat 操作"}, {Match::Prefix, "/api/admin", "管理员设置"},
    {Match::Prefix, "/api/panel", "面板操作"},     {Match::Prefix, "/api/system", "主机设置"},
};

// Paths under /api/ that are not recorded: the login records its own
// entries, and terminal keystrokes would flood the log.
constexpr std::string_view kUnrecorded[] = {"/api/login", "/api/terminal/input",
                                            "/api/terminal/resize"};

std::vector<std::string_view> splitSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string servicesLabel(std::string_view path, std::string_view fallback) {
  auto segs = splitSegments(path);
  if (segs.size() < 4) return std::string(fallback);
  return fmt::format("服务 {} {}", segs[2], segs[3]);
}

// A typed login name and a request's query come from outside: each line of
// the log stays short whatever was sent, so the cut-back to the last lines
// also bounds the file.
constexpr std::size_t kAuditUserBytes = 64;
constexpr std::size_t kAuditDetailBytes = 1024;

// The first `limit` bytes of s, cut back to the start of a UTF-8 character,
// followed by "…"; s itself when it fits.
std::string clipText(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string out(s.substr(0, n));
  out += "…";
  return out;
}

// One stored line back into an entry; keys that are missing or null keep
// their empty value, a key of the wrong type makes the line undecodable.
bool decodeEntry(std::string_view line, AuditEntry& out) {
  auto parsed = json::parse(line);
  return parsed && parsed->is_object() && json::decode(*parsed, out);
}

}  // namespace

fs::path auditPath(const fs::path& root) {
  return root / "panel" / "logs" / "audit.log";
}

void fields(json::Fields& f, AuditEntry& e) {
  f("time", e.time)("user", e.user)("ip", e.ip)("action", e.action)("detail", e.detail);
  f("status", e.status);
}

std::string localTimeText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

std::string auditAction(std::string_view method, std::string_view path) {
  for (const auto& row : kActions) {
    switch (row.match) {
      case Match::Exact:
        if (path == row.path) return std::string(row.label);
        break;
      case Match::Prefix:
        if (path.starts_with(row.path)) return std::string(row.label);
        break;
      case Match::Services:
        if (path.starts_with(row.path)) return servicesLabel(path, row.label);
        break;
    }
  }
  return fmt::format("{} {}", method, path);
}

std::string auditDetail(std::string_view method, std::string_view path, std::string_view rawQuery) {
  if (rawQuery.empty()) return fmt::format("{} {}", method, path);
  return fmt::format("{} {}?{}", method, path, rawQuery);
}

bool auditSkips(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return true;
  if (!path.starts_with("/api/")) return true;
  return std::ranges::find(kUnrecorded, path) != std::end(kUnrecorded);
}

std::string clientIP(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(':', close + 2) == std::string_view::npos)
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.find(':');
  // More than one colon without brackets is a bare IPv6 address, not host:port.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return std::string(addr);
  return std::string(addr.substr(0, colon));
}

void trimLogFile(const fs::path& path, std::size_t count) {
  auto text = readFile(path);
  if (!text) return;
  auto lines = splitFileLines(*text);
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); i++) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  (void)writeFileAtomic(path, out, fs::perms(0644));
}

std::string typedAuditUser(std::string_view typed) {
  return clipText(typed, kAuditUserBytes);
}

void appendAudit(const fs::path& root, const AuditEntry& entry) {
  const fs::path path = auditPath(root);
  AuditEntry clipped = entry;
  clipped.detail = clipText(entry.detail, kAuditDetailBytes);
  std::string line = json::write(json::encode(clipped));
  line.push_back('\n');
  std::lock_guard lock(auditMu);
  if (!makeDirs(path.parent_path())) return;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > kAuditMaxBytes) trimLogFile(path, kAuditKeepLines);
  (void)appendFile(path, line, fs::perms(0644));
}

int64_t auditPageNumber(int64_t page) {
  return page < 1 ? 1 : page;
}

int64_t auditPageSize(int64_t size) {
  return size < 1 || size > 500 ? 50 : size;
}

AuditPage readAuditPage(const fs::path& file, int64_t page, int64_t size) {
  AuditPage out;
  out.page = auditPageNumber(page);
  out.size = auditPageSize(size);
  auto text = readFile(file);
  if (!text) return out;
  std::vector<AuditEntry> all;
  for (auto raw : splitFileLines(*text)) {
    auto line = trimSpace(raw);
    if (line.empty()) continue;
    AuditEntry e;
    if (decodeEntry(line, e)) all.push_back(std::move(e));
  }
  out.total = static_cast<int64_t>(all.size());
  std::reverse(all.begin(), all.end());
  // Compare before multiplying: a huge page number must not overflow.
  int64_t skipPages = out.page - 1;
  if (skipPages >= (out.total + out.size - 1) / out.size) return out;
  auto first = all.begin() + skipPages * out.size;
  auto last = first + std::min<int64_t>(out.size, all.end() - first);
  out.entries.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  return out;
}

Status clearAudit(const fs::path& root) {
  const fs::path path = auditPath(root);
  std::lock_guard lock(auditMu);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return failf("remove {}: {}", pathToUtf8(path), ec.message());
  return ok();
}

}  // namespace vq::server
