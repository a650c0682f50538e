#pragma once
// The attack log <root>/panel/logs/waf-attack.log, one line per request
// that a defended site answered with 403, as Nginx's vq_block format
// writes it: time|client|server name|block type|"request"|status|"agent".
// Older lines lack the block type. The panel only reads and empties it;
// every listing and count looks at the newest kAttackLines lines of the
// last 4 MiB (readTailLines), so a log of any size costs the same.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::features::waf {

namespace fs = std::filesystem;

inline constexpr int64_t kAttackLines = 20000;

struct AttackEntry {
  std::string time, ip, site, type, request, status, ua;
};
void fields(json::Fields& f, AttackEntry& e);

fs::path attackLogPath(const fs::path& root, const vq::config::Config& cfg);

// Nothing for a line of neither form: three or four fields, the quoted
// request, the status (and the quoted agent). The request and the agent are
// read by their quotes, so a "|" inside them is text.
std::optional<AttackEntry> parseAttackLine(std::string_view line);

struct AttackQuery {
  int64_t page = 1;
  int64_t size = 50;
  std::string date;  // a prefix of the entry's time text; empty: any
  std::string site;  // the entry's site exactly; empty: any
};
struct AttackPage {
  std::vector<AttackEntry> entries;  // newest first
  int64_t total = 0;                 // entries that pass the filters
};
// A log that cannot be read lists as empty.
AttackPage listAttackLog(const fs::path& log, const AttackQuery& q);

// Every site's name and every token of its domain list, to the site's id;
// a later site takes over a key an earlier one had.
std::map<std::string, std::string> siteKeyMap(const vq::config::Config& cfg);

struct BlockCounts {
  int64_t get = 0, post = 0, ua = 0, cookie = 0, other = 0;
  int64_t total() const { return get + post + ua + cookie + other; }
};
// Per site id; a site without counted lines is absent.
std::map<std::string, BlockCounts> countBlocks(const fs::path& log,
                                               const std::map<std::string, std::string>& keys);

// Truncates the log in place (Nginx keeps writing to the same file); a
// missing log counts as emptied.
Status clearAttackLog(const fs::path& log);

}  // namespace vq::features::waf
