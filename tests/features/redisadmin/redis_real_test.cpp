// The Redis endpoints over the real HTTP API against a real redis-server,
// with and without a password.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "features/redisadmin/redis_admin.h"
#include "features/redisadmin/redis_test_util.h"
#include "redisc/client.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/redis_server.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;
using redisc::Client;

// Runs the panel's HTTP endpoints against a redis-server started separately for each test, once
// without a password and once with one. Tests seed data through `direct`, their own connection to
// the server, then send requests through the panel client `c` and compare the JSON answers with
// what was stored. Writes made over HTTP are read back through the API or through `direct`, so a
// wrong answer and a wrong stored value show up separately. SetUp has to finish before any helper
// is used, because it starts the server, points the panel at it and opens `direct`.
class RealRedis : public RedisPanel, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without the
    // program reports a skip, not a failure.
    if (!findProgram("redis-server")) GTEST_SKIP() << "no redis-server";
    password = GetParam();
    std::vector<std::string> extra;
    // With an empty password no option is passed, so the server accepts commands without
    // authentication.
    if (!password.empty()) extra = {"--requirepass", password};
    ASSERT_TRUE(srv.start(extra));
    // The port is read from the started server, so this has to follow srv.start.
    pointAt(srv.port(), password);
    // Opens on database 0, with three seconds as the limit. A test that sends SELECT moves this
    // connection for all of its later commands.
    auto dialled = Client::dial(srv.addr(), password, 0, 3s);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().message;
    direct = std::move(*dialled);
  }

  // Commands on the test's own connection, each of which must succeed.
  void run(const std::vector<std::vector<std::string>>& commands) {
    // A fatal assertion here only leaves run, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with half-seeded data.
    for (const auto& r : direct.pipeline(commands)) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }

  // Checks the status without stopping and still returns the parsed body, because gtest's fatal
  // assertions cannot be used in a function that returns a value. The target is added to the
  // message, as many calls share this line.
  json::Value getJSON(const std::string& target, int status = 200) {
    auto res = c.get(target);
    EXPECT_EQ(res.status, status) << target << ": " << res.body;
    return res.json();
  }

  // Every key of the database through the scan, batch by batch to the end.
  std::map<std::string, std::string> scanAll(const std::string& query, int* batches = nullptr) {
    // Keyed by name because Redis may return the same key more than once during one scan; a repeat
    // just overwrites its own entry.
    std::map<std::string, std::string> seen;
    // Redis uses cursor 0 both to start a scan and to report its end, so the loop must test the
    // cursor after a request, not before the first one.
    std::string cursor = "0";
    int n = 0;
    do {
      auto j = getJSON("/api/redis/keys?" + query + "&cursor=" + enc(cursor));
      // Without a key list there is no usable cursor to continue from, so the failure is recorded
      // and whatever was collected so far is returned.
      if (!j.is_object() || !j["keys"].is_array()) {
        ADD_FAILURE() << "no key list";
        break;
      }
      for (const auto& e : j["keys"]) seen[e["key"]] = e["type"];
      cursor = j["cursor"];
      // The count also bounds the loop: a cursor that never comes back to 0 ends after 10000
      // requests instead of hanging the test.
      ++n;
    } while (cursor != "0" && n < 10000);
    if (batches) *batches = n;
    return seen;
  }

  // The password of the running server, empty when it has none. Tests also branch on it where the
  // expected error depends on it.
  std::string password;
  RedisServer srv;
  // Declared after srv and so destroyed before it: the connection closes before the server object
  // goes away.
  Client direct;
};

// The suffix is spelled out because gtest allows only letters, digits and underscores in test
// names, which rules out both the empty string and the hyphen in the second password.
INSTANTIATE_TEST_SUITE_P(Password, RealRedis, ::testing::Values("", "s3cret-pw"),
                         [](const auto& info) { return info.param.empty() ? "none" : "set"; });

// Seeds 3000 keys and checks that following the cursor yields exactly those keys with their types,
// with and without a pattern, and that a malformed cursor returns the server's own error.
TEST_P(RealRedis, ScansThousandsOfKeysOfEveryTypeToTheEnd) {
  const std::vector<std::string> types = {"string", "list", "hash", "set", "zset"};
  std::map<std::string, std::string> want;
  std::vector<std::vector<std::string>> fill;
  for (int i = 0; i < 3000; ++i) {
    // Cycles through the five types, giving 600 keys of each; i = 7 picks index 2 and makes
    // "k:hash:7".
    const std::string& type = types[i % types.size()];
    const std::string key = "k:" + type + ":" + std::to_string(i);
    want[key] = type;
    if (type == "string") fill.push_back({"SET", key, "v"});
    if (type == "list") fill.push_back({"RPUSH", key, "a", "b"});
    if (type == "hash") fill.push_back({"HSET", key, "f", "v"});
    if (type == "set") fill.push_back({"SADD", key, "m"});
    if (type == "zset") fill.push_back({"ZADD", key, "1", "m"});
  }
  ASSERT_NO_FATAL_FAILURE(run(fill));

  int batches = 0;
  // Comparing whole maps catches a missing key, an unexpected key and a wrong type at once.
  EXPECT_EQ(scanAll("db=0", &batches), want);
  // More than ten answers for 3000 keys means that no single request returned the whole database.
  EXPECT_GT(batches, 10) << "paged by the server's cursor";

  auto first = getJSON("/api/redis/keys?db=0");
  EXPECT_EQ(first["dbsize"], 3000);
  EXPECT_EQ(first["pattern"], "*") << "an absent pattern scans everything";
  EXPECT_EQ(first["db"], 0);

  // The expected result of the pattern scan is filtered from the same table, so it holds the 600
  // hash keys.
  std::map<std::string, std::string> hashes;
  for (const auto& [k, t] : want) {
    if (t == "hash") hashes[k] = t;
  }
  EXPECT_EQ(scanAll("db=0&pattern=" + enc("k:hash:*")), hashes);
  // A pattern that is present but empty is treated like an absent one.
  EXPECT_EQ(getJSON("/api/redis/keys?db=0&pattern=")["pattern"], "*");

  // The cursor is passed through to Redis, whose error text comes back unchanged with status 500.
  auto bad = c.get("/api/redis/keys?db=0&cursor=notanumber");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json()["error"], "ERR invalid cursor");
}

