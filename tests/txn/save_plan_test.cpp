// A change that fails after the Nginx set was generated puts back every
// file the generation wrote, made or removed, from what its writes
// recorded (no copy of the folder is taken first).

#include "txn/save_plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "gen/gen.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::txn {
namespace {

namespace fs = std::filesystem;
using vq::test::readAll;
using vq::test::writeAll;

config::Site site(std::string id, std::string name) {
  config::Site s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.domain = s.name + ".test";
  s.root = "www/" + s.name;
  s.port = 8081;
  return s;
}

// The bytes and mode of every file of the Nginx set.
std::map<std::string, std::pair<std::string, fs::perms>> nginxSet(const fs::path& root,
                                                                  const config::Config& c) {
  std::map<std::string, std::pair<std::string, fs::perms>> out;
  const auto keep = [&](const fs::path& p) {
    out[p.string()] = {readAll(p), fs::status(p).permissions() & fs::perms::mask};
  };
  keep(c.nginxConf(root));
  for (const fs::path& dir : {c.nginxVhostDir(root), c.nginxVhostDir(root) / "extra"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) keep(e.path());
    }
  }
  return out;
}

TEST(SavePlan, AFailedStepPutsBackWhatTheGenerationWroteMadeAndRemoved) {
  test::TempDir dir;
  const fs::path root = dir.path();
  config::Config cfg;
  cfg.sites = {site("000000000001", "kept"), site("000000000002", "hand"),
               site("000000000003", "gone")};
  cfg.sites[1].confEdited = true;
  cfg.sites[2].extra = "gzip on;";
  ASSERT_TRUE(gen::generateNginx(root, cfg));
  // A hand edit without the site's access log line: the generation adds it.
  const fs::path hand = gen::siteConfPath(root, cfg, cfg.sites[1]);
  writeAll(hand, "server {\n    listen 8081;\n    server_name hand.test;\n}\n");
  fs::permissions(hand, fs::perms(0600));
  const auto before = nginxSet(root, cfg);
  const config::Config previous = cfg;

  const SavePlan plan{
      .apply =
          [](config::Config& c) {
            c.sites[0].domain = "kept.test other.test";
            c.sites.push_back(site("000000000004", "new"));
            std::erase_if(c.sites, [](const config::Site& s) { return s.name == "gone"; });
          },
      .steps = {regenNginxStep("配置重建失败: "),
                {"写入失败: ",
                 [](const fs::path&, const config::Config&) -> Status { return fail("磁盘已满"); },
                 nullptr, false, false}},
  };
  auto saved = commitPlan(root, cfg, plan);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "写入失败: 磁盘已满");

  EXPECT_EQ(nginxSet(root, cfg), before);
  EXPECT_FALSE(fs::exists(gen::siteConfPath(root, cfg, site("", "new"))));
  EXPECT_EQ(cfg.sites.size(), previous.sites.size());
  EXPECT_EQ(cfg.sites[0], previous.sites[0]);

  // The same plan without the failing step keeps what it wrote.
  SavePlan kept = plan;
  kept.steps.pop_back();
  ASSERT_TRUE(commitPlan(root, cfg, kept));
  EXPECT_FALSE(fs::exists(gen::siteConfPath(root, cfg, site("", "gone"))));
  EXPECT_NE(readAll(hand).find("access-hand.log"), std::string::npos);
  EXPECT_NE(readAll(gen::siteConfPath(root, cfg, cfg.sites[0])).find("other.test"),
            std::string::npos);
}

// Past a few hundred sites the files are written by several threads; what
// each thread's writes replaced comes back all the same.
TEST(SavePlan, ManySitesComeBackWhateverThreadWroteThem) {
  test::TempDir dir;
  const fs::path root = dir.path();
  config::Config cfg;
  for (int i = 0; i < 600; ++i) {
    cfg.sites.push_back(site(fmt::format("{:012x}", i + 1), fmt::format("site{:03}", i)));
  }
  ASSERT_TRUE(gen::generateNginx(root, cfg));
  const auto before = nginxSet(root, cfg);
  const SavePlan plan{
      .apply =
          [](config::Config& c) {
            for (auto& s : c.sites) s.domain += " more.test";
          },
      .steps = {regenNginxStep("配置重建失败: "),
                {"写入失败: ",
                 [](const fs::path&, const config::Config&) -> Status { return fail("磁盘已满"); },
                 nullptr, false, false}},
  };
  ASSERT_FALSE(commitPlan(root, cfg, plan));
  EXPECT_EQ(nginxSet(root, cfg), before);
}

}  // namespace
}  // namespace vq::txn
