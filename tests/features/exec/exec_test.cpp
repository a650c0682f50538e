// One-shot commands through the real HTTP API and the real interpreter:
// refusals, the folder, exit codes, the time limit, the output cap and
// output in GBK.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "charset/charset.h"
#include "features/exec/exec.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"
#include "util/text.h"

namespace vq::test {
namespace {

class Exec : public ::testing::Test {
 protected:
  HttpResponse run(const json::Value& body) { return c.post("/api/exec", json::write(body)); }
  json::Value ok(const json::Value& body) {
    auto res = run(body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(Exec, RefusesBadRequestsBeforeRunning) {
  writeAll(ts.root() / "file.txt", "x");
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"not json", "请求格式错误"},
      {R"({"command":5})", "请求格式错误"},
      {R"({"command":""})", "命令不能为空"},
      {R"({"command":"  \t "})", "命令不能为空"},
      {json::write({{"command", "echo " + std::string(3996, 'a')}}), "命令过长（最多 4000 字符）"},
      {R"({"command":"pwd","cwd":"../.."})", "工作目录不合法"},
      {R"({"command":"pwd","cwd":"missing"})", "工作目录不存在"},
      {R"({"command":"pwd","cwd":"file.txt"})", "工作目录不存在"},
  };
  for (const auto& k : cases) {
    auto res = c.post("/api/exec", k.body);
    EXPECT_EQ(res.status, 400) << k.body;
    EXPECT_EQ(res.json()["error"], k.message) << k.body;
  }
}

TEST_F(Exec, RunsInTheFolderAndAnswersExitCodes) {
  fs::create_directories(ts.root() / "www/site");
  const std::string root = ts.root().string();
  const struct {
    json::Value body;
    std::string output;
    int exitCode;
    std::string cwd;
  } cases[] = {
      {{{"command", "  pwd  "}}, root + "\n", 0, root},
      {{{"command", "pwd"}, {"cwd", " "}}, root + "\n", 0, root},
      {{{"command", "pwd"}, {"cwd", "\\www\\site\\"}}, root + "/www/site\n", 0, root + "/www/site"},
      {{{"command", "echo out; echo err >&2; exit 3"}}, "out\nerr\n", 3, root},
      {{{"command", "echo \"a  'b'\" | tr a A"}}, "A  'b'\n", 0, root},
      // Exactly at the length limit.
      {{{"command", "echo " + std::string(3995, 'a')}}, std::string(3995, 'a') + "\n", 0, root},
  };
  for (const auto& k : cases) {
    auto j = ok(k.body);
    EXPECT_EQ(j["output"], k.output) << k.body;
    EXPECT_EQ(j["exitCode"], k.exitCode) << k.body;
    EXPECT_EQ(j["cwd"], k.cwd) << k.body;
    EXPECT_EQ(j["command"], std::string(trimSpace(std::string(k.body["command"])))) << k.body;
    EXPECT_EQ(j["timeout"], false) << k.body;
  }
  auto unknown = ok({{"command", "no-such-program-here"}});
  EXPECT_EQ(unknown["exitCode"], 127);
  EXPECT_NE(std::string(unknown["output"]).find("not found"), std::string::npos) << unknown;
}

TEST_F(Exec, TimeLimitEndsTheCommandAndKeepsItsOutput) {
  const struct {
    std::string command;
    std::string output;
    int exitCode;
  } cases[] = {
      // Ended by the limit: a terminated process reports 1.
      {"echo before; sleep 20; echo after", "before\n", 1},
      // The interpreter is done by itself, but a program it left holds the
      // output until the limit.
      {"sleep 3 & echo started", "started\n", 0},
  };
  for (const auto& k : cases) {
    auto j = ok({{"command", k.command}, {"timeout", 1}});
    EXPECT_EQ(j["timeout"], true) << k.command;
    EXPECT_EQ(j["exitCode"], k.exitCode) << k.command;
    EXPECT_EQ(j["output"], k.output) << k.command;
  }
}

TEST_F(Exec, ACommandSignalsOnlyItsOwnGroupAndItsOrphansEndAtTheLimit) {
  // kill 0 reaches the command's own processes, not the panel (which runs
  // in this test's process).
  auto killed = ok({{"command", "echo before; kill -TERM 0; echo after"}, {"timeout", 20}});
  EXPECT_EQ(killed["output"], "before\n");
  EXPECT_EQ(killed["exitCode"], -1);
  EXPECT_EQ(ok({{"command", "echo alive"}})["output"], "alive\n");

  // A program whose parent has gone leaves the tree but not the group:
  // holding the output, it keeps the answer until the limit and ends there.
  auto orphan = ok({{"command", "(sleep 777 & echo $! > orphan.pid)"}, {"timeout", 1}});
  EXPECT_EQ(orphan["timeout"], true);
  const int pid = std::stoi(readAll(ts.root() / "orphan.pid"));
  EXPECT_TRUE(test::eventually([&] { return !platform::processAlive(pid); })) << pid;
}

TEST_F(Exec, CapsTheOutput) {
  const std::string marker(features::exec::kTruncatedMarker);
  const struct {
    std::string command;
    std::string output;
  } cases[] = {
      {"head -c 204800 /dev/zero | tr '\\0' a", std::string(204800, 'a')},
      {"head -c 204801 /dev/zero | tr '\\0' a", std::string(204800, 'a') + marker},
      {"head -c 30000000 /dev/zero | tr '\\0' b", std::string(204800, 'b') + marker},
  };
  for (const auto& k : cases) {
    auto j = ok({{"command", k.command}});
    EXPECT_EQ(j["output"], k.output) << k.command;
    EXPECT_EQ(j["exitCode"], 0) << k.command;
  }
}

TEST_F(Exec, DecodesGBKOutputLineByLine) {
  const struct {
    std::string command;
    std::string output;
  } cases[] = {
      {R"(printf '\326\320\316\304\n')", "中文\n"},
      {R"(printf 'utf8 中\n\326\320\316\304 gbk\n')", "utf8 中\n中文 gbk\n"},
      // Neither UTF-8 nor GBK: the JSON writer marks the bad byte.
      {R"(printf 'ok\n\377\n')", "ok\n\xEF\xBF\xBD\n"},
  };
  for (const auto& k : cases) {
    auto j = ok({{"command", k.command}});
    EXPECT_EQ(j["output"], k.output) << k.command;
  }
}

// The pipes of a terminal's shell stay with the panel: a command started
// meanwhile holds its three standard handles and nothing else.
TEST_F(Exec, InheritsNoPipeOfAnotherChild) {
  auto term = c.post("/api/terminal/open", "{}");
  ASSERT_EQ(term.status, 200) << term.body;
  auto j = ok({{"command", "ls /proc/$$/fd"}});
  EXPECT_EQ(j["output"], "0\n1\n2\n");
}

TEST(ExecRules, TimeLimitAndDecoding) {
  const struct {
    int64_t asked;
    long seconds;
  } limits[] = {{0, 30}, {-4, 30}, {1, 1}, {120, 120}, {500, 120}};
  for (const auto& k : limits) EXPECT_EQ(features::exec::execTimeLimit(k.asked).count(), k.seconds);

  const struct {
    std::string raw, text;
  } outputs[] = {
      {"plain\n", "plain\n"},         {"\xD6\xD0", "中"},
      {"a\n\xD6\xD0\nb", "a\n中\nb"}, {"\xE4\xB8\xAD\n\xD6\xD0\n", "中\n中\n"},
      {"\xFF\xFF\n", "\xFF\xFF\n"},
  };
  for (const auto& k : outputs) EXPECT_EQ(charset::decodeConsoleOutput(k.raw), k.text) << k.raw;

  // The cut may fall inside a character; the marker follows at once.
  std::string wide;
  for (int i = 0; i < 70000; ++i) wide += "中";
  std::string out = features::exec::answerOutput(wide, false);
  EXPECT_EQ(out.size(), features::exec::kMaxOutputBytes + features::exec::kTruncatedMarker.size());
  EXPECT_TRUE(out.ends_with(features::exec::kTruncatedMarker));
}

}  // namespace
}  // namespace vq::test