// Reads one key of each type and checks the shape of its value, the limit of 100 elements for
// lists and sorted sets, and how expiry and missing keys are reported.
TEST_P(RealRedis, ValuesByTypeWithTheirTTLs) {
  std::vector<std::string> rpush = {"RPUSH", "list150"}, hset = {"HSET", "hash150"},
                           zadd = {"ZADD", "zset150"};
  for (int i = 0; i < 150; ++i) {
    rpush.push_back("e" + std::to_string(i));
    hset.push_back("f" + std::to_string(i));
    hset.push_back("v" + std::to_string(i));
    // Scores fall as i rises: m0 gets 150.5 and m149 gets 1.5. Insertion order is thus the reverse
    // of score order, and an answer in insertion order would fail below.
    zadd.push_back(std::to_string(150 - i) + ".5");
    zadd.push_back("m" + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(run({rpush,
                               hset,
                               zadd,
                               {"SADD", "set3", "x", "y", "z"},
                               {"SET", "str", "hello"},
                               {"EXPIRE", "str", "100"},
                               {"SET", "plain", ""},
                               {"XADD", "stream", "*", "a", "1"}}));

  auto list = getJSON("/api/redis/key?db=0&key=list150");
  EXPECT_EQ(list["type"], "list");
  // Only the first 100 of the 150 elements are returned, so the last one is e99.
  ASSERT_EQ(list["value"].size(), 100u);
  EXPECT_EQ(list["value"][99], "e99");
  // Redis reports -1 for a key that exists but has no expiry.
  EXPECT_EQ(list["ttl"], -1);

  auto hash = getJSON("/api/redis/key?db=0&key=hash150");
  // Fields and values alternate in one flat array, so 150 pairs make 300 entries.
  EXPECT_EQ(hash["value"].size(), 300u) << "hashes come whole";

  auto zset = getJSON("/api/redis/key?db=0&key=zset150");
  // 100 members, each followed by its score, make 200 entries.
  ASSERT_EQ(zset["value"].size(), 200u);
  EXPECT_EQ(zset["value"][0], "m149") << "lowest score first";
  EXPECT_EQ(zset["value"][1], "1.5");

  auto set = getJSON("/api/redis/key?db=0&key=set3");
  EXPECT_EQ(set["type"], "set");
  EXPECT_EQ(set["value"].size(), 3u);

  auto str = getJSON("/api/redis/key?db=0&key=str");
  EXPECT_EQ(str["value"], "hello");
  // A range instead of exactly 100, since time passes between EXPIRE and the read.
  EXPECT_GT(str["ttl"].get<int64_t>(), 0);
  EXPECT_LE(str["ttl"].get<int64_t>(), 100);
  EXPECT_EQ(str["key"], "str");

  // An empty string is a value like any other: the key is found and answered with status 200,
  // unlike the missing key below.
  EXPECT_EQ(getJSON("/api/redis/key?db=0&key=plain")["value"], "");
  auto stream = getJSON("/api/redis/key?db=0&key=stream");
  EXPECT_EQ(stream["type"], "stream");
  ASSERT_EQ(stream["value"].size(), 1u);
  EXPECT_EQ(stream["value"][0]["fields"], json::Value({"a", "1"}));

  EXPECT_EQ(getJSON("/api/redis/key?db=0&key=gone", 404)["error"], "key 不存在");
  // An empty key and an absent key parameter are both refused with 400 before the question of
  // existence arises, which would give 404.
  EXPECT_EQ(getJSON("/api/redis/key?db=0&key=", 400)["error"], "缺少 key");
  EXPECT_EQ(getJSON("/api/redis/key?db=0", 400)["error"], "缺少 key");
}

// Covers what a save does to an existing key's type and expiry, which bodies are refused, and how
// the database number in a body is interpreted.
TEST_P(RealRedis, WritesReplaceValuesAndExpiries) {
  ASSERT_NO_FATAL_FAILURE(run({{"RPUSH", "was-a-list", "x"}}));
  auto put = [&](const std::string& body) { return c.put("/api/redis/key", body); };

  // The key holds a list at this point; saving text replaces it with a string instead of failing
  // on the type.
  auto saved = put(R"({"db":0,"key":"was-a-list","value":"now text","ttl":60})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["message"], "已保存");
  // No db in the query means database 0, the one the body above named.
  auto v = getJSON("/api/redis/key?key=was-a-list");
  EXPECT_EQ(v["type"], "string");
  EXPECT_EQ(v["value"], "now text");
  EXPECT_GT(v["ttl"].get<int64_t>(), 0);
  EXPECT_LE(v["ttl"].get<int64_t>(), 60);

  // The key still has up to 60 seconds left from the first save, so the -1 below shows that the
  // expiry was removed, not merely never set.
  ASSERT_EQ(put(R"({"db":0,"key":"was-a-list","value":"again","ttl":0})").status, 200);
  EXPECT_EQ(getJSON("/api/redis/key?key=was-a-list")["ttl"], -1) << "ttl 0 drops the expiry";

  // Both db and ttl are left out, so this also shows that they are optional.
  ASSERT_EQ(put(R"({"key":" spaced ","value":""})").status, 200);
  EXPECT_EQ(getJSON("/api/redis/key?key=" + enc(" spaced "))["value"], "")
      << "the key is taken as sent, the value may be empty";

  // Bodies that must be refused, with the exact message. The last two get past parsing and are
  // turned down by Redis itself when the database is selected, which is why its wording appears in
  // them.
  const struct {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"db":0,"key":"","value":"x"})", 400, "key 不能为空"},
      {"not json", 400, "请求格式错误"},
      {R"({"key":"a","ttl":"60"})", 400, "请求格式错误"},
      {R"({"db":16,"key":"a","value":"x"})", 400, "无法连接 Redis: ERR DB index is out of range"},
      // Not cut to 32 bits on the way, which would write into database 0.
      {R"({"db":4294967296,"key":"a","value":"x"})", 400,
       "无法连接 Redis: ERR value is out of range, value must between -2147483648 and 2147483647"},
  };
  for (const auto& r : refused) {
    auto res = put(r.body);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.json()["error"], r.error) << r.body;
  }

  // A negative number in a body is taken as database 0, whereas 16 in the table above is an error.
  // `direct` is still on database 0 and can read the result.
  ASSERT_EQ(put(R"({"db":-3,"key":"neg","value":"zero"})").status, 200);
  auto zero = direct.call({"GET", "neg"});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->text, "zero") << "a database below 0 works on database 0";

  ASSERT_EQ(put(R"({"db":7,"key":"in7","value":"seven"})").status, 200);
  EXPECT_EQ(getJSON("/api/redis/key?db=7&key=in7")["value"], "seven");
  // The same name is absent from database 0, so the write reached database 7 and nowhere else.
  EXPECT_EQ(getJSON("/api/redis/key?db=0&key=in7", 404)["error"], "key 不存在");
}

