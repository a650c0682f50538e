#include "auditlog/audit.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "fileops/files_paths.h"
#include "json/json.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "util/text.h"

namespace vq::auditlog {

namespace {

// Guards the audit file: each whole append (size test, cutting back, write)
// and each clearing; and the collapsed lines held in memory (heldByFile).
std::mutex auditMu;
// The logs this process has narrowed to their owner once. GUARDED_BY(auditMu)
std::set<std::filesystem::path> narrowedLogs;

std::atomic<std::uintmax_t> maxBytesForTest{0};

// Requests without a session folded into one line, within the minute
// being held: a client's past the ones written in full, or everyone's past
// the minute's bound.
struct Collapsed {
  AuditEntry latest;   // clipped
  std::string action;  // the requests' common action, or kAuditAnonymousMixed
  int64_t count = 0;
};

// What one audit file holds back for the current minute.
struct HeldMinute {
  std::string minute;  // "2026-12-15 19:40"
  int lines = 0;       // lines without a session this minute, in full and collapsed
  std::unordered_map<std::string, int> inFull;  // per clientKey; only clients with a line
  std::map<std::string, Collapsed> collapsed;   // per clientKey
  Collapsed beyondBound;                        // everyone past kAuditAnonymousLinesPerMinute
};

// Keyed by the file's path: each server root has its own log.
std::map<std::string, HeldMinute> heldByFile;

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

// A typed login name, a request's path and its query come from outside:
// each line of the log stays short whatever was sent, so that the lines
// the cut back keeps fit in a small part of the bound.
constexpr std::size_t kAuditUserBytes = 64;
constexpr std::size_t kAuditActionBytes = 256;
constexpr std::size_t kAuditDetailBytes = 1024;
constexpr std::size_t kAuditAddressBytes = 64;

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

// The entry as it is stored and held: every field that a client can make
// long is clipped once, before the count of a collapsed line is added.
AuditEntry clippedEntry(const AuditEntry& entry) {
  AuditEntry e = entry;
  e.ip = clipText(entry.ip, kAuditAddressBytes);
  e.action = clipText(entry.action, kAuditActionBytes);
  e.detail = clipText(entry.detail, kAuditDetailBytes);
  return e;
}

std::string entryLine(const AuditEntry& entry) {
  std::string line = json::write(json::encode(AuditEntry(entry)));
  line.push_back('\n');
  return line;
}

AuditEntry collapsedEntry(const Collapsed& c, std::string_view client) {
  AuditEntry e = c.latest;
  e.user = kAuditAnonymous;
  e.ip = client;
  e.action = c.action;
  e.detail += fmt::format("（共 {} 次）", c.count);
  return e;
}

void addTo(Collapsed& c, const AuditEntry& entry) {
  if (c.count == 0) {
    c.action = entry.action;
  } else if (c.action != entry.action) {
    c.action = kAuditAnonymousMixed;
  }
  c.count++;
  c.latest = entry;
}

// Every collapsed line held, each under the client it stands for.
std::vector<AuditEntry> heldEntries(const HeldMinute& held) {
  std::vector<AuditEntry> out;
  for (const auto& [client, c] : held.collapsed) out.push_back(collapsedEntry(c, client));
  if (held.beyondBound.count > 0)
    out.push_back(collapsedEntry(held.beyondBound, kAuditManyClients));
  return out;
}

// Takes the collapsed lines out of memory; the minute's counts of lines
// stay, so that a flush does not open the minute's bound again.
std::string takeHeldLines(HeldMinute& held) {
  std::string out;
  for (const auto& e : heldEntries(held)) out += entryLine(e);
  held.collapsed.clear();
  held.beyondBound = Collapsed{};
  return out;
}

// Takes the lines held for a minute that is over out of memory.
std::string releaseMinute(HeldMinute& held, std::string_view minute) {
  if (held.minute == minute) return {};
  std::string out = takeHeldLines(held);
  held = HeldMinute{};
  held.minute = std::string(minute);
  return out;
}

// The lines a clipped entry adds to the file now: the lines of the minute
// before, once it is over, and the entry itself unless it is collapsed.
std::string linesFor(HeldMinute& held, const AuditEntry& entry) {
  std::string out = releaseMinute(held, std::string_view(entry.time).substr(0, 16));
  if (auditSignedIn(entry)) return out + entryLine(entry);
  std::string client = clientKey(entry.ip);
  const bool roomInMinute = held.lines < kAuditAnonymousLinesPerMinute;
  auto full = held.inFull.find(client);
  if (roomInMinute && (full == held.inFull.end() || full->second < kAuditAnonymousInFull)) {
    held.inFull[client]++;
    held.lines++;
    return out + entryLine(entry);
  }
  auto c = held.collapsed.find(client);
  if (c == held.collapsed.end() && roomInMinute) {
    c = held.collapsed.emplace(std::move(client), Collapsed{}).first;
    held.lines++;
  }
  addTo(c != held.collapsed.end() ? c->second : held.beyondBound, entry);
  return out;
}

std::uintmax_t auditMaxBytes() {
  std::uintmax_t maxBytes = maxBytesForTest.load();
  return maxBytes == 0 ? kAuditMaxBytes : maxBytes;
}

// Appends lines to the file, cutting it back first when they would take it
// past its bound. Requires auditMu.
void writeLines(const std::filesystem::path& root, const std::filesystem::path& path,
                const std::string& lines) {
  // Never written through a link that leads out of the root (in place of
  // the log or of a folder on its way): the lines are dropped instead.
  if (lines.empty() || !fileops::confineToRoot(root, path) ||
      !platform::makeDirs(path.parent_path()))
    return;
  const std::uintmax_t maxBytes = auditMaxBytes();
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // Cut back to half the bound, so that the next cut is megabytes away.
  if (!ec && size + lines.size() > maxBytes) trimLogFile(path, kAuditKeepLines, maxBytes / 2);
  // Addresses, names, at times a password typed as a name: the panel's
  // alone, also in a log an earlier version left readable to all.
  if (narrowedLogs.insert(path).second) (void)platform::restrictFile(path);
  (void)platform::appendFile(path, lines, std::filesystem::perms(0600));
}

// Whether a stored line is an entry of a signed-in request, told without
// decoding it: the cut back looks at megabytes of lines under the audit
// lock. In the writer's compact form a key's name comes right after a
// quote, which no text inside a value can (its quotes are escaped).
bool storedLineSignedIn(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with('{') || !line.ends_with('}') ||
      line.find("\"user\":") == std::string_view::npos)
    return false;
  static const std::string kAnonymous = "\"user\":" + json::write(json::Value(kAuditAnonymous));
  static const std::string kFailed = "\"action\":" + json::write(json::Value(kAuditLoginFailed));
  auto holds = [&](const std::string& field) {
    for (auto at = line.find(field); at != std::string_view::npos; at = line.find(field, at + 1)) {
      const auto after = at + field.size();
      if (after < line.size() && (line[after] == ',' || line[after] == '}')) return true;
    }
    return false;
  };
  return !holds(kAnonymous) && !holds(kFailed);
}

}  // namespace

