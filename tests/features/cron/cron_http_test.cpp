// The scheduled-task endpoints through the real HTTP API.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <vector>

#include "platform/file.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/resident.h"

namespace vq::test {
namespace {

json::Value body(const HttpResponse& r) {
  return r.json();
}

// Builds the JSON body for a script task. It is disabled by default, so the scheduler does not run
// it and a test alone decides when it runs. Tests that need further fields parse the text, change
// it and dump it again.
std::string scriptTask(std::string_view name, std::string_view cron, std::string_view script,
                       bool enabled = false) {
  json::Value v = {{"name", name},
                   {"type", "script_cmd"},
                   {"cron", cron},
                   {"enabled", enabled},
                   {"scriptContent", script}};
  return v.dump();
}

// Googletest makes a new fixture for each test, so each one has its own server, session and
// folder. ts is declared before c because the client is made from it; members are destroyed in
// reverse, so the client goes first.
class CronAPI : public ::testing::Test {
 protected:
  TestServer ts;
  HttpClient c = ts.loggedInClient();

  fs::path cronDir() const { return ts.root() / "panel"; }
  // Returns the id from the answer, since the server chooses it; tests use it both in URLs and in
  // the names of the script file and the log folder.
  std::string create(const std::string& json) {
    auto r = c.post("/api/cron/tasks", json);
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["task"]["id"].get<std::string>();
  }
};

TEST_F(CronAPI, CreateListGetAndValidation) {
  auto list = c.get("/api/cron/tasks");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(body(list)["tasks"].is_array());
  EXPECT_TRUE(body(list)["tasks"].empty());
  // The preset script is there from the start.
  EXPECT_TRUE(fs::exists(cronDir() / "scripts" / "cron" / "_preset_clean_cache.sh"));

  struct Case {
    std::string json;
    int status;
    std::string error;
  };
  // Two kinds of refusal share status 400. A well-formed task with a bad value gets a message
  // about that value, with the schedule parser's own words after the prefix; a body of the wrong
  // shape, such as a timeout given as text or an array at the top, gets the general format error.
  const Case cases[] = {
      {scriptTask("a", "61 * * * *", "echo"), 400,
       "cron 表达式不正确：end of range (61) above maximum (59): 61"},
      {scriptTask("a/b", "* * * * *", "echo"), 400,
       "任务名称仅支持中文、字母、数字、下划线、点、空格、中划线，1-64 字符"},
      {R"({"name":"a","type":"script_cmd","cron":"* * * * *","timeout":"5"})", 400, "请求格式错误"},
      {"[1]", 400, "请求格式错误"},
  };
  for (const auto& k : cases) {
    auto r = c.post("/api/cron/tasks", k.json);
    EXPECT_EQ(r.status, k.status) << k.json;
    EXPECT_EQ(body(r)["error"], k.error) << k.json;
  }
  // Refused tasks must leave no trace: the task file appears only with the first accepted one.
  EXPECT_FALSE(fs::exists(cronDir() / "config" / "cron.json"));

  json::Value v = json::parse(scriptTask("备份", "@daily", "echo hi")).value();
  // The id becomes part of file names, so one sent by the client must be replaced by the server's
  // own. The checks below expect 16 characters and not this value.
  v["id"] = "../../chosen";
  v["command"] = "old";
  auto r = c.post("/api/cron/tasks", v.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["message"], "任务已创建");
  const std::string id = body(r)["task"]["id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_NE(id, "../../chosen");
  // The file type is masked off first, so only the permission bits are compared: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(fs::status(cronDir() / "config" / "cron.json").permissions() & fs::perms::mask,
            fs::perms(0600));
  // A shell script, without the byte-order mark that PowerShell needs.
  EXPECT_EQ(*platform::readFile(cronDir() / "scripts" / "cron" / (id + ".sh")), "echo hi");
  EXPECT_FALSE(fs::exists(cronDir() / "scripts" / "cron" / (id + ".ps1")));

  auto got = c.get("/api/cron/tasks/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(body(got)["task"]["name"], "备份");
  EXPECT_EQ(c.get("/api/cron/tasks/nope").status, 404);
  EXPECT_EQ(body(c.get("/api/cron/tasks/nope"))["error"], "任务不存在");
  EXPECT_EQ(body(c.get("/api/cron/tasks"))["tasks"].size(), 1u);
}

// Twenty runs side by side, each writing 16 MB: once answered, the panel
// gives their memory back. The answers are fetched by curl, so that only
// the panel's memory is in this process.
TEST_F(CronAPI, MemoryOfLargeRunsIsGivenBack) {
  if (!findProgram("curl")) GTEST_SKIP() << "no curl here";
  const std::string id =
      create(scriptTask("big", "@daily", "head -c 16777216 /dev/zero | tr '\\0' x"));
  // A failed request turns into an empty string, which the check for "200 " below then reports;
  // nothing has to be asserted inside the threads.
  auto runOnce = [&] {
    return curlAnswerSize(c.port(), c.sid(), c.csrf(), "POST", "/api/cron/tasks/" + id + "/run")
        .value_or("");
  };
  // Measured after the task is created but before any run, so the later bound scales with what
  // this process needs at rest.
  const uint64_t idle = residentBytes();
  // The vector has its full size before the threads start, so it never reallocates and each thread
  // writes only to its own element.
  std::vector<std::string> answers(20);
  {
    // Leaving the block destroys the jthreads, which joins them; all answers are complete before
    // they are read.
    std::vector<std::jthread> runs;
    for (auto& a : answers) runs.emplace_back([&a, &runOnce] { a = runOnce(); });
  }
  for (const auto& a : answers) {
    ASSERT_TRUE(a.starts_with("200 ")) << a;
    // Four characters, the status and a blank, are skipped and the rest is the size. It must
    // exceed 16777216 bytes, because the JSON around the output adds to the 16 MB the script
    // writes.
    EXPECT_GT(std::stoull(a.substr(4)), uint64_t{16} << 20) << "each answer carries its output";
  }
  // Memory may be returned a little after the last answer, so the check is repeated for up to ten
  // seconds. The outputs alone come to 320 MB, so keeping them would go well beyond twice the idle
  // size of a small process.
  EXPECT_TRUE(eventually([&] { return residentBytes() <= 2 * idle; }, std::chrono::seconds(10)))
      << "idle " << idle << ", now " << residentBytes();
}

TEST_F(CronAPI, UpdateAndToggle) {
  const std::string id = create(scriptTask("s", "@daily", "echo one"));
  const fs::path script = cronDir() / "scripts" / "cron" / (id + ".sh");

  auto unknown = c.put("/api/cron/tasks/nope", scriptTask("s", "@daily", "x"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown)["error"], "任务不存在");
  EXPECT_EQ(c.put("/api/cron/tasks/" + id, R"({"timeout":"x"})").status, 400);

  // A failed validation changes nothing.
  const auto before = *platform::readFile(cronDir() / "config" / "cron.json");
  auto bad = c.put("/api/cron/tasks/" + id, scriptTask("s", "bad", "echo two"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(*platform::readFile(cronDir() / "config" / "cron.json"), before);
  EXPECT_EQ(*platform::readFile(script), "echo one");

  // To http without a script: the file goes, the script stays in the task.
  auto toHttp = c.put("/api/cron/tasks/" + id,
                      R"({"name":"s","type":"http","cron":"@daily","url":"http://127.0.0.1/"})");
  ASSERT_EQ(toHttp.status, 200) << toHttp.body;
  EXPECT_EQ(body(toHttp)["message"], "任务已更新");
  EXPECT_EQ(body(toHttp)["task"]["scriptContent"], "echo one");
  EXPECT_FALSE(fs::exists(script));

  // The change is confirmed by fetching the task again and not from the toggle's own answer. An
  // unknown task gives 404, while a body that is not JSON gives 400 for a task that exists.
  auto toggle = c.post("/api/cron/tasks/" + id + "/toggle", R"({"enabled":true})");
  EXPECT_EQ(toggle.status, 200);
  EXPECT_EQ(body(c.get("/api/cron/tasks/" + id))["task"]["enabled"], true);
  EXPECT_EQ(c.post("/api/cron/tasks/nope/toggle", R"({"enabled":true})").status, 404);
  EXPECT_EQ(c.post("/api/cron/tasks/" + id + "/toggle", "x").status, 400);
}

TEST_F(CronAPI, RunByHandAndLogs) {
  // The script prints first and then ends with code 4, so a failed run is shown to keep its
  // output.
  const std::string id = create(scriptTask("s", "@daily", "echo done\nexit 4"));
  auto unknown = c.post("/api/cron/tasks/nope/run");
  // Running an unknown task answers 500, unlike the other endpoints here, which answer 404 with
  // the same message.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(body(unknown)["error"], "任务不存在");

  auto run = c.post("/api/cron/tasks/" + id + "/run");  // a disabled task runs by hand
  ASSERT_EQ(run.status, 200) << run.body;
  // The request waits for the script: its answer already holds the output, the exit code and the
  // final state.
  const auto r = body(run)["run"];
  EXPECT_EQ(r["output"], "done\n");
  EXPECT_EQ(r["exitCode"], 4);
  EXPECT_EQ(r["state"], "failed");
  const std::string runId = r["id"];
  auto task = body(c.get("/api/cron/tasks/" + id))["task"];
  EXPECT_EQ(task["lastState"], "failed");
  // The task's last run time is the end of the run, not its start.
  EXPECT_EQ(task["lastRun"], r["endAt"]);

  auto log = c.get("/api/cron/tasks/" + id + "/runs/" + runId);
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(body(log)["log"]["output"], "done\n");
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // %2E is a dot, %2F a slash and %5C a backslash, so these ids would lead out of the log folder
  // if used as paths. They get the same answer as an id that does not exist. The task is looked up
  // first: a real run id under an unknown task reports the missing task.
  const Case cases[] = {
      {"/api/cron/tasks/" + id + "/runs/none", 404, "日志不存在"},
      {"/api/cron/tasks/" + id + "/runs/%2E%2E", 404, "日志不存在"},
      {"/api/cron/tasks/" + id + "/runs/..%2F..%2Fx", 404, "日志不存在"},
      {"/api/cron/tasks/" + id + "/runs/a%5Cb", 404, "日志不存在"},
      {"/api/cron/tasks/nope/runs/" + runId, 404, "任务不存在"},
      {"/api/cron/tasks/nope/runs", 404, "任务不存在"},
  };
  for (const auto& k : cases) {
    auto res = c.get(k.target);
    EXPECT_EQ(res.status, k.status) << k.target;
    EXPECT_EQ(body(res)["error"], k.error) << k.target;
  }

  auto unknownClear = c.del("/api/cron/tasks/nope/logs");
  EXPECT_EQ(unknownClear.status, 404);
  EXPECT_EQ(body(unknownClear)["error"], "任务不存在");
  auto clear = c.del("/api/cron/tasks/" + id + "/logs");
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(body(clear)["message"], "日志已清空");
  EXPECT_EQ(body(c.get("/api/cron/tasks/" + id + "/runs"))["total"], 0);
  EXPECT_EQ(c.del("/api/cron/tasks/" + id + "/logs").status, 200);  // never ran: still fine
}

TEST_F(CronAPI, RunPaging) {
  const std::string id = create(scriptTask("s", "@daily", "echo"));
  const fs::path logs = cronDir() / "logs" / "cron" / id;
  ASSERT_TRUE(platform::makeDirs(logs));
  // Writes the logs straight into the folder instead of running the task 25 times. The braces are
  // literal text, an empty metadata object, so the ids in the answers have to come from the file
  // names.
  for (int i = 0; i < 25; ++i) {
    const std::string rid = fmt::format("20240501_0930{:02}", i);
    ASSERT_TRUE(platform::writeFileAtomic(logs / (rid + ".log"), "#RUN_META#\n{}\n#RUN_BODY#\nx\n",
                                          fs::perms(0644)));
  }
  struct Case {
    std::string query;
    size_t count;
    int page;
    int size;
    std::string first;
  };
  // Runs are listed newest first. Page 3 of size 10 skips twenty and holds the remaining five,
  // 093004 down to 093000. Sizes 0 and 500 fall back to 10 while 200 is accepted, and page 0 is
  // read as page 1.
  const Case cases[] = {
      {"", 10, 1, 10, "20240501_093024"},
      {"?size=0", 10, 1, 10, "20240501_093024"},
      {"?size=500", 10, 1, 10, "20240501_093024"},
      {"?page=0&size=5", 5, 1, 5, "20240501_093024"},
      {"?page=3&size=10", 5, 3, 10, "20240501_093004"},
      {"?page=4&size=10", 0, 4, 10, ""},
      {"?page=99999999999999&size=200", 0, 0, 200, ""},
  };
  for (const auto& k : cases) {
    auto res = c.get("/api/cron/tasks/" + id + "/runs" + k.query);
    ASSERT_EQ(res.status, 200) << k.query;
    auto b = body(res);
    EXPECT_EQ(b["total"], 25) << k.query;
    EXPECT_EQ(b["runs"].size(), k.count) << k.query;
    // Zero in the table means that the page number is not compared; the row with the huge number
    // still has to give an empty list, the full total and its size.
    if (k.page) {
      EXPECT_EQ(b["page"], k.page) << k.query;
    }
    EXPECT_EQ(b["size"], k.size) << k.query;
    if (!k.first.empty()) {
      EXPECT_EQ(b["runs"][0]["id"], k.first) << k.query;
    }
  }
}

// Many run logs: a page reads what it shows, the answer says what they
// all take and what a task keeps, and the next run brings them within the
// bound, the oldest going first.
TEST_F(CronAPI, ManyRunLogsArePagedAndBounded) {
  const std::string id = create(scriptTask("s", "@daily", "echo new"));
  const fs::path logs = cronDir() / "logs" / "cron" / id;
  ASSERT_TRUE(platform::makeDirs(logs));
  // Well above the 1000 runs a task keeps, so the next run has much to remove.
  constexpr int kLogs = 2500;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < kLogs; ++i) {
    const std::string rid = fmt::format("20200101_{:06}", i);
    // Doubled braces are how fmt writes a single one; the metadata comes out as a JSON object with
    // id and state.
    const std::string text =
        fmt::format("#RUN_META#\n{{\"id\":\"{}\",\"state\":\"ok\"}}\n#RUN_BODY#\nrun {}\n", rid, i);
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the list is asked for. Binary mode keeps the file exactly as long as text, on which the sum
    // in bytes relies.
    std::ofstream(logs / (rid + ".log"), std::ios::binary) << text;
    bytes += text.size();
  }
  auto first = body(c.get("/api/cron/tasks/" + id + "/runs?page=1&size=20"));
  EXPECT_EQ(first["total"], kLogs);
  EXPECT_EQ(first["bytes"], bytes);
  // Both limits are reported, 1000 runs and 268435456 bytes. These logs are tiny, so the count is
  // the limit that takes effect below.
  EXPECT_EQ(first["keepRuns"], 1000);
  EXPECT_EQ(first["keepBytes"], 256 << 20);
  ASSERT_EQ(first["runs"].size(), 20u);
  EXPECT_EQ(first["runs"][0]["id"], fmt::format("20200101_{:06}", kLogs - 1));
  EXPECT_EQ(first["runs"][0]["state"], "ok");
  // 2500 runs at 20 a page make 125 pages; the last entry of the last page is the oldest run.
  auto last = body(c.get("/api/cron/tasks/" + id + "/runs?page=125&size=20"));
  ASSERT_EQ(last["runs"].size(), 20u);
  EXPECT_EQ(last["runs"][19]["id"], "20200101_000000");

  ASSERT_EQ(c.post("/api/cron/tasks/" + id + "/run", "").status, 200);
  auto after = body(c.get("/api/cron/tasks/" + id + "/runs?page=1&size=1"));
  // Listing alone removed nothing; it is the run that brings the folder down, and the new log
  // counts towards the 1000.
  EXPECT_EQ(after["total"], 1000);
  ASSERT_EQ(after["runs"].size(), 1u);
  EXPECT_NE(after["runs"][0]["id"].get<std::string>().substr(0, 8), "20200101");  // the new run
  // The oldest went: the last kept is the 999th newest of the old ones.
  auto oldest = body(c.get("/api/cron/tasks/" + id + "/runs?page=1000&size=1"));
  ASSERT_EQ(oldest["runs"].size(), 1u);
  // The new run takes one place, leaving 999 for the old logs: numbers 1501 to 2499, with 2500 -
  // 999 = 1501 the oldest still there.
  EXPECT_EQ(oldest["runs"][0]["id"], fmt::format("20200101_{:06}", kLogs - 999));
}

TEST_F(CronAPI, PresetCleanUpRunsAsATask) {
  // The preset the panel leaves in the script folder, scheduled as the
  // administrator would: a clean-up task holding its text, run from the root.
  const fs::path preset = cronDir() / "scripts" / "cron" / "_preset_clean_cache.sh";
  auto text = platform::readFile(preset);
  ASSERT_TRUE(text.has_value());
  const fs::path old = cronDir() / "logs" / "old.log";
  fs::create_directories(old.parent_path());
  ASSERT_TRUE(platform::writeFileAtomic(old, "x", fs::perms(0644)));
  // The time stamp is set back eight days so that the clean-up finds the file old enough; its
  // removal is checked at the end.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  json::Value v = json::parse(scriptTask("清理", "@daily", *text)).value();
  // scriptTask builds a script_cmd task, so the type is replaced; the preset's text stays in
  // scriptContent.
  v["type"] = "clean_cache";
  const std::string id = create(v.dump());

  auto run = c.post("/api/cron/tasks/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const auto r = body(run)["run"];
  EXPECT_EQ(r["state"], "ok") << r.dump();
  EXPECT_EQ(r["exitCode"], 0);
  const std::string output = r["output"];
  EXPECT_TRUE(output.starts_with("==== 定时清理开始 ")) << output;
  EXPECT_NE(output.find("[面板日志清理] " + old.string() + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("==== 定时清理结束 "), std::string::npos) << output;
  // Only the start of the path is compared, because the rest of the name after "run_" differs from
  // run to run.
  EXPECT_NE(output.find("清理日志: " + (cronDir() / "clean_cache" / "run_").string()),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(CronAPI, AScriptSignalsOnlyItsOwnGroup) {
  // kill 0 in a task's script reaches the script, not the panel (which
  // runs in this test's process).
  const std::string id = create(scriptTask("k", "@daily", "echo before\nkill -TERM 0\necho after"));
  auto run = c.post("/api/cron/tasks/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const auto r = body(run)["run"];
  EXPECT_EQ(r["output"], "before\n");
  // 128 plus the signal number is the shell's convention for a process ended by a signal; SIGTERM
  // is 15, giving 143. The missing "after" in the output shows that the script stopped at the
  // kill.
  EXPECT_EQ(r["exitCode"], 128 + 15);
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(c.get("/api/cron/tasks").status, 200);
}

TEST_F(CronAPI, DeleteTakesLogsAndScript) {
  const std::string id = create(scriptTask("s", "@daily", "echo"));
  // The task is run once so that a log folder exists; without it, the check that deletion removes
  // the folder would prove nothing.
  ASSERT_EQ(c.post("/api/cron/tasks/" + id + "/run").status, 200);
  EXPECT_TRUE(fs::exists(cronDir() / "logs" / "cron" / id));
  auto unknown = c.del("/api/cron/tasks/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown)["error"], "任务不存在");
  auto del = c.del("/api/cron/tasks/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(body(del)["message"], "任务及其日志已删除");
  EXPECT_FALSE(fs::exists(cronDir() / "logs" / "cron" / id));
  EXPECT_FALSE(fs::exists(cronDir() / "scripts" / "cron" / (id + ".sh")));
  EXPECT_TRUE(body(c.get("/api/cron/tasks"))["tasks"].empty());
}

TEST_F(CronAPI, EverySecondTaskRunsRepeatedly) {
  // Enabled from the start, so here the scheduler fires the task and no run is requested by hand.
  const std::string id = create(scriptTask("tick", "@every 1s", "echo tick", true));
  // Fetches the list anew on each call. The total counts all runs, whatever the size of the page.
  auto runs = [&] { return body(c.get("/api/cron/tasks/" + id + "/runs?size=200"))["total"]; };
  EXPECT_TRUE(eventually([&] { return runs().get<int>() >= 3; }, std::chrono::seconds(20)))
      << runs();
  auto task = body(c.get("/api/cron/tasks/" + id))["task"];
  // With a firing every second, the next run may already be under way when the task is read, so
  // "running" is as good as "ok".
  EXPECT_TRUE(task["lastState"] == "ok" || task["lastState"] == "running") << task;
  // Disabled: it fires no more.
  ASSERT_EQ(c.post("/api/cron/tasks/" + id + "/toggle", R"({"enabled":false})").status, 200);
  // A run that began before the switch may still be under way: it ends first.
  EXPECT_TRUE(eventually(
      [&] { return body(c.get("/api/cron/tasks/" + id))["task"]["lastState"] != "running"; },
      std::chrono::seconds(20)));
  // Taken only after the last run has ended, so the number is final if the switch works.
  const int settled = runs();
  // A witness that fires every second as well: once it has run twice, the
  // switched-off task would have fired at least once.
  const std::string witness = create(scriptTask("witness", "@every 1s", "echo w", true));
  EXPECT_TRUE(eventually(
      [&] {
        return body(c.get("/api/cron/tasks/" + witness + "/runs?size=200"))["total"].get<int>() >=
               2;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(runs().get<int>(), settled);
}

// A task file that does not decode: the endpoints say so, and nothing is lost.
TEST(CronAPIBrokenFile, EndpointsReportTheDecodingError) {
  TestServer ts;
  const fs::path file = ts.root() / "panel" / "config" / "cron.json";
  ASSERT_TRUE(platform::makeDirs(file.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(file, "{broken", fs::perms(0600)));
  auto c = ts.loggedInClient();
  auto list = c.get("/api/cron/tasks");
  EXPECT_EQ(list.status, 500);
  // Only the start of the message is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(list.json()["error"].get<std::string>().starts_with("解析 cron.json 失败: "));
  // Adding a task needs the existing list first, so it is refused too, here with 400 where listing
  // gives 500.
  auto create = c.post("/api/cron/tasks", scriptTask("a", "@daily", "echo"));
  EXPECT_EQ(create.status, 400);
  // The damaged text must stay byte for byte: saving a fresh list over it would lose whatever
  // could still be rescued by hand.
  EXPECT_EQ(*platform::readFile(file), "{broken");
}

}  // namespace
}  // namespace vq::test
