#include "features/redisadmin/redis_admin.h"

#include <fmt/format.h>

#include <charconv>

#include "features/redisadmin/redis_values.h"
#include "util/text.h"

namespace vq::features::redisadmin {

namespace {

using vq::redisc::Client;
using vq::redisc::Reply;
using namespace std::chrono_literals;

constexpr redisc::Duration kConnectLimit = 3s;

// The pages of a scan: COUNT is only the server's hint for a batch. The
// first asks for about a page; while fewer than kSparseKeys have been
// found, the matches are sparse and later ones look at more keys each.
constexpr std::string_view kScanCount = "100";
constexpr std::string_view kScanCountSparse = "1000";
constexpr size_t kSparseKeys = 10;

std::unexpected<Error> failKind(std::string message, std::string_view kind) {
  return fail(std::move(message), std::string(kind));
}

json::Value integerOrNull(const Result<Reply>& r) {
  if (r && r->isInteger()) return r->integer;
  return nullptr;
}

std::string printed(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Text:
      return r.text;
    case Reply::Kind::Integer:
      return std::to_string(r.integer);
    case Reply::Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < r.list.size(); ++i) {
        if (i) out += ' ';
        out += printed(r.list[i]);
      }
      return out + "]";
    }
    case Reply::Kind::Nil:
      break;
  }
  return "<nil>";
}

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Whether every text of the value is valid UTF-8: one that is not cannot
// come back unchanged through the page, which sees it as text.
bool allUTF8(const json::Value& value) {
  if (value.is_string()) return validUTF8(value.get_ref<const std::string&>());
  if (value.is_structured()) {
    for (const auto& v : value) {
      if (!allUTF8(v)) return false;
    }
  }
  return true;
}

// The panel connects with the saved password, which the running server
// takes only when it starts again: a refused password after a save says so.
std::string authHint(std::string_view cause) {
  const bool refused = cause.starts_with("WRONGPASS") || cause.starts_with("NOAUTH") ||
                       cause.starts_with("ERR AUTH");
  return refused ? "（面板使用已保存的 Redis 密码；新保存的密码在 Redis 重启后生效）" : "";
}

}  // namespace

std::string redisPageKey(std::string_view key) {
  return byteMarked(key);
}

std::string redisKeyBytes(std::string_view pageKey) {
  return decodeByteMarks(pageKey);
}

int64_t redisDB(std::string_view query) {
  std::string_view digits = query;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v >= 0 && v < kRedisDatabases ? v : 0;
}

Result<redisc::Client> redisConnect(const RedisTarget& target, int64_t db) {
  auto c = redisc::Client::dial(fmt::format("127.0.0.1:{}", target.port), target.password, db,
                                kConnectLimit);
  if (!c)
    return failKind("无法连接 Redis: " + c.error().message + authHint(c.error().message),
                    kRedisBadRequest);
  if (auto pong = c->call({"PING"}); !pong) {
    (void)c->close();
    return failKind("无法连接 Redis: " + pong.error().message + authHint(pong.error().message),
                    kRedisBadRequest);
  }
  return c;
}

std::optional<std::vector<std::string>> toStrSlice(const redisc::Reply& reply) {
  if (!reply.isList()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(reply.list.size());
  for (const auto& item : reply.list) out.push_back(printed(item));
  return out;
}

RedisInfoSections parseRedisInfo(std::string_view text) {
  RedisInfoSections sections;
  std::string current = "default";
  // Splitting at LF alone covers CR LF too: the trim takes the CR.
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = trimSpace(text.substr(pos, lf - pos));
    pos = lf + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      current = std::string(trimSpace(line.substr(1)));
      sections[current];
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    sections[current][std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }
  return sections;
}

Result<json::Value> redisInfo(const RedisTarget& target, int64_t db) {
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  auto replies = c->pipeline({{"INFO"}, {"DBSIZE"}});
  if (!replies[0]) return failKind(replies[0].error().message, kRedisFailed);
  const std::string raw = replies[0]->isText() ? replies[0]->text : std::string();

  json::Value sections = json::Value::object();
  for (const auto& [name, entries] : parseRedisInfo(raw)) {
    json::Value section = json::Value::object();
    for (const auto& [k, v] : entries) section[k] = v;
    sections[name] = std::move(section);
  }
  json::Value out = json::Value::object();
  out["raw"] = raw;
  out["sections"] = std::move(sections);
  out["dbsize"] = integerOrNull(replies[1]);
  out["port"] = target.port;
  return out;
}

std::optional<std::string> literalKeyName(std::string_view pattern) {
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '*' || ch == '?' || ch == '[') return std::nullopt;
    if (ch == '\\') {
      if (++i == pattern.size()) return std::nullopt;
    }
    name += pattern[i];
  }
  return name;
}

