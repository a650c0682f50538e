// The Redis endpoints against a stand-in server: replies cut into single
// bytes, replies of the wrong shape, broken protocol and silence.

#include <gtest/gtest.h>

#include "features/redisadmin/fake_redis.h"
#include "features/redisadmin/redis_test_util.h"

namespace vq::test {
namespace {

using Command = FakeRedis::Command;

// Checks how the panel's Redis endpoints turn scripted raw replies into JSON, status codes and
// error texts. tinyServer() supplies ordinary answers, and a test overrides single commands
// through its extra function. Each test starts a FakeRedis with such a script, passes its port to
// pointAt() and only then sends HTTP requests through c. Where the commands themselves matter, the
// test reads them back with received(). Texts are framed by bulk() with their byte length in
// front, so "abc" becomes $3, the three bytes and a line end.
std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// A tiny server: PING, INFO, DBSIZE, SCAN over three keys, TYPE by the key's
// name, and whatever `extra` answers first.
FakeRedis::Script tinyServer(std::function<std::string(const Command&)> extra = {}) {
  // extra is copied into the script, so the function object outlives this call. Anything it
  // captured by reference must still live as long as the FakeRedis that runs it.
  return [extra](const Command& cmd) -> std::string {
    if (extra) {
      // An empty answer from extra means "not mine" and falls through to the defaults below, so
      // extra cannot be used to make the server silent.
      if (auto answer = extra(cmd); !answer.empty()) return answer;
    }
    const std::string& name = cmd[0];
    if (name == "PING") return "+PONG\r\n";
    if (name == "SELECT") return "+OK\r\n";
    if (name == "DBSIZE") return ":3\r\n";
    if (name == "INFO") {
      // One oddity per line for the parser: a pair before the first header, a header with nothing
      // under it, a header name with spaces around it, a line without a colon, a repeated key and
      // a value that holds colons itself.
      return bulk(
          "orphan:1\r\n# Server\r\nredis_version:7.0.0\r\nredis_mode:standalone\r\n"
          "# Empty\r\n\r\n#  Memory \r\nused_memory_human:1.00M\r\nnot a pair\r\n"
          "used_memory_human:2.00M\r\nurl:http://x:1\r\n");
    }
    // An array of two: the cursor "0", which ends the scan, and the array of keys. The key "odd"
    // is there to get an error from TYPE.
    if (name == "SCAN") return "*2\r\n$1\r\n0\r\n*3\r\n" + bulk("s") + bulk("l") + bulk("odd") + "";
    if (name == "TYPE") {
      if (cmd[1] == "s") return "+string\r\n";
      if (cmd[1] == "l") return "+list\r\n";
      return "-ERR odd key\r\n";
    }
    if (name == "TTL") return ":-1\r\n";
    if (name == "GET") return bulk("value of " + cmd[1]);
    // A text, an integer and a nil in one array, to show how elements that are not texts are
    // printed.
    if (name == "LRANGE") return "*3\r\n" + bulk("a") + ":7\r\n$-1\r\n";
    // LLEN ends up here as well, so the list view has to cope with a refused length and still show
    // the elements.
    return "-ERR unknown command\r\n";
  };
}

class FakeRedisPanel : public RedisPanel {};

TEST_F(FakeRedisPanel, RepliesCutIntoSingleBytesReadWhole) {
  // With a piece size of 1 each byte is written on its own with a pause after it, so a length
  // line, its line end or a value can be split at any point between two reads.
  FakeRedis fake(tinyServer(), 1);
  pointAt(fake.port());

  auto info = c.get("/api/redis/info?db=2");
  ASSERT_EQ(info.status, 200) << info.body;
  auto j = info.json();
  EXPECT_EQ(j["sections"]["default"]["orphan"], "1") << "lines before the first header";
  EXPECT_EQ(j["sections"]["Server"]["redis_version"], "7.0.0");
  EXPECT_EQ(j["sections"]["Empty"], json::Value::object()) << "a header without lines";
  EXPECT_EQ(j["sections"]["Memory"]["used_memory_human"], "2.00M") << "the later value wins";
  EXPECT_EQ(j["sections"]["Memory"]["url"], "http://x:1") << "split at the first colon";
  EXPECT_EQ(j["sections"]["Memory"].size(), 2u) << "a line without a colon is skipped";
  EXPECT_EQ(j["dbsize"], 3);

  // The cursor is sent empty on purpose: the command list below expects it to reach the server as
  // "0". The pattern holds a space and must arrive as one argument.
  auto keys = c.get("/api/redis/keys?db=2&pattern=" + enc("a b*") + "&cursor=");
  ASSERT_EQ(keys.status, 200) << keys.body;
  const auto k = keys.json();
  EXPECT_EQ(k["cursor"], "0");
  ASSERT_EQ(k["keys"].size(), 3u);
  EXPECT_EQ(k["keys"][0], (json::Value{{"key", "s"}, {"type", "string"}}));
  EXPECT_EQ(k["keys"][1]["type"], "list");
  EXPECT_EQ(k["keys"][2]["type"], "unknown") << "a failed TYPE";

  auto list = c.get("/api/redis/key?db=2&key=l");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["value"], (json::Value{"a", "7", "<nil>"})) << "elements as texts";
  EXPECT_EQ(list.json()["ttl"], -1);