// A query's db falls back to 0 whenever it is not a whole number from 0 to 15. This differs from a
// request body, where 16 is an error.
TEST_P(RealRedis, QueryDatabaseOutsideTheRangeIsDatabaseZero) {
  // Each of the three databases gets one key named after it, so the key that comes back identifies
  // the database that was read.
  ASSERT_NO_FATAL_FAILURE(run({{"SET", "in0", "x"},
                               {"SELECT", "15"},
                               {"SET", "in15", "x"},
                               {"SELECT", "3"},
                               {"SET", "in3", "x"}}));
  // Includes an absent parameter ("x=1"), trailing text ("3x") and a plus sign: "%2B3" decodes to
  // "+3", which is accepted as 3.
  const struct {
    std::string db;
    int64_t want;
    std::string key;
  } cases[] = {
      {"db=16", 0, "in0"}, {"db=-1", 0, "in0"}, {"db=abc", 0, "in0"},  {"db=", 0, "in0"},
      {"x=1", 0, "in0"},   {"db=3x", 0, "in0"}, {"db=15", 15, "in15"}, {"db=%2B3", 3, "in3"},
  };
  for (const auto& k : cases) {
    auto j = getJSON("/api/redis/keys?" + k.db);
    EXPECT_EQ(j["db"], k.want) << k.db;
    ASSERT_EQ(j["keys"].size(), 1u) << k.db;
    EXPECT_EQ(j["keys"][0]["key"], k.key) << k.db;
    // Opening a key must settle on the same database as listing; otherwise a listed key could not
    // be opened with the same query.
    EXPECT_EQ(getJSON("/api/redis/key?key=" + k.key + "&" + k.db)["type"], "string") << k.db;
  }
}

// Keys are bytes: one that is not UTF-8 (or holds a NUL) is listed in the
// page's escapes, opened and deleted by that name, and only a deletion that
// removed the key says so.
TEST_P(RealRedis, KeyNamesReachThePageExactly) {
  // Each byte that cannot be shown becomes a NUL followed by two uppercase hex digits, so C4 E3
  // turns into six characters and, with ":gbk", the name has 10. Lengths are given explicitly
  // because a NUL would otherwise end the string. The "nul" literal is split since "\000" would be
  // read as one octal escape. Valid UTF-8 stays as it is.
  const struct {
    std::string bytes, page;
  } keys[] = {
      {"\xC4\xE3:gbk", std::string("\0C4\0E3:gbk", 10)},
      {std::string("nul\0end", 7), std::string("nul\0"
                                               "00end",
                                               9)},
      {"用户:1", "用户:1"},
      {"\xE4\xB8", std::string("\0E4\0B8", 6)},
  };
  for (const auto& k : keys) ASSERT_NO_FATAL_FAILURE(run({{"SET", k.bytes, "v"}}));
  std::set<std::string> listed;
  for (const auto& [key, type] : scanAll("db=0")) listed.insert(key);
  for (const auto& k : keys) {
    EXPECT_TRUE(listed.contains(k.page)) << k.bytes;
    // The name is sent back exactly as the page received it, so the panel has to turn the escapes
    // into the original bytes to find the key.
    auto view = getJSON("/api/redis/key?key=" + enc(k.page));
    EXPECT_EQ(view["key"], k.page);
    EXPECT_EQ(view["value"], "v");
    auto del = c.del("/api/redis/key?key=" + enc(k.page));
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.json()["message"], "已删除");
    // Asks with the raw bytes on the test's own connection, so the deletion is confirmed without
    // relying on the panel's name conversion.
    auto left = direct.call({"EXISTS", k.bytes});
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->integer, 0) << k.bytes;
  }
  // Written back under the same name.
  ASSERT_EQ(c.put("/api/redis/key", json::write(json::Value{{"key", keys[0].page}, {"value", "w"}}))
                .status,
            200);
  // Reading by the raw bytes shows that the save decoded the name and did not create a second key
  // named with the escapes.
  auto written = direct.call({"GET", keys[0].bytes});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->text, "w");
}