Result<json::Value> redisScanKeys(const RedisTarget& target, int64_t db, std::string_view pattern,
                                  std::string_view cursor, ScanBudget budget) {
  const std::string match = pattern.empty() ? "*" : std::string(pattern);
  const std::string from = cursor.empty() ? "0" : std::string(cursor);
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());

  std::vector<std::string> keys;
  std::string next = from;
  if (const auto name = literalKeyName(match)) {
    // A name without wildcards is looked up, not searched for.
    auto exists = c->call({"EXISTS", *name});
    if (!exists) return failKind(exists.error().message, kRedisFailed);
    if (exists->isInteger() && exists->integer > 0) keys.push_back(*name);
    next = "0";
  } else {
    // Batches go on until a page of keys is found, the scan ends or its
    // time is up: a pattern that matches few of many keys would otherwise
    // answer empty batches for thousands of requests.
    const auto until = std::chrono::steady_clock::now() + budget.time;
    std::string count = std::string(kScanCount);
    do {
      auto scan = c->call({"SCAN", next, "MATCH", match, "COUNT", count});
      if (!scan) return failKind(scan.error().message, kRedisFailed);
      if (!scan->isList() || scan->list.size() != 2) {
        return failKind("SCAN 返回格式异常", kRedisFailed);
      }
      next = scan->list[0].isText() ? scan->list[0].text : std::string();
      for (auto& k : toStrSlice(scan->list[1]).value_or(std::vector<std::string>{})) {
        keys.push_back(std::move(k));
      }
      if (keys.size() < kSparseKeys) count = std::string(kScanCountSparse);
    } while (next != "0" && !next.empty() && keys.size() < budget.keys &&
             std::chrono::steady_clock::now() < until);
  }

  // One TYPE per key and the DBSIZE behind them, in one exchange.
  std::vector<std::vector<std::string>> commands;
  commands.reserve(keys.size() + 1);
  for (const auto& k : keys) commands.push_back({"TYPE", k});
  commands.push_back({"DBSIZE"});
  auto replies = c->pipeline(commands);

  json::Value entries = json::Value::array();
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& r = replies[i];
    // A key removed between the scan and its TYPE is left out.
    if (r && r->isText() && r->text == "none") continue;
    json::Value entry = json::Value::object();
    entry["key"] = redisPageKey(keys[i]);
    entry["type"] = !r ? std::string("unknown") : r->isText() ? r->text : std::string();
    entries.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["keys"] = std::move(entries);
  out["cursor"] = next;
  out["complete"] = next == "0";
  out["dbsize"] = integerOrNull(replies.back());
  out["pattern"] = match;
  out["db"] = db;
  return out;
}

Result<json::Value> redisKeyView(const RedisTarget& target, int64_t db, const std::string& key,
                                 size_t bodyLimit) {
  if (key.empty()) return failKind("缺少 key", kRedisBadRequest);
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  auto type = c->call({"TYPE", key});
  if (!type) return failKind(type.error().message, kRedisFailed);
  if (type->isText() && type->text == "none") return failKind("key 不存在", kRedisNotFound);
  const std::string typeName = type->isText() ? type->text : std::string();

  const std::string_view sizeCommand = sizeCommandFor(typeName);
  std::vector<std::vector<std::string>> commands = {{"TTL", key}};
  if (!sizeCommand.empty()) commands.push_back({std::string(sizeCommand), key});
  auto replies = c->pipeline(commands);
  const int64_t size =
      !sizeCommand.empty() && replies[1] && replies[1]->isInteger() ? replies[1]->integer : -1;

  auto part = readValuePart(*c, typeName, key);
  if (!part) {
    return failKind(fmt::format("值无法读取（共 {} 项）: {}", size, part.error().message),
                    kRedisFailed);
  }
  const bool cut = part->cutEntries > 0 || (typeName != "string" && part->entries < size);

  json::Value out = json::Value::object();
  out["key"] = redisPageKey(key);
  out["type"] = typeName;
  out["ttl"] = replies[0] && replies[0]->isInteger() ? replies[0]->integer : int64_t{0};
  out["value"] = std::move(part->value);
  if (!sizeCommand.empty()) {
    out["truncated"] = cut;
    out["cutEntries"] = part->cutEntries;
  }
  if (size >= 0) out["size"] = size;
  out["binary"] = !allUTF8(out["value"]);
  if (typeName == "string") {
    // The page sends {"db":..,"key":..,"value":..,"ttl":..}: room for the
    // rest beside the value and the key as JSON writes them.
    constexpr size_t kBodyRest = 64;
    out["editable"] =
        !cut && !out["binary"].get<bool>() &&
        json::write(out["value"]).size() + json::write(out["key"]).size() + kBodyRest <= bodyLimit;
  }
  return out;
}

Status redisSetString(const RedisTarget& target, int64_t db, const std::string& key,
                      const std::string& value, int64_t ttl, SetMode mode) {
  if (key.empty()) return failKind("key 不能为空", kRedisBadRequest);
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  // One command, so that a value and its expiry are written together or not
  // at all; without EX it drops an earlier expiry. NX makes a new key's
  // save refuse, in the server, a key that exists by now.
  std::vector<std::string> set = {"SET", key, value};
  if (ttl > 0) set.insert(set.end(), {"EX", std::to_string(ttl)});
  if (mode == SetMode::Create) set.emplace_back("NX");
  auto r = c->call(set);
  if (!r) return failKind("写入失败: " + r.error().message, kRedisBadRequest);
  if (r->isNil()) {
    auto type = c->call({"TYPE", key});
    const std::string name = type && type->isText() ? type->text : std::string("未知");
    return failKind(fmt::format("键已存在（类型 {}），未覆盖", name), kRedisExists);
  }
  return ok();
}

Result<int64_t> redisDeleteKey(const RedisTarget& target, int64_t db, const std::string& key) {
  if (key.empty()) return failKind("缺少 key", kRedisBadRequest);
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  auto del = c->call({"DEL", key});
  if (!del) return failKind(del.error().message, kRedisBadRequest);
  const int64_t n = del->isInteger() ? del->integer : 0;
  if (n <= 0) return failKind("key 不存在，未删除", kRedisNotFound);
  return n;
}

Status redisFlushDB(const RedisTarget& target, int64_t db) {
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  if (auto r = c->call({"FLUSHDB"}); !r) return failKind(r.error().message, kRedisBadRequest);
  return ok();
}

}  // namespace vq::features::redisadmin
