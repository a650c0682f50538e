// The Redis page's endpoints: server information, key scanning, one key's
// value, string writes, deletion and flushing one database. The work is in
// redis_admin.cpp; these read the request, the configured server and write
// the envelope.

#include <mutex>
#include <string>
#include <string_view>

#include "features/redisadmin/redis_admin.h"
#include "http/envelope.h"
#include "http/http.h"
#include "http/router.h"
#include "platform/memory.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::redisadmin {

namespace {

// Serves the Redis page over HTTP by turning a request into one call on the configured server and
// one envelope. GET and DELETE read the database and key from the query, PUT and POST read a JSON
// body, and a key named either way passes through redisKeyBytes, so reading, saving and deleting
// mean the same bytes. Failures arrive as an Error whose kind writeRedisErr turns into a status.
// The handlers keep no state between requests.
struct RedisSetBody {
  int64_t db = 0;
  std::string key;
  std::string value;
  int64_t ttl = 0;
  bool create = false;  // a new key: never over an existing one
};

void fields(json::Fields& f, RedisSetBody& b) {
  f("db", b.db)("key", b.key)("value", b.value)("ttl", b.ttl)("create", b.create);
}

struct RedisFlushBody {
  int64_t db = 0;
};

void fields(json::Fields& f, RedisFlushBody& b) {
  f("db", b.db);
}

// Port and password are copied under the configuration lock, which is released on return: the
// caller talks to Redis without it, so a slow server does not hold up other users of the
// configuration.
RedisTarget redisTarget(server::Server& s) {
  std::lock_guard lock(s.cfg.mu);
  return {.port = s.cfg.cfg.redis.port, .password = s.cfg.cfg.redis.password};
}

void writeRedisErr(http::ResponseWriter& w, const Error& e) {
  static constexpr struct {
    std::string_view kind;
    int status;
  } kStatus[] = {
      {kRedisBadRequest, 400},
      {kRedisNotFound, 404},
      {kRedisFailed, 500},
      {kRedisExists, 409},
  };
  // A kind without a row in kStatus keeps 500, so a new kind needs its own row to answer anything
  // else.
  int status = 500;
  for (const auto& row : kStatus) {
    if (e.is(row.kind)) status = row.status;
  }
  http::writeErr(w, status, e.message);
}

void writeRedisResult(http::ResponseWriter& w, const Result<json::Value>& r) {
  if (!r) return writeRedisErr(w, r.error());
  http::writeOK(w, *r);
}

int64_t queryDB(const http::Request& r) {
  return redisDB(r.queryValue("db"));
}

void handleRedisInfo(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  writeRedisResult(w, redisInfo(redisTarget(s), queryDB(r)));
}

void handleRedisKeys(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  writeRedisResult(w, redisScanKeys(redisTarget(s), queryDB(r), r.queryValue("pattern"),
                                    r.queryValue("cursor")));
}

// The key of the query, named as the page names keys.
std::string queryKey(const http::Request& r) {
  return redisKeyBytes(r.queryValue("key"));
}

void handleRedisKey(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  writeRedisResult(w, redisKeyView(redisTarget(s), queryDB(r), queryKey(r), http::kJSONBodyLimit));
  // A hash or set of up to 100,000 entries has just been answered.
  platform::releaseFreeMemory();
}

void handleRedisSet(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  RedisSetBody body;
  if (auto decoded = decodeBody(r, body); !decoded) {
    // Only an oversized body answers 413; other decoding failures answer 400. The shift turns
    // bytes into whole MB for the message: a limit of 8388608 would read as 8.
    if (decoded.error().is(http::kBodyTooLarge))
      return http::writeErr(
          w, 413,
          "值过大（超过 " + std::to_string(http::kJSONBodyLimit >> 20) + " MB），无法在此编辑");
    return http::writeErr(w, 400, "请求格式错误");
  }
  // `create` starts as false, which means Replace. A kRedisExists failure from here leaves as 409,
  // so the page can tell a taken name from other failures.
  auto st = redisSetString(redisTarget(s), body.db, redisKeyBytes(body.key), body.value, body.ttl,
                           body.create ? SetMode::Create : SetMode::Replace);
  if (!st) return writeRedisErr(w, st.error());
  http::writeOK(w, {{"message", "已保存"}});
}

void handleRedisDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto n = redisDeleteKey(redisTarget(s), queryDB(r), queryKey(r));
  // Tests for a failure, not for a count of zero: a zero in `n` would still answer OK, with
  // `deleted` 0.
  if (!n) return writeRedisErr(w, n.error());
  http::writeOK(w, {{"message", "已删除"}, {"deleted", *n}});
}

void handleRedisFlush(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  RedisFlushBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  auto st = redisFlushDB(redisTarget(s), body.db);
  if (!st) return writeRedisErr(w, st.error());
  http::writeOK(w, {{"message", "当前库已清空"}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/redis/info", handleRedisInfo);
  r.handle("GET", "/api/redis/keys", handleRedisKeys);
  r.handle("GET", "/api/redis/key", handleRedisKey);
  r.handle("PUT", "/api/redis/key", handleRedisSet);
  r.handle("DELETE", "/api/redis/key", handleRedisDelete);
  r.handle("POST", "/api/redis/flush", handleRedisFlush);
}

}  // namespace vq::features::redisadmin
