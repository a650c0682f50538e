// The real program, stopped with work in progress, and its zone changed
// through its own API: a scheduled task's run and a one-shot command end
// with the panel, the run with its log; the times and notes follow a zone
// set while it runs. The zone is this test's own: a mount namespace with a
// file bound over /etc/localtime, which a stand-in timedatectl rewrites.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "json/json.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/timezone.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/panel_binary.h"
#include "support/temp_dir.h"

namespace vq::test {
namespace {

using namespace std::chrono;

std::string createTask(HttpClient& c, json::Value task) {
  auto r = c.post("/api/cron/tasks", task.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? r.json()["task"]["id"].get<std::string>() : std::string();
}

int pidIn(const fs::path& file) {
  auto text = platform::readFile(file);
  return text && !text->empty() ? std::atoi(text->c_str()) : 0;
}

TEST(PanelStop, EndsRunsAndCommandsInProgressEachRunWithItsLog) {
  TempDir work;
  PanelBinary panel;
  ASSERT_EQ(panel.problem(), "");
  const fs::path runChild = work.path() / "run-child", execChild = work.path() / "exec-child";
  const std::string id = createTask(
      panel.client(),
      {{"name", "long"},
       {"type", "script_cmd"},
       {"cron", "@yearly"},
       {"timeout", 600},
       {"scriptContent",
        fmt::format("sleep 600 & echo $! > '{}'; echo started; wait", runChild.string())}});
  ASSERT_FALSE(id.empty());
  HttpClient runClient = panel.client(), execClient = panel.client();
  std::thread run([&] { (void)runClient.post("/api/cron/tasks/" + id + "/run", ""); });
  std::thread exec([&] {
    json::Value cmd = {
        {"command", fmt::format("sleep 600 & echo $! > '{}'; wait", execChild.string())},
        {"timeout", 120}};
    (void)execClient.post("/api/exec", cmd.dump());
  });
  ASSERT_TRUE(eventually([&] { return pidIn(runChild) > 0 && pidIn(execChild) > 0; }));

  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  auto ended = panel.waitEnd(seconds(30));
  ASSERT_TRUE(ended.has_value()) << "the panel did not stop";
  run.join();
  exec.join();
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(pidIn(runChild)); }))
      << "the run's program outlived the panel";
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(pidIn(execChild)); }))
      << "the command's program outlived the panel";
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(panel.root() / "panel" / "logs" / "cron" / id))
    logs.push_back(readAll(e.path()));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("started\n[已中止] 面板停止或重启，本次运行已被结束"), std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find(R"("state":"failed")"), std::string::npos) << logs[0];
}

// The stand-in for the zone tool: it rewrites the zone file as the real one
// replaces its link, and gives it a time of its own.
constexpr std::string_view kZoneTool =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  set-timezone) /bin/cat \"/usr/share/zoneinfo/$2\" > /etc/localtime &&\n"
    "    /usr/bin/touch -d 2002-02-02 /etc/localtime;;\n"
    "  show) echo UTC;;\n"
    "esac\n";

TEST(PanelZone, TimesAndNotesFollowAZoneSetThroughThePanel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempDir work;
  const fs::path zoneFile = work.path() / "localtime";
  writeAll(zoneFile, *platform::readFile("/usr/share/zoneinfo/Etc/UTC"));
  ASSERT_EQ(::mount(zoneFile.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const fs::path tools = work.path() / "tools";
  fs::create_directories(tools);
  writeAll(tools / "timedatectl", std::string(kZoneTool));
  fs::permissions(tools / "timedatectl", fs::perms(0755));

  // The host's zone is the file: no TZ of the test's reaches the panel.
  ::unsetenv("TZ");
  PanelBinary panel({{"PATH", tools.string() + ":/usr/bin:/bin"}});
  ASSERT_EQ(panel.problem(), "");
  HttpClient& c = panel.client();
  const std::string id = createTask(c, {{"name", "night"},
                                        {"type", "script_cmd"},
                                        {"cron", "30 2 * * *"},
                                        {"scriptContent", "echo x"}});
  ASSERT_FALSE(id.empty());
  auto notes = [&] { return c.get("/api/cron/tasks").json()["clockNotes"]; };
  EXPECT_TRUE(notes().empty()) << "UTC has no daylight saving";

  auto set = c.post("/api/system/timezone", R"({"timezone":"Europe/Berlin"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(notes().contains(id)) << notes().dump();

  // A run's times are Berlin's wall clock from the answer on.
  const auto before = floor<seconds>(system_clock::now());
  auto run = c.post("/api/cron/tasks/" + id + "/run", "");
  const auto after = ceil<seconds>(system_clock::now());
  ASSERT_EQ(run.status, 200) << run.body;
  auto berlin = platform::loadTimeZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  auto wall = [&](sys_seconds t) {
    const auto local = t + (*berlin)->offsetAt(t);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                       fmt::gmtime(system_clock::to_time_t(system_clock::time_point(local))));
  };
  const std::string startAt = run.json()["run"]["startAt"].get<std::string>();
  EXPECT_GE(startAt, wall(before));
  EXPECT_LE(startAt, wall(after));
  const std::string lastRun =
      c.get("/api/cron/tasks/" + id).json()["task"]["lastRun"].get<std::string>();
  EXPECT_GE(lastRun, wall(before));
  EXPECT_LE(lastRun, wall(after));
}

}  // namespace
}  // namespace vq::test