// A string is answered up to its byte bound, cut at a character's end; one
// whose whole value cannot come back in a request is not offered for
// editing, and a save too large for a request says so.
TEST_P(RealRedis, LargeStringsAreBoundedAndNotOfferedForEditing) {
  // 150 MiB, far beyond the bound on a string's answer. SETRANGE writes one byte at the last
  // offset, so the value never has to be sent from the test.
  constexpr size_t kBig = size_t{150} << 20;
  // Made by the server itself: SETRANGE pads with NUL bytes.
  ASSERT_NO_FATAL_FAILURE(run({{"SETRANGE", "huge", std::to_string(kBig - 1), "x"},
                               {"SET", "fits", std::string(size_t{3} << 20, 'a')},
                               {"SET", "over", std::string(size_t{9} << 19, 'a')}}));
  // Made of three-byte characters and grown at least ten bytes past the bound, so that the cut
  // lands in the text.
  std::string chinese;
  while (chinese.size() < features::redisadmin::kRedisStringBytes + 10) chinese += "中";
  ASSERT_NO_FATAL_FAILURE(run({{"SET", "wide", chinese}}));
  // truncated and editable are independent: "over" is 4.5 MiB, returned whole yet too large to be
  // sent back, so it is neither truncated nor editable. For "wide" the bound is rounded down to a
  // multiple of three: 16777216 becomes 16777215.
  const struct {
    std::string key;
    int64_t size;
    bool truncated, editable;
    size_t valueBytes;
  } cases[] = {
      {"huge", static_cast<int64_t>(kBig), true, false, features::redisadmin::kRedisStringBytes},
      // 16 MiB falls inside a character: its bytes are left out.
      {"wide", static_cast<int64_t>(chinese.size()), true, false,
       features::redisadmin::kRedisStringBytes / 3 * 3},
      {"fits", 3 << 20, false, true, size_t{3} << 20},
      {"over", 9 << 19, false, false, size_t{9} << 19},
  };
  for (const auto& cs : cases) {
    auto res = c.get("/api/redis/key?key=" + cs.key);
    ASSERT_EQ(res.status, 200) << cs.key;
    EXPECT_LT(res.body.size(), features::redisadmin::kRedisStringBytes * 7) << cs.key;
    auto j = res.json();
    EXPECT_EQ(j["size"], cs.size) << cs.key;
    EXPECT_EQ(j["truncated"], cs.truncated) << cs.key;
    EXPECT_EQ(j["editable"], cs.editable) << cs.key;
    // NUL bytes are valid UTF-8, and the cut leaves no partial character, so none of these values
    // counts as binary.
    EXPECT_EQ(j["binary"], false) << cs.key;
    EXPECT_EQ(j["value"].get<std::string>().size(), cs.valueBytes) << cs.key;
  }
  // 5 MiB is past the 4 MB limit that the error message names.
  auto tooLarge = c.put(
      "/api/redis/key",
      json::write(json::Value{{"key", "over"}, {"value", std::string(size_t{5} << 20, 'b')}}));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.json()["error"], "值过大（超过 4 MB），无法在此编辑");
  // Still 4718592 bytes, so the refused save neither replaced nor shortened the value.
  auto kept = direct.call({"STRLEN", "over"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->integer, 9 << 19) << "the value stays";
}

