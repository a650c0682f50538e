// Every route that reads a file the panel keeps under the root refuses one
// that a link leads out of the root, as the file manager does.

#include <gtest/gtest.h>

#include <string>

#include "fileops/files_paths.h"
#include "platform/file.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vq::server {
namespace {

using test::TempDir;
using test::writeAll;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

TEST(ConfineToRoot, PathsThePanelBuilt) {
  VQ_REQUIRE_SYMLINKS();
  TempDir base, outside;
  const fs::path root = base.path() / "root";
  fs::create_directories(root / "panel" / "logs");
  writeAll(outside.path() / "secret", std::string(kSecret));
  writeAll(root / "panel" / "logs" / "plain.log", "x");
  writeAll(root / "data.txt", "x");
  fs::create_symlink(outside.path() / "secret", root / "panel" / "logs" / "out.log");
  fs::create_symlink("../../data.txt", root / "panel" / "logs" / "in.log");
  fs::create_symlink(outside.path(), root / "panel" / "linked");
  fs::create_symlink(root / "panel", root / "panel-again");
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {root / "panel" / "logs" / "plain.log", true},
      {root / "panel" / "logs" / "missing.log", true},
      {root / "panel" / "logs" / "in.log", true},           // a link that stays inside
      {root / "panel-again" / "logs" / "plain.log", true},  // a folder link inside
      {root / "panel" / "logs" / "out.log", false},
      {root / "panel" / "linked" / "secret", false},  // a folder on the way leads out
      {root / "panel" / "linked", false},
      {outside.path() / "secret", true},  // outside by its text: configured elsewhere
  };
  for (const auto& c : cases) {
    auto got = confineToRoot(root, c.path);
    EXPECT_EQ(static_cast<bool>(got), c.allowed) << c.path;
    if (got) {
      EXPECT_EQ(*got, cleanPath(c.path)) << c.path;
    } else {
      EXPECT_EQ(got.error().message, "非法路径") << c.path;
    }
  }
}

class ConfinedReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(ts.shared().mu);
      ASSERT_TRUE(ts.shared().cfg.EnsureDirs(ts.root()));
    }
    writeAll(outside.path() / "secret.log", std::string(kSecret) + "\n");
    writeAll(outside.path() / "1.log", std::string(kSecret) + "\n");
  }

  // Replaces the file or folder at p by a link to what lies outside.
  void linkOut(const fs::path& p, const fs::path& target) {
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

  test::TestServer ts;
  test::HttpClient c = ts.loggedInClient();
  TempDir outside;
};

TEST_F(ConfinedReaders, LinksOutOfTheRootAreRefusedByEveryReader) {
  VQ_REQUIRE_SYMLINKS();
  const fs::path logs = ts.root() / "panel" / "logs";
  auto files = c.get("/api/config").json()["files"];
  ASSERT_TRUE(files.is_object()) << files;
  auto task = c.post("/api/cron/tasks",
                     R"({"name":"t","type":"script_cmd","cron":"0 0 * * *","enabled":false,)"
                     R"("scriptContent":"echo hi"})");
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string taskId = task.json()["task"]["id"];

  struct Case {
    std::string target;  // the reading route
    fs::path place;      // what is replaced by a link
    bool folder;         // the link leads to the outside folder, else to the file
  };
  const Case cases[] = {
      {"/api/logs/php", logs / "php.log", false},
      {"/api/logs/redis", logs / "redis.log", false},
      {"/api/logs/nginx-error", logs / "nginx-error.log", false},
      {"/api/config/file?name=redis", pathFromUtf8(files["redis"].get<std::string>()), false},
      {"/api/config/file?name=php", pathFromUtf8(files["php"].get<std::string>()), false},
      {"/api/waf/log", logs / "waf-attack.log", false},
      {"/api/cron/tasks/" + taskId + "/runs", logs / "cron" / taskId, true},
      {"/api/cron/tasks/" + taskId + "/runs/1", logs / "cron" / taskId, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    // A plain file (or folder) in its place is read.
    std::error_code ec;
    fs::remove_all(k.place, ec);
    if (k.folder) {
      writeAll(k.place / "1.log", "inside\n");
    } else {
      writeAll(k.place, "inside\n");
    }
    auto plain = c.get(k.target);
    EXPECT_NE(plain.status, 400) << plain.body;

    linkOut(k.place, k.folder ? outside.path() : outside.path() / "secret.log");
    auto res = c.get(k.target);
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << res.body;
    EXPECT_GE(res.status, 400) << res.body;
    if (!k.target.ends_with("/runs/1")) {
      EXPECT_EQ(res.json()["error"], "非法路径") << res.body;
    }
    fs::remove(k.place, ec);
  }
}

}  // namespace
}  // namespace vq::server
