#pragma once
// The audit log: one JSON line per write request in
// <root>/panel/logs/audit.log, appended to and never larger than 5 MiB.
//
// Clients without a session must not be able to push out what signed-in
// administrators did, nor bloat the file or slow its writers. So every
// line is short whatever was sent (action and detail are clipped), and the
// entries of requests made without a session (failed logins included) are
// written in full only for the first few of each client (clientKey) and
// minute, and for the first hundred lines of each minute in all. The rest
// of a client's minute is collapsed into one line, and past the hundred
// lines everything else of the minute into one line for all clients; such
// a line is written once its minute is over (by the next append, or by the
// timer of the audit routes, and at stop), and its detail ends with the
// count ("（共 N 次）"). Until then the line is held in memory and the page
// query shows it.
//
// An append that would take the file past its bound first cuts it back,
// to the last 500 entries of signed-in requests and beside them the last
// 500 other lines, in half the bound at most: a flood neither pushes out
// what administrators did nor hides itself, and the file is rewritten only
// after megabytes of appends.
//
// One audit lock (file-local to audit.cpp) serialises every append, with its
// size test and cutting back, and every clearing. It is taken inside the
// configuration lock where both are held and takes no other lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/error.h"

namespace vq::auditlog {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t kAuditMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kAuditKeepLines = 500;
// The name recorded for a request that came without a live session.
inline constexpr std::string_view kAuditAnonymous = "未登录";
// The action of a failed login's entry.
inline constexpr std::string_view kAuditLoginFailed = "登录失败";
// Entries without a session written in full per client and minute.
inline constexpr int kAuditAnonymousInFull = 10;
// Lines of requests without a session per minute in all (in full and
// collapsed), before the one line that stands for the rest of the minute.
inline constexpr int kAuditAnonymousLinesPerMinute = 100;
// The address of that line.
inline constexpr std::string_view kAuditManyClients = "多个地址";
// The action of a collapsed line whose requests had different actions.
inline constexpr std::string_view kAuditAnonymousMixed = "未登录请求";

struct AuditEntry {
  std::string time;    // local time, localTimeText
  std::string user;    // session user, kAuditAnonymous, or the name typed at a
                       // failed login
  std::string ip;      // clientIP
  std::string action;  // auditAction
  std::string detail;  // "METHOD /path" plus "?query" as sent
  int64_t status = 0;
};

fs::path auditPath(const fs::path& root);

// The entry's field list: a line of the log, and a row of the audit page.
void fields(json::Fields& f, AuditEntry& e);

// Local time as the log and the overview write it: "2026-12-15 19:40:00".
std::string localTimeText(std::chrono::system_clock::time_point t);

// The label of a write request; path is without its query.
std::string auditAction(std::string_view method, std::string_view path);

// "METHOD /path", followed by "?" and the raw query when there is one.
std::string auditDetail(std::string_view method, std::string_view path, std::string_view rawQuery);

// Whether the recorder leaves a request out: reads, paths outside /api/,
// and the login and terminal keystroke routes.
bool auditSkips(std::string_view method, std::string_view path);

// The host part of a remote address ("127.0.0.1:5000" -> "127.0.0.1",
// "[::1]:5000" -> "::1"); the whole text when it does not split.
std::string clientIP(std::string_view remoteAddr);

// The client an address belongs to, for the login throttle and for the
// collapsing of lines without a session: an IPv4 address as it is, IPv4 in
// IPv6 ("::ffff:192.0.2.1") as that IPv4 address, and an IPv6 address as
// its /64 network ("2001:db8:1:2::/64"), one subscriber's share, through
// which a client can walk at will; a text that is no address as it is.
std::string clientKey(std::string_view ip);

// A name a client typed (at a failed login) as the entry's user: cut to 64
// bytes at a character boundary and followed by "…" when longer. The
// administrator's own name is recorded whole.
std::string typedAuditUser(std::string_view typed);

// Appends one entry under the audit lock, its action cut to 256 bytes and
// its detail to 1024 (at a character boundary, followed by "…"). Never
// fails to the caller: an entry that cannot be written is dropped.
void appendAudit(const fs::path& root, const AuditEntry& entry);

// Writes the collapsed lines held for a minute other than the one of now
// (local time): what the timer runs, so that a minute's counts reach the
// file soon after it is over, also when nothing is appended later.
void releaseAuditMinute(const fs::path& root, std::chrono::system_clock::time_point now);

// Writes every collapsed line held now, the current minute's too: at stop
// and before a restart. Later requests of the minute are collapsed anew.
void flushAudit(const fs::path& root);

// Whether an entry records a signed-in request: not one without a session
// (kAuditAnonymous) and not a failed login.
bool auditSignedIn(const AuditEntry& e);

// Keeps the newest `count` lines of signed-in entries of a text file and
// the newest `count` of its other lines, in their order, and of those no
// more than fit in maxBytes (the oldest other lines go first), rewritten
// atomically; any failure leaves the file as it was.
void trimLogFile(const fs::path& path, std::size_t count, std::uintmax_t maxBytes = UINTMAX_MAX);

// The bound of the file; kAuditMaxBytes unless a test sets another (0 puts
// the default back).
void setAuditMaxBytesForTest(std::uintmax_t bytes);

struct AuditPage {
  std::vector<AuditEntry> entries;  // newest first
  int64_t total = 0;                // entries that decoded
  int64_t page = 1;
  int64_t size = 50;
};

// Page bounds as the page query applies them: page below 1 is 1, size
// outside 1..500 is 50.
int64_t auditPageNumber(int64_t page);
int64_t auditPageSize(int64_t size);

// Reads the file without the audit lock (a line being written does not
// decode and is skipped), followed by the collapsed lines still held for it.
// An unreadable or missing file gives no entries of its own.
AuditPage readAuditPage(const fs::path& file, int64_t page, int64_t size);

// Removes the file, and the collapsed lines held for it, under the audit
// lock; a missing file is no error.
Status clearAudit(const fs::path& root);

}  // namespace vq::auditlog
