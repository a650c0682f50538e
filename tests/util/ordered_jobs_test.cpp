// Jobs side by side, answered as one after another: the lowest failing
// number wins and every job before it has run.

#include "util/ordered_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

TEST(OrderedJobs, TheLowestFailureWinsAndEverythingBeforeItRan) {
  struct Case {
    const char* what;
    unsigned helpers;
    std::size_t count;
    std::set<std::size_t> failing;
    bool throws;
    std::string want;  // the failure's message, empty for none
  } cases[] = {
      {"all succeed", 3, 500, {}, false, ""},
      {"no helpers", 0, 50, {7, 3}, false, "job 3"},
      {"one failure", 3, 500, {250}, false, "job 250"},
      {"several", 3, 500, {400, 120, 121, 499}, false, "job 120"},
      {"the first job", 3, 500, {0, 1}, false, "job 0"},
      {"an exception", 2, 100, {42}, true, "job 42"},
      {"nothing to run", 3, 0, {}, false, ""},
  };
  for (const auto& c : cases) {
    OrderedJobs jobs(c.helpers);
    // Twice over the same runner: helpers serve one run after another.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::atomic<int>> ran(c.count);
      auto st = jobs.run(c.count, [&](std::size_t k) -> Status {
        ran[k].fetch_add(1);
        if (!c.failing.contains(k)) return {};
        if (c.throws) throw std::runtime_error("job " + std::to_string(k));
        return fail("job " + std::to_string(k));
      });
      if (c.want.empty()) {
        EXPECT_TRUE(st) << c.what << ": " << st.error().message;
      } else {
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().message, c.want) << c.what;
      }
      const std::size_t first = c.failing.empty() ? c.count : *c.failing.begin();
      for (std::size_t k = 0; k < c.count; ++k) {
        if (k <= first) {
          EXPECT_EQ(ran[k].load(), 1) << c.what << ": job " << k;
        } else {
          EXPECT_LE(ran[k].load(), 1) << c.what << ": job " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vq