// size counts elements in the database, not entries in the answer: a sorted set of 1000 members
// reports 1000 while its 100 members with scores fill 200 entries.
TEST_P(RealRedis, ListsAndSortedSetsTellTheirSize) {
  std::vector<std::string> rpush = {"RPUSH", "long"}, zadd = {"ZADD", "ranked"};
  for (int i = 0; i < 1000; ++i) {
    rpush.push_back("e" + std::to_string(i));
    zadd.push_back(std::to_string(i));
    zadd.push_back("m" + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(
      run({rpush, zadd, {"RPUSH", "short", "a", "b"}, {"ZADD", "few", "1", "m"}}));
  const struct {
    std::string key;
    int64_t size;
    bool truncated;
    size_t texts;
  } cases[] = {
      {"long", 1000, true, 100},
      {"ranked", 1000, true, 200},
      {"short", 2, false, 2},
      {"few", 1, false, 2},
  };
  for (const auto& cs : cases) {
    auto j = getJSON("/api/redis/key?key=" + cs.key);
    EXPECT_EQ(j["size"], cs.size) << cs.key;
    EXPECT_EQ(j["truncated"], cs.truncated) << cs.key;
    EXPECT_EQ(j["value"].size(), cs.texts) << cs.key;
  }
}

// Every type is answered within the strings' bound of bytes: elements past
// it are left out, the one that reaches it is cut, and truncated says so.
TEST_P(RealRedis, EveryTypeIsAnsweredWithinTheByteBound) {
  constexpr size_t kBound = features::redisadmin::kRedisStringBytes;
  constexpr int kElements = 9;
  // Nine elements come to 18 MiB against a bound of 16 MiB, so at least one must be cut or left
  // out.
  constexpr size_t kElementBytes = size_t{2} << 20;  // 9 of them pass the bound
  // Each element repeats a single letter, 'a' for 0 up to 'i' for 8, so the first character of a
  // returned text tells which element it came from.
  auto element = [](int i) { return std::string(kElementBytes, static_cast<char>('a' + i)); };
  std::vector<std::vector<std::string>> fill;
  for (int i = 0; i < kElements; ++i) {
    const std::string n = std::to_string(i);
    fill.push_back({"RPUSH", "biglist", element(i)});
    fill.push_back({"HSET", "bighash", "f" + n, element(i)});
    fill.push_back({"SADD", "bigset", element(i)});
    fill.push_back({"ZADD", "bigzset", n, element(i)});
    fill.push_back({"XADD", "bigstream", "*", "f", element(i)});
  }
  ASSERT_NO_FATAL_FAILURE(run(fill));

  // Texts of a value in order: a stream's ids and fields flattened.
  auto texts = [](const json::Value& value) {
    // Gathers the strings into one flat list so that the byte count and the prefix check below
    // work the same way for every type.
    std::vector<std::string> out;
    for (const auto& v : value) {
      if (v.is_string()) out.push_back(v);
      if (!v.is_object()) continue;
      out.push_back(v["id"]);
      for (const auto& f : v["fields"]) out.push_back(f);
    }
    return out;
  };
  for (const std::string key : {"biglist", "bighash", "bigset", "bigzset", "bigstream"}) {
    auto res = c.get("/api/redis/key?key=" + key);
    ASSERT_EQ(res.status, 200) << key << ": " << res.body.substr(0, 200);
    // The elements are plain letters that JSON does not escape, so 1 MiB on top of the bound is
    // enough for names, ids and punctuation.
    EXPECT_LT(res.body.size(), kBound + (size_t{1} << 20)) << key;
    auto j = res.json();
    EXPECT_EQ(j["size"], kElements) << key;
    EXPECT_EQ(j["truncated"], true) << key;
    size_t bytes = 0;
    // Counts the element texts that came back shorter than they were stored, to be compared with
    // the answer's own cutEntries.
    size_t cut = 0;
    for (const auto& t : texts(j["value"])) {
      bytes += t.size();
      // An element is itself or its first part: never another's bytes.
      if (t.size() < 64 || t == element(t[0] - 'a')) continue;
      // A shortened text must be a prefix of the element its first letter names; mixed-up or
      // shifted bytes fail here.
      EXPECT_EQ(t, element(t[0] - 'a').substr(0, t.size())) << key;
      ++cut;
    }
    EXPECT_LE(bytes, kBound) << key;
    // The answer must come within one element of the bound, here above 14 MiB, so giving up early
    // does not pass as staying within the limit.
    EXPECT_GT(bytes, kBound - kElementBytes) << key << ": the bound is used";
    EXPECT_EQ(j["cutEntries"], cut) << key;
    // A list or set holds one text per element, nine in all, while a hash or sorted set holds two,
    // eighteen in all. Fewer than that shows that whole elements were left out.
    EXPECT_LT(j["value"].size(),
              static_cast<size_t>(kElements) * (key == "biglist" || key == "bigset" ? 1 : 2))
        << key;
  }
}

// A stream shows its first 100 entries in id order, with its length.
TEST_P(RealRedis, StreamsShowTheirFirstEntries) {
  std::vector<std::vector<std::string>> fill;
  for (int i = 1; i <= 150; ++i) {
    // Ids are set explicitly, from 1-1 to 150-1, so the test can predict each id and field instead
    // of depending on the server's clock.
    fill.push_back({"XADD", "events", std::to_string(i) + "-1", "n", std::to_string(i), "k", "v"});
  }
  ASSERT_NO_FATAL_FAILURE(run(fill));
  ASSERT_NO_FATAL_FAILURE(run({{"XADD", "one", "5-5", "a", "b"}}));
  const struct {
    std::string key;
    int64_t size;
    bool truncated;
    size_t entries;
  } cases[] = {{"events", 150, true, 100}, {"one", 1, false, 1}};
  for (const auto& cs : cases) {
    auto j = getJSON("/api/redis/key?key=" + cs.key);
    EXPECT_EQ(j["type"], "stream");
    EXPECT_EQ(j["size"], cs.size) << cs.key;
    EXPECT_EQ(j["truncated"], cs.truncated) << cs.key;
    ASSERT_EQ(j["value"].size(), cs.entries) << cs.key;
  }
  auto events = getJSON("/api/redis/key?key=events")["value"];
  // Position i must hold entry i + 1: the first is 1-1 and the last 100-1. Field names and values
  // are flattened in the order they were added.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"], std::to_string(i + 1) + "-1");
    EXPECT_EQ(events[i]["fields"], json::Value({"n", std::to_string(i + 1), "k", "v"}));
  }
}

// A new key's save over a key of any type is refused, naming the type, and
// leaves the key as it was; the overwrite the page asks for replaces it.
TEST_P(RealRedis, NewKeyOverAnExistingOneIsRefusedNamingItsType) {
  ASSERT_NO_FATAL_FAILURE(run({{"SET", "k-string", "s"},
                               {"RPUSH", "k-list", "a"},
                               {"HSET", "k-hash", "f", "v"},
                               {"SADD", "k-set", "m"},
                               {"ZADD", "k-zset", "1", "m"},
                               {"XADD", "k-stream", "*", "f", "v"},
                               {"EXPIRE", "k-hash", "500"}}));
  for (const std::string type : {"string", "list", "hash", "set", "zset", "stream"}) {
    const std::string key = "k-" + type;
    // "create" marks the save as meant for a new key, and that is what turns an existing key into
    // a 409 instead of an overwrite.
    auto res = c.put("/api/redis/key",
                     json::write(json::Value{{"key", key}, {"value", "new"}, {"create", true}}));
    EXPECT_EQ(res.status, 409) << key;
    EXPECT_EQ(res.json()["error"], "键已存在（类型 " + type + "），未覆盖") << key;
    auto kept = direct.call({"TYPE", key});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->text, type) << "left as it was";
  }
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive number shows
  // that both the key and its expiry survived.
  auto ttl = direct.call({"TTL", "k-hash"});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 0) << "its expiry too";

  // The same flag on an unused name saves normally, with the ttl applied.
  auto fresh = c.put("/api/redis/key", R"({"key":"k-new","value":"v","ttl":50,"create":true})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  auto made = getJSON("/api/redis/key?key=k-new");
  EXPECT_EQ(made["value"], "v");
  EXPECT_GT(made["ttl"].get<int64_t>(), 0);

  // Without "create" the save goes through and the hash becomes a string.
  ASSERT_EQ(c.put("/api/redis/key", R"({"key":"k-hash","value":"over"})").status, 200);
  EXPECT_EQ(getJSON("/api/redis/key?key=k-hash")["type"], "string") << "a confirmed overwrite";
}