  // The commands of all three requests in order of arrival. Each request starts with its own
  // SELECT and PING, so the database number is applied anew and not carried over from the request
  // before. The single list works because the requests run one after another.
  const std::vector<Command> want = {
      {"SELECT", "2"},
      {"PING"},
      {"INFO"},
      {"DBSIZE"},
      {"SELECT", "2"},
      {"PING"},
      {"SCAN", "0", "MATCH", "a b*", "COUNT", "100"},
      {"TYPE", "s"},
      {"TYPE", "l"},
      {"TYPE", "odd"},
      {"DBSIZE"},
      {"SELECT", "2"},
      {"PING"},
      {"TYPE", "l"},
      {"TTL", "l"},
      {"LLEN", "l"},
      {"LRANGE", "l", "0", "99"},
  };
  EXPECT_EQ(fake.received(), want);
}

// The first four replies are valid protocol but not a pair of cursor and keys: one element too
// many, one too few, a plain status and a null array. The fifth is an error of the server, passed
// on without its leading dash. The last three break the protocol reader itself: a type byte it
// does not know, a negative length other than the -1 that means nil, and a length over its limit.
// No data follows that last length, so it has to be refused before waiting for the content.
TEST_F(FakeRedisPanel, ScanRepliesOfTheWrongShape) {
  const struct {
    std::string scan;
    int status;
    std::string error;
  } cases[] = {
      {"*3\r\n$1\r\n0\r\n*0\r\n:1\r\n", 500, "SCAN 返回格式异常"},
      {"*1\r\n$1\r\n0\r\n", 500, "SCAN 返回格式异常"},
      {"+OK\r\n", 500, "SCAN 返回格式异常"},
      {"*-1\r\n", 500, "SCAN 返回格式异常"},
      {"-ERR invalid cursor\r\n", 500, "ERR invalid cursor"},
      {"%7\r\n", 500, "未知响应: %7"},
      {"$-5\r\n", 500, "协议错误: 无效的字符串长度 -5"},
      {"$99999999999\r\n", 500, "协议错误: 字符串长度 99999999999 超出上限"},
  };
  for (const auto& k : cases) {
    // The script refers to k, which works because the server lives for one round only. Its
    // destructor joins the connection threads, and those end once the panel has closed its
    // connection.
    FakeRedis fake(
        tinyServer([&](const Command& cmd) { return cmd[0] == "SCAN" ? k.scan : std::string(); }));
    pointAt(fake.port());
    auto res = c.get("/api/redis/keys");
    EXPECT_EQ(res.status, k.status) << k.scan;
    EXPECT_EQ(res.json()["error"], k.error) << k.scan;
  }

  // Elements of odd kinds: an integer cursor leaves the next cursor empty,
  // keys that are not texts come in printed form.
  FakeRedis odd(tinyServer([](const Command& cmd) -> std::string {
    if (cmd[0] == "SCAN") return "*2\r\n:5\r\n*2\r\n:12\r\n*1\r\n$1\r\nx\r\n";
    // An integer is a valid reply but not a type name, so the type comes out empty; "unknown" is
    // kept for a TYPE that failed.
    if (cmd[0] == "TYPE") return ":1\r\n";
    // A size that is not a number becomes null and does not fail the listing.
    if (cmd[0] == "DBSIZE") return "+many\r\n";
    return {};
  }));
  pointAt(odd.port());
  auto res = c.get("/api/redis/keys");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["cursor"], "");
  EXPECT_EQ(j["keys"][0], (json::Value{{"key", "12"}, {"type", ""}}));
  EXPECT_EQ(j["keys"][1]["key"], "[x]");
  EXPECT_TRUE(j["dbsize"].is_null());
}

