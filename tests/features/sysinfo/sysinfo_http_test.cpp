// Processes, disks and the system record through the real HTTP API, with
// real processes that the test starts and loads.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/host_metrics.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_extra.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace vq::features::sysinfo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The resident size of a process, from /proc (0 when it cannot be read).
std::uint64_t residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A child kept for one test and ended with it.
class Load {
 public:
  explicit Load(std::vector<std::string> argv) {
    platform::LaunchSpec spec{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
    spec.output = platform::StreamMode::kNull;
    auto p = platform::launch(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    if (p) proc_ = std::move(*p);
  }
  ~Load() {
    if (proc_.pid() > 0 && !ended_) {
      (void)platform::killProcessTree(proc_.pid());
      (void)proc_.wait();
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  int pid() const { return proc_.pid(); }
  platform::ExitStatus wait() {
    ended_ = true;
    return proc_.wait().value_or(platform::ExitStatus{.code = -2});
  }

 private:
  platform::Process proc_;
  bool ended_ = false;
};

class SysinfoHttp : public ::testing::Test {
 protected:
  json::Value list(const std::string& query) {
    auto res = c.get("/api/system/processes" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = res.json();
    EXPECT_EQ(v["os"], std::string(platform::osName()));
    EXPECT_EQ(v["count"], v["processes"].size());
    EXPECT_LE(v["processes"].size(), 100u);
    return v["processes"];
  }
  static const json::Value* rowOf(const json::Value& rows, int pid) {
    for (const auto& r : rows) {
      if (r["pid"] == pid) return &r;
    }
    return nullptr;
  }
  // Each listing measures since the one before, after a stretch of the
  // given length. A loaded machine may give a process little of one
  // stretch, so the listing is taken again after another one until pid's
  // row passes shows; after the limit, the last listing, which the
  // caller's checks then report.
  json::Value listUntil(const std::string& query, int pid,
                        const std::function<bool(const vq::json::Value&)>& shows,
                        std::chrono::milliseconds stretch) {
    json::Value rows;
    (void)test::eventually(
        [&] {
          std::this_thread::sleep_for(stretch);
          rows = list(query);
          const auto* row = rowOf(rows, pid);
          return row && shows(*row);
        },
        60s, 0ms);
    return rows;
  }

  test::TestServer ts;
  test::HttpClient c = ts.loggedInClient();
};

TEST_F(SysinfoHttp, RatesOfLoadedProcessesAppearFromTheSecondListingOn) {
  Load cpu({"/bin/sh", "-c", "while :; do :; done"});
  Load io({"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=64k"});
  Load mem({"/usr/bin/perl", "-e", "$x = 'a' x (128*1024*1024); sleep 600"});
  // Perl has built its string once its resident size holds it.
  ASSERT_TRUE(test::eventually([&] { return residentBytes(mem.pid()) >= 128 * kMiB; }, 60s))
      << "perl did not grow to 128 MiB";

  // The first listing of a fresh panel has nothing to measure against.
  auto first = list("?sort=cpu");
  ASSERT_FALSE(first.empty());
  for (const auto& r : first) {
    EXPECT_EQ(r["cpuPercent"], 0) << r["pid"];
    EXPECT_EQ(r["rxRate"], 0) << r["pid"];
    EXPECT_EQ(r["txRate"], 0) << r["pid"];
  }

  auto byCpu = listUntil(
      "?sort=cpu", cpu.pid(),
      [](const json::Value& r) { return r["cpuPercent"].get<double>() > 5.0; }, 1s);
  const auto* busy = rowOf(byCpu, cpu.pid());
  ASSERT_NE(busy, nullptr) << "the busy loop is not among the top rows by CPU";
  EXPECT_EQ((*busy)["name"], "sh");
  // One thread spinning: a real share of one processor, never more than one.
  EXPECT_GT((*busy)["cpuPercent"].get<double>(), 5.0);
  EXPECT_LE((*busy)["cpuPercent"].get<double>(), 110.0);
  for (std::size_t i = 1; i < byCpu.size(); ++i) {
    EXPECT_GE(byCpu[i - 1]["cpuPercent"].get<double>(), byCpu[i]["cpuPercent"].get<double>());
  }

  const auto copies = [](const json::Value& r) {
    return r["rxRate"].get<double>() > 1.0 * kMiB && r["txRate"].get<double>() > 1.0 * kMiB;
  };
  auto byRead = listUntil("?sort=rx", io.pid(), copies, 500ms);
  const auto* reader = rowOf(byRead, io.pid());
  ASSERT_NE(reader, nullptr) << "dd is not among the top rows by read rate";
  EXPECT_GT((*reader)["rxRate"].get<double>(), 1.0 * kMiB);
  EXPECT_GT((*reader)["txRate"].get<double>(), 1.0 * kMiB);

  auto byWrite = listUntil("?sort=tx", io.pid(), copies, 500ms);
  ASSERT_NE(rowOf(byWrite, io.pid()), nullptr) << "dd is not among the top rows by write rate";

  auto sys = c.get("/api/sysinfo").json()["sys"];
  double total = sys["memory"]["total"].get<double>();
  auto byRss = list("?sort=rss");
  const auto* big = rowOf(byRss, mem.pid());
  ASSERT_NE(big, nullptr) << "perl is not among the top rows by resident size";
  EXPECT_GE((*big)["rss"].get<std::uint64_t>(), 128 * kMiB);
  EXPECT_NEAR((*big)["memPercent"].get<double>(), (*big)["rss"].get<double>() * 100 / total, 0.11);

  auto memAsc = list("?sort=mem&order=asc");
  // The answer is cut to 100 rows when the host runs more processes.
  if (auto all = platform::readProcesses(); all && all->size() > 120) {
    EXPECT_EQ(memAsc.size(), 100u);
  }
  for (std::size_t i = 1; i < memAsc.size(); ++i) {
    EXPECT_LE(memAsc[i - 1]["memPercent"].get<double>(), memAsc[i]["memPercent"].get<double>());
  }
}

// What the list shows of a process, as the page sends it back with a kill.
std::string listedBody(int pid, const std::string& name, std::int64_t shift = 0) {
  auto started = platform::processStartTime(pid);
  EXPECT_TRUE(started) << pid;
  const auto stamp = static_cast<std::int64_t>(started.value_or(0)) + shift;
  return json::Value{{"name", name}, {"start", std::to_string(stamp)}}.dump();
}

TEST_F(SysinfoHttp, KillEndsTheProcessAndThenFindsNoneByThatPid) {
  // Each row carries the start stamp the kill sends back.
  for (const auto& row : list("?sort=rss")) {
    auto started = platform::processStartTime(row["pid"].get<int>());
    if (started) {
      EXPECT_EQ(row["start"], std::to_string(*started)) << row.dump();
    }
  }
  Load victim({"/bin/sh", "-c", "while :; do sleep 1; done"});
  const std::string url = "/api/system/processes/" + std::to_string(victim.pid()) + "/kill";
  const std::string body = listedBody(victim.pid(), "sh");
  auto res = c.post(url, body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "进程已结束: sh (PID " + std::to_string(victim.pid()) + ")");
  EXPECT_EQ(res.json()["pid"], victim.pid());
  EXPECT_EQ(victim.wait().signal, SIGKILL);

  auto again = c.post(url, body);
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(again.json()["error"], "进程不存在");
}

// A pid names whichever process holds it now: the kill ends the process
// only while it is the one the list showed, by name and start stamp (a
// pid reused since shows another stamp), and says so otherwise.
TEST_F(SysinfoHttp, KillEndsOnlyTheProcessTheListShowed) {
  Load victim({"/bin/sh", "-c", "sleep 600"});
  const std::string url = "/api/system/processes/" + std::to_string(victim.pid()) + "/kill";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "请求格式错误"},
      {R"({"name":"sh"})", 400, "缺少进程的启动时间，请刷新进程列表后再结束"},
      {R"({"name":"sh","start":"-1"})", 400, "缺少进程的启动时间，请刷新进程列表后再结束"},
      {listedBody(victim.pid(), "sh", 1), 409, "进程已变化，请刷新"},
      {listedBody(victim.pid(), "sh", -1), 409, "进程已变化，请刷新"},
      {listedBody(victim.pid(), "nginx"), 409, "进程已变化，请刷新"},
  };
  for (const auto& k : cases) {
    auto res = c.post(url, k.body);
    EXPECT_EQ(res.status, k.status) << k.body << ": " << res.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
    EXPECT_TRUE(platform::processAlive(victim.pid())) << k.body;
  }
  auto res = c.post(url, listedBody(victim.pid(), "sh"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(victim.wait().signal, SIGKILL);
}

// A process that has ended but was not collected by its parent cannot be
// ended again: the answer says so rather than reporting it ended.
TEST_F(SysinfoHttp, KillOfAZombieSaysItHasEndedAlready) {
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(test::eventually([&] { return !platform::processAlive(zombie); }));
  auto res = c.post("/api/system/processes/" + std::to_string(zombie) + "/kill",
                    listedBody(zombie, platform::processName(zombie)));
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_NE(res.json()["error"].get<std::string>().find("僵尸进程"), std::string::npos) << res.body;
  int status = 0;
  EXPECT_EQ(::waitpid(zombie, &status, 0), zombie);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(SysinfoHttp, KillRefusesBadIdentifiersAndThePanelItself) {
  struct Case {
    std::string pid;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"0", 400, "进程 ID 不合法"},
      {"-3", 400, "进程 ID 不合法"},
      {"abc", 400, "进程 ID 不合法"},
      {"12x", 400, "进程 ID 不合法"},
      {"99999999999", 400, "进程 ID 不合法"},
      {"2147483000", 404, "进程不存在"},
      {std::to_string(platform::currentProcessId()), 400, "不能结束面板自身的进程"},
  };
  for (const auto& k : cases) {
    auto res = c.post("/api/system/processes/" + k.pid + "/kill");
    EXPECT_EQ(res.status, k.status) << k.pid << ": " << res.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.pid;
  }
  // (pid 1 is refused the same way; its rule is checked on its own rather
  // than by sending a kill that a fault would deliver.)
  // Without the CSRF token nothing is ended.
  Load victim({"/bin/sh", "-c", "sleep 600"});
  test::HttpClient noToken(ts.port());
  noToken.setSession(c.sid(), "");
  auto res = noToken.post("/api/system/processes/" + std::to_string(victim.pid()) + "/kill");
  EXPECT_EQ(res.status, 403);
  EXPECT_TRUE(platform::processAlive(victim.pid()));
}

// The threads of a process, but the one whose id is the process's.
std::vector<int> otherThreadsOf(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const int tid = std::stoi(e.path().filename().string());
    if (tid != pid) out.push_back(tid);
  }
  return out;
}

// A thread's id reaches its whole process through a signal: the panel's
// threads are the panel, and another process's thread is no process.
TEST_F(SysinfoHttp, KillResolvesThreadIdsToTheirProcess) {
  const auto own = otherThreadsOf(platform::currentProcessId());
  ASSERT_FALSE(own.empty());
  for (int tid : own) {
    auto res = c.post("/api/system/processes/" + std::to_string(tid) + "/kill");
    EXPECT_EQ(res.status, 400) << tid << ": " << res.body;
    EXPECT_EQ(res.json()["error"], "不能结束面板自身的进程") << tid;
  }
  Load threaded({"/usr/bin/python3", "-c",
                 "import threading, time\n"
                 "threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
                 "time.sleep(600)\n"});
  std::vector<int> theirs;
  ASSERT_TRUE(test::eventually([&] { return !(theirs = otherThreadsOf(threaded.pid())).empty(); }));
  for (int tid : theirs) {
    auto res = c.post("/api/system/processes/" + std::to_string(tid) + "/kill");
    EXPECT_EQ(res.status, 404) << tid << ": " << res.body;
    EXPECT_EQ(res.json()["error"], "进程不存在") << tid;
  }
  EXPECT_TRUE(platform::processAlive(threaded.pid()));
}

TEST_F(SysinfoHttp, DiskListHasEachMountOnceWithSaneSizes) {
  auto res = c.get("/api/system/disks");
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = res.json();
  EXPECT_EQ(v["os"], std::string(platform::osName()));
  ASSERT_FALSE(v["disks"].empty());
  std::set<std::string> mounts;
  for (const auto& d : v["disks"]) {
    EXPECT_TRUE(mounts.insert(d["mount"].get<std::string>()).second) << d["mount"];
    EXPECT_FALSE(d["device"].get<std::string>().empty());
    EXPECT_FALSE(d["fstype"].get<std::string>().empty());
    EXPECT_LE(d["used"].get<std::uint64_t>(), d["total"].get<std::uint64_t>());
    EXPECT_LE(d["free"].get<std::uint64_t>(), d["total"].get<std::uint64_t>());
    EXPECT_GE(d["percent"].get<double>(), 0);
    EXPECT_LE(d["percent"].get<double>(), 100);
  }
  // Pseudo file systems are no disks.
  EXPECT_EQ(mounts.count("/proc"), 0u);
  EXPECT_EQ(mounts.count("/dev/shm"), 0u);
}

// The used share as df works it out from statvfs: used blocks over used
// and available ones, so the blocks kept for root count for neither.
double dfPercent(const std::string& path) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(path.c_str(), &st), 0) << path;
  const double used = static_cast<double>(st.f_blocks - st.f_bfree);
  const double avail = static_cast<double>(st.f_bavail);
  return used + avail == 0 ? 0 : used * 100 / (used + avail);
}

TEST_F(SysinfoHttp, DiskPercentIsUsedOverUsedAndAvailableAsDfCountsIt) {
  auto disks = c.get("/api/system/disks").json()["disks"];
  ASSERT_FALSE(disks.empty());
  // Others write to these disks meanwhile: a small drift is no fault, the
  // share of the whole (reserved blocks included) would be.
  for (const auto& d : disks) {
    const std::string mount = d["mount"];
    EXPECT_NEAR(d["percent"].get<double>(), dfPercent(mount), 0.2) << mount;
    const auto used = d["used"].get<std::uint64_t>(), free = d["free"].get<std::uint64_t>();
    if (used + free > 0) {
      EXPECT_NEAR(d["percent"].get<double>(), double(used) * 100 / double(used + free), 0.051)
          << mount;
    }
  }
  auto disk = c.get("/api/sysinfo").json()["sys"]["disk"];
  EXPECT_NEAR(disk["percent"].get<double>(), dfPercent(ts.root().string()), 0.2);
}

TEST_F(SysinfoHttp, SystemRecordHasItsSections) {
  auto first = c.get("/api/sysinfo");
  ASSERT_EQ(first.status, 200) << first.body;
  Load cpu({"/bin/sh", "-c", "while :; do :; done"});
  std::this_thread::sleep_for(500ms);
  auto sys = c.get("/api/sysinfo").json()["sys"];

  EXPECT_GE(sys["cpu"]["cores"].get<int>(), 1);
  ASSERT_TRUE(sys["cpu"].contains("percent")) << sys["cpu"];
  EXPECT_GT(sys["cpu"]["percent"].get<double>(), 0);
  EXPECT_LE(sys["cpu"]["percent"].get<double>(), 100);
  EXPECT_GT(sys["memory"]["total"].get<std::uint64_t>(),
            sys["memory"]["available"].get<std::uint64_t>());
  EXPECT_EQ(
      sys["memory"]["used"].get<std::uint64_t>() + sys["memory"]["available"].get<std::uint64_t>(),
      sys["memory"]["total"].get<std::uint64_t>());
  EXPECT_TRUE(sys["swap"].contains("total"));
  EXPECT_EQ(sys["disk"]["path"], platform::pathToUtf8(ts.root()));
  EXPECT_GT(sys["disk"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(sys["network"]["interfaces"], 1);
  EXPECT_TRUE(sys["network"].contains("bytesRecv"));
  EXPECT_TRUE(sys["load"].contains("load1"));

  const auto& s = sys["system"];
  EXPECT_EQ(s["arch"], std::string(platform::osName()) + "/" + std::string(platform::archName()));
  EXPECT_EQ(s["os"], std::string(platform::osName()));
  EXPECT_FALSE(s["hostname"].get<std::string>().empty());
  EXPECT_FALSE(s["kernelVersion"].get<std::string>().empty());
  EXPECT_FALSE(s["runtimeVersion"].get<std::string>().empty());
  EXPECT_GT(s["uptime"].get<std::uint64_t>(), 0u);
  EXPECT_GT(s["procs"].get<std::uint64_t>(), 1u);
  EXPECT_GT(s["panelAlloc"].get<std::uint64_t>(), 0u);
  EXPECT_GE(s["panelSys"].get<std::uint64_t>(), s["panelAlloc"].get<std::uint64_t>());
  // The panel serves from this process: its resident size is this one's,
  // which the allocator's figures alone fall far short of here.
  const auto resident = s["panelResident"].get<std::uint64_t>();
  std::ifstream status("/proc/self/status");
  std::uint64_t rssKB = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rssKB = std::stoull(line.substr(6));
  }
  ASSERT_GT(rssKB, 0u);
  EXPECT_GT(resident, rssKB * 1024 / 2);
  EXPECT_LT(resident, rssKB * 1024 * 2);
  EXPECT_EQ(s["panelAllocWhole"], false) << "glibc counts no thread's arena";
}

TEST_F(SysinfoHttp, RoutesNeedASession) {
  auto anon = ts.client();
  for (const char* path : {"/api/sysinfo", "/api/system/processes", "/api/system/disks"}) {
    EXPECT_EQ(anon.get(path).status, 401) << path;
  }
}

}  // namespace
}  // namespace vq::features::sysinfo
