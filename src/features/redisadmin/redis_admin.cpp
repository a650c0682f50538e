#include "features/redisadmin/redis_admin.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "util/text.h"

namespace vq::features::redisadmin {

namespace {

using vq::redisc::Client;
using vq::redisc::Reply;
using namespace std::chrono_literals;

constexpr redisc::Duration kConnectLimit = 3s;

// The pages of a scan: COUNT is only the server's hint for a batch.
constexpr std::string_view kScanCount = "100";

std::unexpected<Error> failKind(std::string message, std::string_view kind) {
  return fail(std::move(message), std::string(kind));
}

// How a key's value is fetched: the command's name, the key, then the rest.
// The list-shaped ones answer a list (or nothing when the reply is not one);
// lists and sorted sets are cut to their first 100 elements, hashes and sets
// come whole.
struct ValueCommand {
  std::string_view type;
  std::string_view command;
  std::vector<std::string_view> after;
  bool listShaped;
};

const std::vector<ValueCommand>& valueCommands() {
  static const std::vector<ValueCommand> table = {
      {"string", "GET", {}, false},
      {"list", "LRANGE", {"0", "99"}, true},
      {"hash", "HGETALL", {}, true},
      {"set", "SMEMBERS", {}, true},
      {"zset", "ZRANGE", {"0", "99", "WITHSCORES"}, true},
  };
  return table;
}

const ValueCommand* valueCommandFor(std::string_view type) {
  for (const auto& c : valueCommands()) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

std::vector<std::string> valueArgs(const ValueCommand& c, const std::string& key) {
  std::vector<std::string> args = {std::string(c.command), key};
  for (auto a : c.after) args.emplace_back(a);
  return args;
}

json::Value valueOf(const ValueCommand* c, const Result<Reply>& r) {
  if (!c || !r) return nullptr;
  if (!c->listShaped) return r->isText() ? json::Value(r->text) : json::Value(nullptr);
  auto items = toStrSlice(*r);
  if (!items) return nullptr;
  return json::Value(*items);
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

// Hashes and sets are read whole up to this many entries (fields or
// members). A larger one would outlast the command deadline and the page's
// patience: its first entries are read by HSCAN or SSCAN in pages, up to
// this many and kPartBytes of texts, and answered with its size.
constexpr int64_t kWholeEntries = 100000;
constexpr size_t kPartBytes = size_t{16} << 20;
constexpr std::string_view kScanPage = "1000";

// Lists and sorted sets are always cut to their first 100 elements
// (valueCommands) and have no scan: only their size is asked.
struct SizedType {
  std::string_view type;
  std::string_view sizeCommand;
  std::string_view scanCommand;  // empty: none
  size_t textsPerEntry;          // field and value, or a member
  int64_t wholeEntries;          // answered whole up to this many
};

constexpr SizedType kSizedTypes[] = {
    {"hash", "HLEN", "HSCAN", 2, kWholeEntries},
    {"set", "SCARD", "SSCAN", 1, kWholeEntries},
    {"list", "LLEN", "", 1, 100},
    {"zset", "ZCARD", "", 2, 100},
    {"string", "STRLEN", "", 1, static_cast<int64_t>(kRedisStringBytes)},
};

const SizedType* sizedTypeFor(std::string_view type) {
  for (const auto& t : kSizedTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// The first entries of a large hash or set as a flat list of texts, each
// field or member once (a scan may repeat one).
Result<std::vector<std::string>> firstEntries(Client& c, const SizedType& t,
                                              const std::string& key) {
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
  size_t bytes = 0;
  std::string cursor = "0";
  do {
    auto page = c.call({std::string(t.scanCommand), key, cursor, "COUNT", std::string(kScanPage)});
    if (!page) return fail(page.error());
    if (!page->isList() || page->list.size() != 2 || !page->list[0].isText() ||
        !page->list[1].isList()) {
      return fail(std::string(t.scanCommand) + " 返回格式异常");
    }
    cursor = page->list[0].text;
    const auto& items = page->list[1].list;
    for (size_t i = 0; i + t.textsPerEntry <= items.size(); i += t.textsPerEntry) {
      const std::string first = printed(items[i]);
      if (!seen.insert(first).second) continue;
      for (size_t j = 0; j < t.textsPerEntry; ++j) {
        texts.push_back(j == 0 ? first : printed(items[i + j]));
        bytes += texts.back().size();
      }
      if (seen.size() >= static_cast<size_t>(kWholeEntries) || bytes >= kPartBytes) return texts;
    }
  } while (cursor != "0");
  return texts;
}

// Whether every text of the value is valid UTF-8: one that is not cannot
// come back unchanged through the page, which sees it as text.
bool allUTF8(const json::Value& value) {
  if (value.is_string()) return validUTF8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& v : value) {
      if (v.is_string() && !validUTF8(v.get_ref<const std::string&>())) return false;
    }
  }
  return true;
}

// The text up to the last whole character: a cut inside a character's bytes
// would read as a value that is not text.
std::string utf8Head(const std::string& text) {
  size_t end = text.size();
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      if (byte >= 0xC0 && utf8SequenceLength(text, text.size() - back) == 0) end -= back;
      break;
    }
  }
  return text.substr(0, end);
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
  if (!c) return failKind("无法连接 Redis: " + c.error().message, kRedisBadRequest);
  if (auto pong = c->call({"PING"}); !pong) {
    (void)c->close();
    return failKind("无法连接 Redis: " + pong.error().message, kRedisBadRequest);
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

Result<json::Value> redisScanKeys(const RedisTarget& target, int64_t db, std::string_view pattern,
                                  std::string_view cursor) {
  const std::string match = pattern.empty() ? "*" : std::string(pattern);
  const std::string from = cursor.empty() ? "0" : std::string(cursor);
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  auto scan = c->call({"SCAN", from, "MATCH", match, "COUNT", std::string(kScanCount)});
  if (!scan) return failKind(scan.error().message, kRedisFailed);
  if (!scan->isList() || scan->list.size() != 2) return failKind("SCAN 返回格式异常", kRedisFailed);
  const std::string next = scan->list[0].isText() ? scan->list[0].text : std::string();
  const std::vector<std::string> keys =
      toStrSlice(scan->list[1]).value_or(std::vector<std::string>{});

  // One TYPE per key and the DBSIZE behind them, in one exchange.
  std::vector<std::vector<std::string>> commands;
  commands.reserve(keys.size() + 1);
  for (const auto& k : keys) commands.push_back({"TYPE", k});
  commands.push_back({"DBSIZE"});
  auto replies = c->pipeline(commands);

  json::Value entries = json::Value::array();
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& r = replies[i];
    json::Value entry = json::Value::object();
    entry["key"] = redisPageKey(keys[i]);
    entry["type"] = !r ? std::string("unknown") : r->isText() ? r->text : std::string();
    entries.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["keys"] = std::move(entries);
  out["cursor"] = next;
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

  const ValueCommand* vc = valueCommandFor(typeName);
  const SizedType* sized = sizedTypeFor(typeName);
  std::vector<std::vector<std::string>> commands = {{"TTL", key}};
  if (sized) commands.push_back({std::string(sized->sizeCommand), key});
  auto replies = c->pipeline(commands);
  const int64_t size = sized && replies[1] && replies[1]->isInteger() ? replies[1]->integer : -1;
  const bool cut = sized && size > sized->wholeEntries;

  json::Value out = json::Value::object();
  out["key"] = redisPageKey(key);
  out["type"] = typeName;
  out["ttl"] = replies[0] && replies[0]->isInteger() ? replies[0]->integer : int64_t{0};
  if (cut && !sized->scanCommand.empty()) {
    auto part = firstEntries(*c, *sized, key);
    if (!part) {
      return failKind(fmt::format("值过大（共 {} 项），无法显示: {}", size, part.error().message),
                      kRedisFailed);
    }
    out["value"] = std::move(*part);
  } else if (cut && typeName == "string") {
    auto part = c->call({"GETRANGE", key, "0", std::to_string(kRedisStringBytes - 1)});
    if (!part) return failKind(part.error().message, kRedisFailed);
    out["value"] = part->isText() ? utf8Head(part->text) : std::string();
  } else {
    out["value"] = vc ? valueOf(vc, c->call(valueArgs(*vc, key))) : json::Value(nullptr);
  }
  if (sized) out["truncated"] = cut;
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
                      const std::string& value, int64_t ttl) {
  if (key.empty()) return failKind("key 不能为空", kRedisBadRequest);
  auto c = redisConnect(target, db);
  if (!c) return fail(c.error());
  // SET drops an earlier expiry; EXPIRE goes only after a SET that took,
  // never onto the value it failed to replace.
  if (auto set = c->call({"SET", key, value}); !set) {
    return failKind("写入失败: " + set.error().message, kRedisBadRequest);
  }
  if (ttl > 0) (void)c->call({"EXPIRE", key, std::to_string(ttl)});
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
