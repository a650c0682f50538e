#pragma once
// Browsing and maintaining the keys of the local Redis server. Every
// operation opens its own connection (127.0.0.1, the configured port and
// password), checks it with PING, runs its commands and closes it before it
// answers, on every path: nothing is kept between requests.
//
// Failures carry one of the kinds below, which the handlers turn into the
// answer's status; the texts of the server's error replies come without
// their leading "-".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "redisc/client.h"
#include "util/error.h"

namespace vq::features::redisadmin {

// Where the server is, copied from the configuration at the start of a
// request.
struct RedisTarget {
  int64_t port = 6379;
  std::string password;  // empty: no AUTH
};

// Failure kinds: bad input or an unreachable server (400), a missing key
// (404), a command that failed (500), an existing key (409).
inline constexpr std::string_view kRedisBadRequest = "redis_bad_request";
inline constexpr std::string_view kRedisNotFound = "redis_not_found";
inline constexpr std::string_view kRedisFailed = "redis_failed";
// A new key's save found a key of that name (409).
inline constexpr std::string_view kRedisExists = "redis_exists";

// The server is set up with 16 databases.
inline constexpr int64_t kRedisDatabases = 16;

// The query value `db`: a decimal integer with an optional sign; anything
// that does not parse, or lies outside 0 to 15, is database 0.
int64_t redisDB(std::string_view query);

// Dial (3-second connect limit; AUTH with a password, SELECT for a database
// above 0) and PING. Fails with "无法连接 Redis: " and the cause.
Result<redisc::Client> redisConnect(const RedisTarget& target, int64_t db);

// Elements of a list-shaped reply as texts: texts unaltered, integers in
// decimal, anything else in a printed form. None for a reply that is not a
// list.
std::optional<std::vector<std::string>> toStrSlice(const redisc::Reply& reply);

// INFO text by section: "# Name" lines open a section (present even when
// empty), "key:value" lines fill the current one ("default" before the
// first header), anything else is skipped.
using RedisInfoSections = std::map<std::string, std::map<std::string, std::string>>;
RedisInfoSections parseRedisInfo(std::string_view text);

// Key names are bytes; the page holds text. A key is named to the page with
// each byte that is not part of UTF-8 text (and NUL itself) written as a NUL
// character and two upper-case hex digits, "\0C4\0E3" for the GBK bytes
// C4 E3, as the file manager names files; every other key reads as itself.
// redisKeyBytes reads such a name back (a NUL not followed by two hex
// digits stays as it is).
std::string redisPageKey(std::string_view key);
std::string redisKeyBytes(std::string_view pageKey);

// A string is answered up to this many bytes (its first part, cut at a
// character's end, beyond it); every other type within the same bound.
inline constexpr size_t kRedisStringBytes = size_t{16} << 20;

// The routes' work; each answers the reply's own fields, keys named as
// redisPageKey writes them and taken as bytes.
Result<json::Value> redisInfo(const RedisTarget& target, int64_t db);

// A pattern without wildcards (`*`, `?`, `[`; a backslash takes the next
// byte as itself) names one key: that name, or none for a real pattern.
std::optional<std::string> literalKeyName(std::string_view pattern);

// How long one request of the key search scans at most, and after how many
// keys found it answers.
struct ScanBudget {
  std::chrono::milliseconds time{1500};
  size_t keys = 100;
};

// The key search. A literal name is looked up at once (cursor "0"); a
// pattern is scanned batch after batch from the cursor until `keys` are
// found, the scan ends, or `time` is up. `complete` tells whether the scan
// reached its end: with it false, no keys means none found yet.
Result<json::Value> redisScanKeys(const RedisTarget& target, int64_t db, std::string_view pattern,
                                  std::string_view cursor, ScanBudget budget = {});
// The value comes within kRedisStringBytes of texts whatever the type:
// lists, sorted sets and streams up to their first 100 entries, hashes and
// sets up to 100,000, fewer where the bytes run out first, and a stream as
// {id, fields} entries. A type with a size (bytes of a string, entries of
// the rest) answers it with truncated (not all of it shown) and cutEntries
// (entries shown only in part). A string's editable tells
// whether its whole value can come back in a request body of at most
// bodyLimit bytes (text, not cut, within the limit once written as JSON).
Result<json::Value> redisKeyView(const RedisTarget& target, int64_t db, const std::string& key,
                                 size_t bodyLimit);
// Replace writes the string over whatever the key holds; Create writes it
// only where no key of that name exists, and otherwise fails with kind
// kRedisExists naming the type it found.
enum class SetMode { Replace, Create };
Status redisSetString(const RedisTarget& target, int64_t db, const std::string& key,
                      const std::string& value, int64_t ttl, SetMode mode = SetMode::Replace);
// The number of keys removed: 1, or a failure of kind kRedisNotFound when
// the key did not exist.
Result<int64_t> redisDeleteKey(const RedisTarget& target, int64_t db, const std::string& key);
Status redisFlushDB(const RedisTarget& target, int64_t db);

}  // namespace vq::features::redisadmin
