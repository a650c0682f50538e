// The Windows side of the host metrics reader, against a child that the
// test starts and loads.
#include "platform/host_metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support.h"

namespace vq::platform {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using wintest::TempDir;

// Each call takes a new listing, so two calls compare two moments. A listing that fails is
// recorded as a test failure and gives nullopt; a pid that is merely absent gives nullopt without
// a failure.
std::optional<ProcessReading> readingOf(int pid) {
  auto all = readProcesses();
  EXPECT_TRUE(all) << (all ? "" : all.error().message);
  if (!all) return std::nullopt;
  for (const auto& p : *all) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

TEST(HostMetrics, ALoadedChildIsListedByNameAndEndsAtOnce) {
  TempDir dir;
  LaunchSpec spec;
  spec.program = wintest::childProgram();
  spec.args = {"busy", (dir.path() / "busy.bin").string()};
  spec.output = StreamMode::kNull;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  std::this_thread::sleep_for(300ms);

  // Wine gives another process's times and I/O counters only as they were
  // at its start, so the growth of the times is checked on this process.
  auto child = readingOf(proc->pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->name, wintest::childProgram().filename().string());
  EXPECT_TRUE(child->cpuSeconds);
  EXPECT_GT(child->rss, 0u);

  int self = static_cast<int>(::GetCurrentProcessId());
  auto before = readingOf(self);
  ASSERT_TRUE(before && before->cpuSeconds);
  auto until = std::chrono::steady_clock::now() + 300ms;
  // volatile keeps the compiler from dropping the loop, which has to use up processor time for the
  // strict comparison below to hold.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto after = readingOf(self);
  ASSERT_TRUE(after && after->cpuSeconds);
  // Strictly greater: 300 ms of spinning must show as a difference, so a figure that stays the
  // same fails.
  EXPECT_GT(*after->cpuSeconds, *before->cpuSeconds);

  EXPECT_TRUE(processExists(proc->pid()));
  EXPECT_EQ(processName(proc->pid()), child->name);
  auto started = processStartTime(proc->pid());
  // The stamp is read while the child still runs. It goes first into a kill with a wrong stamp
  // (+1), which must leave the child running, then into one with the right stamp.
  ASSERT_TRUE(started);
  // Another start stamp is what a pid reused since the listing shows.
  auto other = killListedProcess(proc->pid(), *started + 1, 3s);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, ListedKill::changed);
  EXPECT_TRUE(processExists(proc->pid()));
  auto killed = killListedProcess(proc->pid(), *started, 3s);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(*killed, ListedKill::ended);
  EXPECT_FALSE(processIsSystemCritical(proc->pid()));
  auto st = proc->wait();
  ASSERT_TRUE(st);
  // A child ended by force must not report success.
  EXPECT_FALSE(st->success());
  EXPECT_FALSE(processExists(proc->pid()));
}

TEST(HostMetrics, DrivesAreListedOnceWithTheirSpace) {
  auto parts = readPartitions(fs::temp_directory_path());
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_FALSE(parts->empty());
  std::set<std::string> mounts;
  for (const auto& p : *parts) {
    // insert gives false in second for a mount already in the set, so a drive listed twice fails
    // here.
    EXPECT_TRUE(mounts.insert(p.mount).second) << p.mount;
    // A mount is the letter and the colon alone, such as "C:", with no backslash after it.
    EXPECT_EQ(p.mount.size(), 2u) << p.mount;
    EXPECT_EQ(p.mount[1], ':') << p.mount;
  }
  TempDir dir;
  auto usage = readSpaceUsage(dir.path());
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_GT(usage->total, 0u);
  EXPECT_LE(usage->used, usage->total);
  EXPECT_FALSE(readSpaceUsage(dir.path() / "missing" / "deeper"));
}

TEST(HostMetrics, TheMachineFigures) {
  auto cpu = readCpuTimes();
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_GT(cpu->total, 0);
  EXPECT_LE(cpu->busy, cpu->total);
  EXPECT_GE(availableProcessors(), 1);
  auto mem = readMemory();
  ASSERT_TRUE(mem) << mem.error().message;
  EXPECT_GT(mem->total, 0u);
  // The two parts must add up to the total exactly, with nothing left unaccounted for.
  EXPECT_EQ(mem->used + mem->available, mem->total);
  auto host = readHost();
  ASSERT_TRUE(host) << host.error().message;
  EXPECT_FALSE(host->hostname.empty());
  EXPECT_EQ(host->os, "windows");
  EXPECT_GT(host->procs, 0u);
  // Windows keeps no load averages, so the reader has to give nothing here instead of zeros.
  EXPECT_FALSE(readLoadAverages());
  EXPECT_GT(readAllocator().system, 0u);
}

}  // namespace
}  // namespace vq::platform