// Line breaks of every kind come back byte for byte.
TEST_P(RealRedis, CarriageReturnsAreKeptByteForByte) {
  // Mixes CRLF, a lone CR, a lone LF and trailing line breaks, so normalising or trimming any of
  // them would change the value.
  const std::string value = "a\r\nb\rc\nd\r\n\r\n";
  ASSERT_EQ(
      c.put("/api/redis/key", json::write(json::Value{{"key", "crlf"}, {"value", value}})).status,
      200);
  // Checked in the server first, then through the view, which separates a change made while saving
  // from one made while reading.
  auto stored = direct.call({"GET", "crlf"});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->text, value);
  auto view = getJSON("/api/redis/key?key=crlf");
  EXPECT_EQ(view["value"], value);
  EXPECT_EQ(view["editable"], true);
}

// Among a million keys a pattern that matches a few is scanned on to the
// end, each answer that found none yet saying the scan is not complete; a
// name without wildcards is looked up at once.
TEST_P(RealRedis, SearchAmongAMillionKeys) {
  constexpr int kKeys = 1000000;
  std::vector<std::vector<std::string>> fill;
  // A thousand MSET commands of a thousand keys each, sent as one pipeline, keep the seeding
  // short.
  for (int from = 0; from < kKeys; from += 1000) {
    std::vector<std::string> mset = {"MSET"};
    for (int i = from; i < from + 1000; ++i) {
      // Zero-padded to seven digits, from k:0000000 to k:0999999, so k:0123456 exists and
      // k:9999999 does not.
      mset.push_back(fmt::format("k:{:07}", i));
      mset.push_back("v");
    }
    fill.push_back(std::move(mset));
  }
  // The fourth name contains a literal asterisk, used below to check an escaped wildcard.
  fill.push_back({"MSET", "needle:1", "x", "needle:2", "x", "needle:3", "x", "star*key", "x"});
  ASSERT_NO_FATAL_FAILURE(run(fill));

  std::set<std::string> found;
  std::string cursor = "0";
  int requests = 0;
  do {
    auto j = getJSON("/api/redis/keys?pattern=" + enc("needle:*") + "&cursor=" + enc(cursor));
    ASSERT_TRUE(j["keys"].is_array()) << j.dump();
    for (const auto& k : j["keys"]) found.insert(k["key"].get<std::string>());
    cursor = j["cursor"];
    // complete has to agree with the cursor in every answer, including those that list no keys
    // yet.
    EXPECT_EQ(j["complete"], cursor == "0");
  } while (cursor != "0" && ++requests < 100000);
  // Three names among a million may take many requests to find, and a set ignores repeats between
  // batches.
  EXPECT_EQ(found, (std::set<std::string>{"needle:1", "needle:2", "needle:3"}));

  // With no time to scan on, each answer is one batch: none found yet is
  // not complete.
  features::redisadmin::RedisTarget target{.port = srv.port(), .password = password};
  // Calls the scan directly, because the time limit is passed as an option here. Zero time stops
  // it after the first batch, far from the end of a million keys.
  auto one = features::redisadmin::redisScanKeys(target, 0, "nothing:*", "0",
                                                 {.time = std::chrono::milliseconds(0)});
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_TRUE((*one)["keys"].empty());
  EXPECT_EQ((*one)["complete"], false);
  // A nonzero cursor lets the caller carry on, so an empty answer is not mistaken for "no such
  // key".
  EXPECT_NE((*one)["cursor"], "0");

  // Patterns that name exactly one key. The escaped asterisk stands for itself, so it finds
  // "star*key", and a name that does not exist gives an empty list that is already complete.
  const struct {
    std::string pattern;
    std::vector<std::string> keys;
  } exact[] = {
      {"k:0123456", {"k:0123456"}},
      {"star\\*key", {"star*key"}},
      {"k:9999999", {}},
  };
  for (const auto& e : exact) {
    auto j = getJSON("/api/redis/keys?pattern=" + enc(e.pattern));
    std::vector<std::string> keys;
    for (const auto& k : j["keys"]) keys.push_back(k["key"]);
    EXPECT_EQ(keys, e.keys) << e.pattern;
    // Answered in a single request with the end cursor, which a scan of a million keys would not
    // manage in one batch.
    EXPECT_EQ(j["complete"], true) << e.pattern;
    EXPECT_EQ(j["cursor"], "0") << e.pattern;
  }
}