TEST_F(FakeRedisPanel, ABrokenReplyAmongThePipelinedTypesSpoilsOnlyWhatFollows) {
  FakeRedis fake(tinyServer([](const Command& cmd) -> std::string {
    if (cmd[0] == "SCAN") {
      // The cursor 17 is read before the stream breaks, so it must survive in the answer along
      // with the type of the first key.
      return "*2\r\n$2\r\n17\r\n*3\r\n" + bulk("a") + bulk("b") + bulk("c");
    }
    if (cmd[0] == "TYPE" && cmd[1] == "a") return "+hash\r\n";
    if (cmd[0] == "TYPE" && cmd[1] == "b") return "?garbage\r\n";
    return {};
  }));
  pointAt(fake.port());
  auto res = c.get("/api/redis/keys");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["cursor"], "17");
  EXPECT_EQ(j["keys"][0]["type"], "hash");
  EXPECT_EQ(j["keys"][1]["type"], "unknown");
  EXPECT_EQ(j["keys"][2]["type"], "unknown") << "the stream is out of step after a broken reply";
  // The script does answer DBSIZE with 3, so null here shows that nothing behind the broken reply
  // is used.
  EXPECT_TRUE(j["dbsize"].is_null());
}

// The status tells which step failed. A refused SELECT or PING counts as no connection and gives
// 400, a failed read gives 500, a type of "none" means the key is missing and gives 404, and a
// refused write, delete or flush gives 400.
TEST_F(FakeRedisPanel, FailuresOfEachStepAndTheirStatus) {
  const struct {
    std::string command;  // the command the server refuses
    std::string reply;
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"PING", "-LOADING busy\r\n", "GET", "/api/redis/info", "", 400,
       "无法连接 Redis: LOADING busy"},
      {"SELECT", "-ERR DB index is out of range\r\n", "POST", "/api/redis/flush", R"({"db":40})",
       400, "无法连接 Redis: ERR DB index is out of range"},
      {"INFO", "-ERR no info\r\n", "GET", "/api/redis/info", "", 500, "ERR no info"},
      {"INFO", "!x\r\n", "GET", "/api/redis/info", "", 500, "未知响应: !x"},
      {"TYPE", "-WRONGTYPE nope\r\n", "GET", "/api/redis/key?key=s", "", 500, "WRONGTYPE nope"},
      {"TYPE", "+none\r\n", "GET", "/api/redis/key?key=s", "", 404, "key 不存在"},
      {"SET", "-OOM full\r\n", "PUT", "/api/redis/key", R"({"key":"s","value":"v","ttl":5})", 400,
       "写入失败: OOM full"},
      {"DEL", "-READONLY replica\r\n", "DELETE", "/api/redis/key?key=s", "", 400,
       "READONLY replica"},
      {"FLUSHDB", "-ERR denied\r\n", "POST", "/api/redis/flush", "{}", 400, "ERR denied"},
  };
  for (const auto& k : cases) {
    // Only the command under test is replaced; the steps before it get their normal answers, so
    // the request really reaches the one that fails.
    FakeRedis fake(tinyServer(
        [&](const Command& cmd) { return cmd[0] == k.command ? k.reply : std::string(); }));
    pointAt(fake.port());
    auto res = c.request(k.method, k.target, k.body);
    EXPECT_EQ(res.status, k.status) << k.command << " " << k.target;
    EXPECT_EQ(res.json()["error"], k.error) << k.command << " " << k.target;
    if (k.command == "SET") {
      for (const auto& cmd : fake.received()) {
        EXPECT_NE(cmd[0], "EXPIRE") << "no expiry onto the value the write did not replace";
      }
    }
  }
}