std::filesystem::path auditPath(const std::filesystem::path& root) {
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

bool auditSignedIn(const AuditEntry& e) {
  return e.user != kAuditAnonymous && e.action != kAuditLoginFailed;
}

void trimLogFile(const std::filesystem::path& path, std::size_t count, std::uintmax_t maxBytes) {
  auto text = platform::readFile(path);
  if (!text) return;
  auto lines = splitFileLines(*text);
  std::vector<bool> signedIn(lines.size());
  for (std::size_t i = 0; i < lines.size(); i++) signedIn[i] = storedLineSignedIn(lines[i]);
  // Walking back from the newest line, each kind has its own quota: no
  // number of other lines takes the place of a signed-in one.
  std::vector<bool> keep(lines.size());
  std::size_t keptSignedIn = 0, keptOthers = 0;
  std::uintmax_t keptBytes = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::size_t& kept = signedIn[i] ? keptSignedIn : keptOthers;
    if (kept < count) {
      keep[i] = true;
      kept++;
      keptBytes += lines[i].size() + 1;
    }
  }
  // Over the size, the oldest other lines go first, then the oldest
  // signed-in ones.
  for (bool kind : {false, true}) {
    for (std::size_t i = 0; i < lines.size() && keptBytes > maxBytes; i++) {
      if (!keep[i] || signedIn[i] != kind) continue;
      keep[i] = false;
      keptBytes -= lines[i].size() + 1;
    }
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(keptBytes));
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (!keep[i]) continue;
    out.append(lines[i]);
    out.push_back('\n');
  }
  (void)platform::writeFileAtomic(path, out, std::filesystem::perms(0600));
}

void setAuditMaxBytesForTest(std::uintmax_t bytes) {
  maxBytesForTest = bytes;
}

std::string typedAuditUser(std::string_view typed) {
  return clipText(typed, kAuditUserBytes);
}

void appendAudit(const std::filesystem::path& root, const AuditEntry& entry) {
  const std::filesystem::path path = auditPath(root);
  const AuditEntry clipped = clippedEntry(entry);
  std::lock_guard lock(auditMu);
  writeLines(root, path, linesFor(heldByFile[path.string()], clipped));
}

void releaseAuditMinute(const std::filesystem::path& root,
                        std::chrono::system_clock::time_point now) {
  const std::filesystem::path path = auditPath(root);
  const std::string minute = localTimeText(now).substr(0, 16);
  std::lock_guard lock(auditMu);
  auto held = heldByFile.find(path.string());
  if (held == heldByFile.end()) return;
  writeLines(root, path, releaseMinute(held->second, minute));
}

void flushAudit(const std::filesystem::path& root) {
  const std::filesystem::path path = auditPath(root);
  std::lock_guard lock(auditMu);
  auto held = heldByFile.find(path.string());
  if (held == heldByFile.end()) return;
  writeLines(root, path, takeHeldLines(held->second));
}

int64_t auditPageNumber(int64_t page) {
  return page < 1 ? 1 : page;
}

int64_t auditPageSize(int64_t size) {
  return size < 1 || size > 500 ? 50 : size;
}

AuditPage readAuditPage(const std::filesystem::path& file, int64_t page, int64_t size) {
  AuditPage out;
  out.page = auditPageNumber(page);
  out.size = auditPageSize(size);
  auto text = platform::readFile(file);
  if (!text) return out;
  std::vector<AuditEntry> all;
  for (auto raw : splitFileLines(*text)) {
    auto line = trimSpace(raw);
    if (line.empty()) continue;
    AuditEntry e;
    if (decodeEntry(line, e)) all.push_back(std::move(e));
  }
  {
    std::lock_guard lock(auditMu);
    if (auto held = heldByFile.find(file.string()); held != heldByFile.end())
      for (auto& e : heldEntries(held->second)) all.push_back(std::move(e));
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

Status clearAudit(const std::filesystem::path& root) {
  const std::filesystem::path path = auditPath(root);
  std::lock_guard lock(auditMu);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return failf("remove {}: {}", platform::pathToUtf8(path), ec.message());
  heldByFile.erase(path.string());
  return ok();
}

}  // namespace vq::auditlog