// Deletes one key, then empties database 3, checking after each step that nothing else was
// touched.
TEST_P(RealRedis, DeleteAndFlushOneDatabase) {
  ASSERT_NO_FATAL_FAILURE(run({{"SET", "a", "1"},
                               {"SET", "b", "2"},
                               {"SELECT", "3"},
                               {"SET", "c", "3"},
                               {"SET", "d", "4"},
                               {"SELECT", "0"}}));
  auto del = c.del("/api/redis/key?db=0&key=a");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json()["message"], "已删除");
  EXPECT_EQ(del.json()["deleted"], 1);
  // Repeating the same deletion finds nothing, which is reported as 404 and not as a second
  // success.
  auto again = c.del("/api/redis/key?db=0&key=a");
  EXPECT_EQ(again.status, 404) << "nothing was deleted";
  EXPECT_EQ(again.json()["error"], "key 不存在，未删除");
  EXPECT_EQ(c.del("/api/redis/key?db=0").json()["error"], "缺少 key");

  auto flush = c.post("/api/redis/flush", R"({"db":3})");
  ASSERT_EQ(flush.status, 200) << flush.body;
  EXPECT_EQ(flush.json()["message"], "当前库已清空");
  EXPECT_EQ(getJSON("/api/redis/info?db=3")["dbsize"], 0);
  // "b" is what remains in database 0 after "a" was deleted above.
  EXPECT_EQ(getJSON("/api/redis/info?db=0")["dbsize"], 1) << "other databases keep their keys";

  EXPECT_EQ(c.post("/api/redis/flush", "[").json()["error"], "请求格式错误");
  // A number past the last database is an error here; falling back to 0 as queries do would empty
  // the wrong database.
  auto past = c.post("/api/redis/flush", R"({"db":16})");
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.json()["error"], "无法连接 Redis: ERR DB index is out of range");
  // "b" is still there after both refused requests.
  EXPECT_EQ(getJSON("/api/redis/info?db=0")["dbsize"], 1);
}

// Checks the information both as raw text and split into sections, on a server that holds no keys.
TEST_P(RealRedis, InformationBySection) {
  auto j = getJSON("/api/redis/info");
  const std::string raw = j["raw"];
  EXPECT_NE(raw.find("# Server\r\n"), std::string::npos) << "raw comes unaltered";
  EXPECT_FALSE(j["sections"]["Server"]["redis_version"].get<std::string>().empty());
  EXPECT_EQ(j["sections"]["Server"]["tcp_port"], std::to_string(srv.port()));
  // With no keys the Keyspace heading has no lines under it, yet it must still appear as an object
  // so that readers can index it.
  EXPECT_TRUE(j["sections"]["Keyspace"].is_object()) << "an empty section is present";
  EXPECT_EQ(j["port"], srv.port());
  EXPECT_EQ(j["dbsize"], 0);
}