TEST_F(FakeRedisPanel, QuietFailuresLeaveDefaults) {
  FakeRedis fake(tinyServer([](const Command& cmd) -> std::string {
    // A TTL reply that is not a number shows as 0, and a refused GET shows as a null value; the
    // view still answers 200 because the type was read.
    if (cmd[0] == "TTL") return "+soon\r\n";
    if (cmd[0] == "GET") return "-ERR gone\r\n";
    // This refusal would only be met if the expiry were sent on its own after the SET.
    if (cmd[0] == "EXPIRE") return "-ERR invalid expire time\r\n";
    if (cmd[0] == "SET") return "+OK\r\n";
    if (cmd[0] == "DEL") return "+weird\r\n";
    return {};
  }));
  pointAt(fake.port());
  auto view = c.get("/api/redis/key?key=s");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.json()["ttl"], 0);
  EXPECT_TRUE(view.json()["value"].is_null());
  EXPECT_EQ(c.put("/api/redis/key", R"({"key":"s","value":"v","ttl":9})").json()["message"],
            "已保存");
  // The expiry goes with the value in one command, so that it is never
  // left off a value that was saved.
  EXPECT_EQ(fake.received().back(), (Command{"SET", "s", "v", "EX", "9"}));
  // A reply that is no count of deleted keys deletes nothing.
  auto del = c.del("/api/redis/key?key=s");
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.json()["error"], "key 不存在，未删除");
}

TEST_F(FakeRedisPanel, ASilentServerTimesOutAndTheRequestEnds) {
  // The server falls silent at INFO and at TTL (with the commands sent
  // behind them); the value command behind TTL must not wait a second time
  // on a connection that timed out.
  FakeRedis silent([](const Command& cmd) -> std::string {
    // The silence is placed outside tinyServer(), because an empty answer from its extra function
    // would bring back the default reply. Returned directly to FakeRedis, an empty string sends
    // nothing while the connection stays open, so the panel can only leave by its own time limit.
    for (const char* quiet : {"INFO", "DBSIZE", "TTL", "GET"}) {
      if (cmd[0] == quiet) return {};
    }
    return tinyServer()(cmd);
  });
  pointAt(silent.port());
  auto info = c.get("/api/redis/info");
  EXPECT_EQ(info.status, 500);
  const std::string error = info.json()["error"];
  EXPECT_NE(error.find("i/o timeout"), std::string::npos) << error;

  auto view = c.get("/api/redis/key?key=s");
  ASSERT_EQ(view.status, 200) << view.body;
  // TYPE was answered before the silence began, so the type is real while the two later fields
  // keep their defaults.
  EXPECT_EQ(view.json()["type"], "string");
  EXPECT_EQ(view.json()["ttl"], 0);
  EXPECT_TRUE(view.json()["value"].is_null());
}

}  // namespace
}  // namespace vq::test
