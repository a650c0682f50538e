// A site's code swapping folders of its own for links to a folder it may not
// touch, while the administrator deletes its folder to the bin and then
// clears the bin or deletes the entry for good: whatever the timing, the
// panel removes nothing outside what was deleted.

#include <gtest/gtest.h>

#include <filesystem>

#include "fileops/recycle.h"
#include "platform/links.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/swap_loop.h"

namespace vq::features::recycle {
namespace {

namespace fs = std::filesystem;
using vq::test::writeAll;

constexpr int kPairs = 8;
constexpr int kSecretFiles = 50;

int filesIn(const fs::path& folder) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(RecycleSwap, ALinkSwappedInDuringTheRemovalIsNeverFollowed) {
  test::TempDir outside;
  const fs::path secret = outside.path() / "secret";
  for (int i = 0; i < kSecretFiles; ++i) writeAll(secret / ("f" + std::to_string(i)), "keep");
  fs::permissions(secret, fs::perms::owner_all);
  test::TestServer ts;
  test::HttpClient c = ts.loggedInClient();

  // Thirty rounds of each way, each with eight pairs in play: a race that
  // showed in 2 of 30 rounds of one pair shows here with near certainty.
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const std::string rel = "www/site/victim" + std::to_string(round);
    const fs::path victim = ts.root() / rel;
    for (int i = 0; i < kPairs; ++i) {
      for (int f = 0; f < 3; ++f)
        writeAll(victim / ("d" + std::to_string(i)) / ("x" + std::to_string(f)), "x");
      fs::create_directory_symlink(secret, victim / ("l" + std::to_string(i)));
    }
    std::string id;
    test::HttpResponse res;
    {
      test::SwapLoop swap(victim, test::folderLinkPairs(kPairs));
      ASSERT_TRUE(swap.holding());
      auto del = c.del("/api/files?path=" + rel);
      ASSERT_EQ(del.status, 200) << del.body;
      auto listed = c.get("/api/recycle");
      ASSERT_EQ(listed.status, 200) << listed.body;
      ASSERT_EQ(listed.json()["total"], 1) << listed.body;
      id = listed.json()["items"][0]["id"];
      json::Value ids = json::Value::object();
      ids["ids"] = std::vector<std::string>{id};
      res = round % 2 == 0 ? c.post("/api/recycle/clear") : c.del("/api/recycle", json::write(ids));
    }
    ASSERT_EQ(filesIn(secret), kSecretFiles) << "round " << round << ": " << res.body;
    // Removed wholly, or said so with the entry kept for another try.
    const bool gone = !platform::entryExists(fileops::recycleItemPath(ts.root(), id));
    EXPECT_EQ(res.status, gone ? 200 : 500) << "round " << round << ": " << res.body;
    if (!gone) {
      EXPECT_EQ(c.get("/api/recycle").json()["total"], 1) << res.body;
      auto again = c.post("/api/recycle/clear");
      ASSERT_EQ(again.status, 200) << again.body;
    }
  }
  EXPECT_EQ(filesIn(secret), kSecretFiles);
}

}  // namespace
}  // namespace vq::features::recycle