// A value's bytes that are not UTF-8 reach the page as replacement
// characters; a key's come in the page's escapes, which name it exactly.
TEST_P(RealRedis, BytesThatAreNotUTF8ReachThePageAsReplacementCharacters) {
  const std::string key = "bin:\xff\xfe";
  // "bin:" plus two escapes of three characters each gives 10, passed explicitly because of the
  // NULs.
  const std::string pageKey = std::string("bin:\0FF\0FE", 10);
  // C3 opens a two-byte character that "(" cannot finish, so only that byte is replaced and "("
  // stays. The length of 7 keeps the text after the NUL.
  ASSERT_NO_FATAL_FAILURE(run({{"SET", key, std::string("a\xc3(b\0c<", 7)}}));
  auto res = c.get("/api/redis/key?key=" + enc(pageKey));
  ASSERT_EQ(res.status, 200) << res.body;
  // Looks at the response text before parsing, since parsing would undo the escapes being checked,
  // including the one for "<".
  EXPECT_NE(res.body.find(R"("value":"a\ufffd(b\u0000c\u003c")"), std::string::npos) << res.body;
  EXPECT_EQ(res.json()["key"], pageKey);
  auto keys = c.get("/api/redis/keys");
  EXPECT_EQ(keys.json()["keys"][0]["key"], pageKey) << keys.body;
}

// A value that is not valid UTF-8 cannot come back unchanged through the
// page: the view says so, and the page opens it read-only.
TEST_P(RealRedis, ValuesThatAreNotUTF8AreMarkedBinary) {
  // The length is explicit because the value contains a NUL. In "binhash" only the hash's value is
  // invalid, which is enough to mark the whole key as binary.
  ASSERT_NO_FATAL_FAILURE(run({{"SET", "bin", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
                               {"SET", "text", "中文 ok"},
                               {"HSET", "binhash", "f", "\xc3("},
                               {"HSET", "texthash", "f", "v"}}));
  struct Case {
    std::string key;
    bool binary;
  };
  const Case cases[] = {{"bin", true}, {"text", false}, {"binhash", true}, {"texthash", false}};
  for (const auto& cs : cases)
    EXPECT_EQ(getJSON("/api/redis/key?key=" + cs.key)["binary"], cs.binary) << cs.key;
}

// Hashes and sets too large to read whole within the command deadline come
// as their first 100,000 entries with their size, never as a null value.
TEST_P(RealRedis, LargeHashesAndSetsComeAsAFirstPartWithTheirSize) {
  // Above the limit of 100,000 entries, so both keys must come back incomplete. They are filled a
  // thousand entries at a time.
  constexpr int kEntries = 120000;
  std::vector<std::vector<std::string>> fill;
  for (int from = 0; from < kEntries; from += 1000) {
    std::vector<std::string> hset = {"HSET", "bighash"}, sadd = {"SADD", "bigset"};
    for (int i = from; i < from + 1000; ++i) {
      hset.push_back("field:" + std::to_string(i));
      hset.push_back("value:" + std::to_string(i));
      sadd.push_back("member:" + std::to_string(i));
    }
    fill.push_back(std::move(hset));
    fill.push_back(std::move(sadd));
  }
  ASSERT_NO_FATAL_FAILURE(run(fill));
  ASSERT_NO_FATAL_FAILURE(run({{"HSET", "smallhash", "a", "1", "b", "2"}}));

  auto hash = getJSON("/api/redis/key?key=bighash");
  EXPECT_EQ(hash["size"], kEntries);
  EXPECT_EQ(hash["truncated"], true);
  // 100,000 pairs flattened into fields and values.
  ASSERT_EQ(hash["value"].size(), 200000u);
  std::set<std::string> fields;
  for (size_t i = 0; i < hash["value"].size(); i += 2) {
    const std::string field = hash["value"][i];
    const std::string value = hash["value"][i + 1];
    // Dropping the six characters of "field:" leaves the number, so field:42 must be followed by
    // value:42. A pair split between two reads would break this.
    EXPECT_EQ(value, "value:" + field.substr(6)) << "pairs stay together";
    fields.insert(field);
  }
  // A scan may return a field twice; counting distinct names shows that repeats were removed and
  // did not use up part of the limit.
  EXPECT_EQ(fields.size(), 100000u) << "each field once";

  auto set = getJSON("/api/redis/key?key=bigset");
  EXPECT_EQ(set["size"], kEntries);
  EXPECT_EQ(set["truncated"], true);
  EXPECT_EQ(set["value"].size(), 100000u);

  // A hash below the limit is returned whole, with two pairs as four entries, and is not marked as
  // truncated.
  auto small = getJSON("/api/redis/key?key=smallhash");
  EXPECT_EQ(small["size"], 2);
  EXPECT_EQ(small["truncated"], false);
  EXPECT_EQ(small["value"].size(), 4u);
}

// Sends both successful and failing requests, as an early return on an error is where a connection
// is most easily left open.
TEST_P(RealRedis, EveryRequestClosesItsConnection) {
  ASSERT_NO_FATAL_FAILURE(run({{"SET", "k", "v"}}));
  for (int i = 0; i < 5; ++i) {
    c.get("/api/redis/info");
    c.get("/api/redis/keys");
    c.get("/api/redis/key?key=k");
    c.get("/api/redis/key?key=missing");
    c.put("/api/redis/key", R"({"key":"k","value":"v"})");
    // Database 99 is refused only after the connection has been made, so this covers closing it on
    // a failed SELECT.
    c.put("/api/redis/key", R"({"db":99,"key":"k","value":"v"})");
    c.del("/api/redis/key?key=none");
    c.post("/api/redis/flush", R"({"db":9})");
  }
  // Polls, because the server may notice a closed connection slightly after the HTTP answer has
  // arrived.
  EXPECT_TRUE(eventually([&] {
    auto list = direct.call({"CLIENT", "LIST"});
    // CLIENT LIST prints one line per connection, including the one that asks, so a single line
    // break means that only `direct` is open.
    return list && std::count(list->text.begin(), list->text.end(), '\n') == 1;
  })) << "only the test's own connection is left";
}

// The errors shown when the configured password does not match the server, and when nothing
// listens on the configured port.
TEST_P(RealRedis, WrongOrMissingPasswordAndNoServer) {
  // What is expected depends on the running server: a wrong password gives WRONGPASS where one is
  // set and an AUTH error where none is. An empty password gives NOAUTH or, without a server
  // password, succeeds, which the empty prefix marks.
  const struct {
    std::string configured;
    std::string prefix;
  } cases[] = {
      {"wrong", password.empty() ? "无法连接 Redis: ERR AUTH" : "无法连接 Redis: WRONGPASS"},
      {"", password.empty() ? "" : "无法连接 Redis: NOAUTH"},
  };
  for (const auto& k : cases) {
    pointAt(srv.port(), k.configured);
    auto res = c.get("/api/redis/info");
    if (k.prefix.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 400) << res.body;
    const std::string error = res.json()["error"];
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // server's message may vary.
    EXPECT_EQ(error.rfind(k.prefix, 0), 0u) << error;
    EXPECT_TRUE(error.ends_with("（面板使用已保存的 Redis 密码；新保存的密码在 Redis 重启后生效）"))
        << "a refused password says where it comes from: " << error;
  }
  // The password is the right one again, so only the missing server can cause the failures below.
  pointAt(freeLoopbackPort(), password);
  for (const std::string target : {"/api/redis/info", "/api/redis/keys", "/api/redis/key?key=a"}) {
    auto res = c.get(target);
    EXPECT_EQ(res.status, 400) << target;
    const std::string error = res.json()["error"];
    // The port is left out of the comparison because it is chosen at run time.
    EXPECT_EQ(error.rfind("无法连接 Redis: dial tcp 127.0.0.1:", 0), 0u) << error;
  }
  EXPECT_EQ(c.put("/api/redis/key", R"({"key":"a"})").status, 400);
  EXPECT_EQ(c.post("/api/redis/flush", "{}").status, 400);
}

// Needs no redis-server and so is a plain test: both requests are turned away before Redis
// matters.
TEST(RedisRoutes, BehindTheLoginAndTheCsrfCheck) {
  TestServer panel;
  auto anon = panel.client();
  EXPECT_EQ(anon.get("/api/redis/info").status, 401);
  auto logged = panel.loggedInClient();
  // Keeps the session id and blanks only the second value, so the 403 below comes from the CSRF
  // check and not from the login, which would answer 401.
  logged.setSession(logged.sid(), "");
  EXPECT_EQ(logged.post("/api/redis/flush", "{}").status, 403);
}

}  // namespace
}  // namespace vq::test
