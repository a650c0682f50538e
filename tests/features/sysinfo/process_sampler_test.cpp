// The arithmetic between two listings, the sort and the cut-off rules, on
// readings given by hand.

#include <gtest/gtest.h>

#include "features/sysinfo/disk_list.h"
#include "features/sysinfo/kill_rules.h"
#include "features/sysinfo/process_list.h"

namespace vq::features::sysinfo {
namespace {

using vq::platform::ProcessReading;
using namespace std::chrono_literals;

// Checks the process list, its sorting, the disk rows and the rules for ending a process on
// readings made up by hand. ProcessSampler remembers each pid's last reading, so the order of the
// sample calls decides what a rate is measured against. Times are passed in and not waited for,
// which makes the elapsed time exact and the expected numbers fixed. The sorting, disk and kill
// functions are given all they need as arguments.
constexpr std::uint64_t kMiB = 1024 * 1024;

// An empty cpu stands for a processor time that could not be read, which is not the same as 0
// seconds used.
ProcessReading reading(int pid, std::optional<double> cpu, std::uint64_t rd, std::uint64_t wr,
                       std::uint64_t rss = 0) {
  return ProcessReading{.pid = pid,
                        .name = "p" + std::to_string(pid),
                        .cpuSeconds = cpu,
                        .rss = rss,
                        .readBytes = rd,
                        .writtenBytes = wr};
}

TEST(ProcessSampler, RatesComeFromTheGrowthSinceThePreviousListing) {
  struct Case {
    const char* what;
    ProcessReading before, after;
    std::chrono::milliseconds elapsed;
    double cpu, rx, tx;
  };
  // In the first case 1 second of processor time over 2 seconds is 50 %, and 4 MiB read over 2
  // seconds is 2 MiB a second. The share is of one processor and has no upper limit: 4 seconds in
  // 2 give 200. A missing or falling counter, or no elapsed time, gives 0 and never a negative or
  // infinite rate. The disk rates are still worked out when the processor time is missing.
  const Case cases[] = {
      {"busy half a processor, reading and writing", reading(10, 1.0, 1000, 0),
       reading(10, 2.0, 1000 + 4 * kMiB, 2 * kMiB), 2000ms, 50.0, 2.0 * kMiB, 1.0 * kMiB},
      {"two processors' worth", reading(11, 5.0, 0, 0), reading(11, 9.0, 0, 0), 2000ms, 200.0, 0,
       0},
      {"counters that went down (a reused pid) give 0", reading(12, 9.0, 5000, 5000),
       reading(12, 1.0, 10, 10), 1000ms, 0, 0, 0},
      {"CPU time not readable now", reading(13, 1.0, 0, 0), reading(13, std::nullopt, 0, 100),
       1000ms, 0, 0, 100},
      {"CPU time not readable before", reading(14, std::nullopt, 0, 0), reading(14, 3.0, 0, 0),
       1000ms, 0, 0, 0},
      {"no time passed", reading(15, 1.0, 0, 0), reading(15, 2.0, 100, 100), 0ms, 0, 0, 0},
      {"rounded to one decimal", reading(16, 0.0, 0, 0), reading(16, 0.123456, 0, 0), 1000ms, 12.3,
       0, 0},
  };
  for (const auto& c : cases) {
    // A new sampler for each case, so the first listing has nothing to measure against and must
    // show 0 throughout.
    features::sysinfo::ProcessSampler s;
    auto t0 = features::sysinfo::Clock::now();
    auto first = s.sample({c.before}, 0, t0);
    ASSERT_EQ(first.size(), 1u) << c.what;
    EXPECT_EQ(first[0].cpuPercent, 0) << c.what;
    EXPECT_EQ(first[0].rxRate, 0) << c.what;
    EXPECT_EQ(first[0].txRate, 0) << c.what;
    auto second = s.sample({c.after}, 0, t0 + c.elapsed);
    ASSERT_EQ(second.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(second[0].cpuPercent, c.cpu) << c.what;
    EXPECT_DOUBLE_EQ(second[0].rxRate, c.rx) << c.what;
    EXPECT_DOUBLE_EQ(second[0].txRate, c.tx) << c.what;
  }
}

TEST(ProcessSampler, EachListingMeasuresAgainstTheLastOne) {
  features::sysinfo::ProcessSampler s;
  auto t0 = features::sysinfo::Clock::now();
  s.sample({reading(1, 0.0, 0, 0)}, 0, t0);
  s.sample({reading(1, 1.0, 0, 0)}, 0, t0 + 1s);
  // Half a second of processor time since the second listing, over one second, is 50 %. Measured
  // from the first listing it would be 1.5 over 2 seconds, or 75 %.
  auto third = s.sample({reading(1, 1.5, 0, 0)}, 0, t0 + 2s);
  EXPECT_DOUBLE_EQ(third[0].cpuPercent, 50.0);
}

TEST(ProcessSampler, MemoryShareIsOfThePhysicalMemory) {
  features::sysinfo::ProcessSampler s;
  // 256 of 1024 MiB is 25 %, while a single byte rounds down to 0.0.
  auto rows = s.sample({reading(1, 0.0, 0, 0, 256 * kMiB), reading(2, 0.0, 0, 0, 1)}, 1024 * kMiB,
                       features::sysinfo::Clock::now());
  EXPECT_DOUBLE_EQ(rows[0].memPercent, 25.0);
  EXPECT_DOUBLE_EQ(rows[1].memPercent, 0.0);
  EXPECT_EQ(rows[0].rss, 256 * kMiB);
  // A total of 0 means the physical memory is not known; the share is then 0 instead of a division
  // by zero.
  auto unknown = s.sample({reading(1, 0.0, 0, 0, 256 * kMiB)}, 0, features::sysinfo::Clock::now());
  EXPECT_DOUBLE_EQ(unknown[0].memPercent, 0.0);
}

TEST(ProcessSampler, SamplesOfEndedProcessesArePrunedOnceTheyOutnumberTheLiving) {
  features::sysinfo::ProcessSampler s;
  auto t = features::sysinfo::Clock::now();
  std::vector<ProcessReading> many;
  for (int pid = 1; pid <= 10; ++pid) many.push_back(reading(pid, 0.0, 0, 0));
  s.sample(many, 0, t);
  // Ten samples are not more than twice the five rows, so the limit itself still keeps them.
  s.sample({many.begin(), many.begin() + 5}, 0,
           t + 1s);  // 10 samples, 5 rows: kept
  EXPECT_EQ(s.sampleCountForTest(), 10u);
  s.sample({many.begin(), many.begin() + 4}, 0, t + 2s);  // 10 > 2 * 4: pruned
  EXPECT_EQ(s.sampleCountForTest(), 4u);
  // A pid back after its sample was pruned starts again from 0.
  auto back = s.sample({reading(9, 100.0, 0, 0)}, 0, t + 3s);
  // The sample pruned above had 0 seconds. Had it been kept, 100 seconds of growth over 3 seconds
  // would show as more than 3000 %.
  EXPECT_EQ(back[0].cpuPercent, 0);
}

TEST(SortRows, KeysAndOrders) {
  // The values are set so that cpu, mem, rss and tx each put the rows in a different order; a key
  // that read the wrong one of these columns would be noticed.
  std::vector<features::sysinfo::ProcRow> rows = {
      {.pid = 1, .cpuPercent = 5, .memPercent = 1, .rss = 300, .rxRate = 10, .txRate = 7},
      {.pid = 2, .cpuPercent = 1, .memPercent = 9, .rss = 100, .rxRate = 30, .txRate = 8},
      {.pid = 3, .cpuPercent = 9, .memPercent = 5, .rss = 200, .rxRate = 20, .txRate = 6},
  };
  struct Case {
    std::string_view key;
    bool ascending;
    std::vector<int> pids;
  };
  // An empty or unknown key gives the same order as mem and still follows the direction asked for.
  const Case cases[] = {
      {"cpu", false, {3, 1, 2}}, {"cpu", true, {2, 1, 3}},  {"mem", true, {1, 3, 2}},
      {"mem", false, {2, 3, 1}}, {"rss", false, {1, 3, 2}}, {"tx", false, {2, 1, 3}},
      {"rx", false, {2, 3, 1}},  {"", false, {2, 3, 1}},    {"bogus", true, {1, 3, 2}},
  };
  for (const auto& c : cases) {
    // sortRows works in place, so each case sorts its own copy from the same starting order.
    auto sorted = rows;
    features::sysinfo::sortRows(sorted, c.key, c.ascending);
    std::vector<int> pids;
    for (const auto& r : sorted) pids.push_back(r.pid);
    EXPECT_EQ(pids, c.pids) << c.key << (c.ascending ? " asc" : " desc");
  }
}

TEST(DiskRows, AMountPointListedTwiceIsShownOnceAndUnreadableUsageIsZero) {
  std::vector<platform::Partition> parts = {
      {"/", "/dev/vda1", "ext4"},
      {"/media/cd", "/dev/sr0", "iso9660"},
      {"/", "/dev/vda1", "ext4"},  // the same mount point again (a bind mount)
      {"/data", "/dev/vdb", "xfs"},
      {"/data", "/dev/vdc", "xfs"},  // mounted over: the first entry stands
  };
  // The usage comes from a function passed in, so no real disk is asked. When it fails, the mount
  // point keeps its row with zeros and is not dropped.
  auto rows = features::sysinfo::diskRows(
      parts, [](const std::string& mount) -> Result<platform::SpaceUsage> {
        if (mount == "/media/cd") return fail("no medium");
        // Used and free add up to 950, less than the total. The percentage is 250 / 950 = 26.3;
        // taken from the total it would be 25.
        return platform::SpaceUsage{.total = 1000, .used = 250, .free = 700};
      });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].mount, "/");
  // Of the 950 bytes an ordinary user can have, as df counts: the other 50
  // are kept for root.
  EXPECT_DOUBLE_EQ(rows[0].percent, 26.3);
  EXPECT_EQ(rows[1].mount, "/media/cd");
  EXPECT_EQ(rows[1].device, "/dev/sr0");
  EXPECT_EQ(rows[1].total + rows[1].used + rows[1].free, 0u);
  EXPECT_EQ(rows[1].percent, 0);
  EXPECT_EQ(rows[2].mount, "/data");
  // The first device listed for /data; /dev/vdc must not replace it.
  EXPECT_EQ(rows[2].device, "/dev/vdb");
}

TEST(KillRules, IdentifiersAndRefusals) {
  struct Case {
    std::string_view text;
    std::optional<int> pid;
  };
  // The whole text must be digits, with no sign, blank or trailing letters, and the number must be
  // above 0. 2147483647 is the largest 32-bit int; one more is refused and does not wrap round to
  // a negative pid.
  const Case cases[] = {
      {"1234", 1234},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {" 12", std::nullopt},
      {"", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(features::sysinfo::parseKillPid(c.text), c.pid) << c.text;

  // Pid 1 is refused, and so is a pid equal to the second argument; its neighbour 501 is allowed.
  EXPECT_TRUE(features::sysinfo::refusedKill(1, 500));
  EXPECT_TRUE(features::sysinfo::refusedKill(500, 500));
  EXPECT_FALSE(features::sysinfo::refusedKill(501, 500));
}

}  // namespace
}  // namespace vq::features::sysinfo
