// Every route that reads, writes or deletes what the panel keeps under the
// root refuses a link that leads out of the root, as the file manager does:
// nothing elsewhere is served, written, moved or emptied.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "features/certs/openssl_cli.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/links.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vq::fileops {
namespace {

using vq::test::TempDir;
using vq::test::writeAll;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

TEST(ConfineToRoot, PathsThePanelBuilt) {
  VQ_REQUIRE_SYMLINKS();
  TempDir base, outside;
  const std::filesystem::path root = base.path() / "root";
  std::filesystem::create_directories(root / "panel" / "logs");
  writeAll(outside.path() / "secret", std::string(kSecret));
  writeAll(root / "panel" / "logs" / "plain.log", "x");
  writeAll(root / "data.txt", "x");
  std::filesystem::create_symlink(outside.path() / "secret", root / "panel" / "logs" / "out.log");
  std::filesystem::create_symlink("../../data.txt", root / "panel" / "logs" / "in.log");
  std::filesystem::create_symlink(outside.path(), root / "panel" / "linked");
  std::filesystem::create_symlink(root / "panel", root / "panel-again");
  struct Case {
    std::filesystem::path path;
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
    auto got = fileops::confineToRoot(root, c.path);
    EXPECT_EQ(static_cast<bool>(got), c.allowed) << c.path;
    if (got) {
      EXPECT_EQ(*got, fileops::cleanPath(c.path)) << c.path;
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
      ASSERT_TRUE(ts.shared().cfg.ensureDirs(ts.root()));
    }
    writeAll(outside.path() / "secret.log", std::string(kSecret) + "\n");
    writeAll(outside.path() / "1.log", std::string(kSecret) + "\n");
  }

  // Replaces the file or folder at p by a link to what lies outside.
  void linkOut(const std::filesystem::path& p, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

  // A site of its own, with its Nginx file: the site's id.
  std::string createSite(const std::string& name, const std::string& domain) {
    auto res = c.post("/api/sites", json::write({{"name", name}, {"domain", domain}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["site"]["id"];
  }

  // The names in a folder, sorted, with each file's content.
  std::string folderText(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      files[e.path().lexically_relative(dir).string()] =
          e.is_regular_file() ? test::readAll(e.path()) : "/";
    }
    std::string out;
    for (const auto& [name, text] : files) out += name + "=" + text + ";";
    return out;
  }

  test::TestServer ts;
  test::HttpClient c = ts.loggedInClient();
  TempDir outside;
};

TEST_F(ConfinedReaders, LinksOutOfTheRootAreRefusedByEveryReader) {
  VQ_REQUIRE_SYMLINKS();
  const std::filesystem::path logs = ts.root() / "panel" / "logs";
  auto files = c.get("/api/config").json()["files"];
  ASSERT_TRUE(files.is_object()) << files;
  auto task = c.post("/api/cron/tasks",
                     R"({"name":"t","type":"script_cmd","cron":"0 0 * * *","enabled":false,)"
                     R"("scriptContent":"echo hi"})");
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string taskId = task.json()["task"]["id"];
  const std::string siteId = createSite("linked", "link.test");
  const std::filesystem::path vhost = platform::pathFromUtf8(
      c.get("/api/sites/" + siteId + "/nginx").json()["path"].get<std::string>());

  struct Case {
    std::string target;           // the reading route
    std::filesystem::path place;  // what is replaced by a link
    bool folder;                  // the link leads to the outside folder, else to the file
  };
  const Case cases[] = {
      {"/api/logs/php", logs / "php.log", false},
      {"/api/logs/redis", logs / "redis.log", false},
      {"/api/logs/nginx-error", logs / "nginx-error.log", false},
      {"/api/config/file?name=redis", platform::pathFromUtf8(files["redis"].get<std::string>()),
       false},
      {"/api/config/file?name=php", platform::pathFromUtf8(files["php"].get<std::string>()), false},
      {"/api/waf/log", logs / "waf-attack.log", false},
      {"/api/cron/tasks/" + taskId + "/runs", logs / "cron" / taskId, true},
      {"/api/cron/tasks/" + taskId + "/runs/1", logs / "cron" / taskId, true},
      {"/api/sites/" + siteId + "/nginx", vhost, false},
      {"/api/certs/domain?domain=link.test", ts.root() / "panel" / "certs" / "link.test.pem",
       false},
      {"/api/audit", logs / "audit.log", false},
      {"/api/tomcat/apps", ts.root() / "java" / "webapps", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    // A plain file (or folder) in its place is read.
    std::error_code ec;
    std::filesystem::remove_all(k.place, ec);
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
    std::filesystem::remove(k.place, ec);
  }
}

}  // namespace
}  // namespace vq::fileops

namespace vq::fileops {
namespace {

// A run log that a link in the task's folder leads out of the root is not
// listed, nor read; the statistics pass is tested beside the statistics.
TEST_F(ConfinedReaders, ALinkedRunLogIsNotListed) {
  VQ_REQUIRE_SYMLINKS();
  auto task = c.post("/api/cron/tasks",
                     R"({"name":"t","type":"script_cmd","cron":"0 0 * * *","enabled":false,)"
                     R"("scriptContent":"echo hi"})");
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string id = task.json()["task"]["id"];
  const std::filesystem::path dir = ts.root() / "panel" / "logs" / "cron" / id;
  test::writeAll(dir / "20261201-000000.log", "inside\n");
  std::filesystem::create_symlink(outside.path() / "secret.log", dir / "20261202-000000.log");

  auto runs = c.get("/api/cron/tasks/" + id + "/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  EXPECT_EQ(runs.json()["total"], 1) << runs.body;
  EXPECT_EQ(runs.json()["runs"][0]["id"], "20261201-000000") << runs.body;
  auto one = c.get("/api/cron/tasks/" + id + "/runs/20261202-000000");
  EXPECT_EQ(one.status, 404) << one.body;
  EXPECT_EQ(one.body.find(kSecret), std::string::npos) << one.body;
}

// Routes that write, move or delete: each meets a link out of the root in
// place of the folder or file it works on, answers its refusal, and leaves
// the outside folder exactly as it was.
TEST_F(ConfinedReaders, LinksOutOfTheRootAreNeverWrittenMovedOrEmptied) {
  VQ_REQUIRE_SYMLINKS();
  const std::filesystem::path root = ts.root();
  const std::filesystem::path logs = root / "panel" / "logs";
  test::writeAll(outside.path() / "app" / "index.jsp", "outside app\n");
  test::writeAll(outside.path() / "linked" / "index.html", "outside site\n");
  const std::string siteId = createSite("linked", "link.test");
  const std::filesystem::path vhost = platform::pathFromUtf8(
      c.get("/api/sites/" + siteId + "/nginx").json()["path"].get<std::string>());
  auto task = c.post("/api/cron/tasks",
                     R"({"name":"t","type":"script_cmd","cron":"0 0 * * *","enabled":false,)"
                     R"("scriptContent":"echo hi"})");
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string taskId = task.json()["task"]["id"];
  test::writeAll(root / "www" / "keep.txt", "keep\n");

  test::TempDir keys{"vq-linkkeys"};
  const server::certtest::OpenSSL ssl{keys.path()};
  const server::certtest::Pem pair =
      ssl.selfSigned("link", "ec -pkeyopt ec_paramgen_curve:P-256", "link.test");
  const std::string pasted =
      json::write({{"domain", "link.test"}, {"cert", pair.cert}, {"key", pair.key}});
  const std::string upload = test::formBody({{"file", "a.war", "PK war"}});

  struct Case {
    std::string name;
    std::filesystem::path place;  // replaced by a link to the outside folder (or its secret.log)
    bool folder;
    std::function<test::HttpResponse()> request;
    int status;
    std::string error;  // the answer's error; empty: not checked
  };
  const Case cases[] = {
      {"clear the bin", root / "panel" / "recycle", true,
       [&] { return c.post("/api/recycle/clear"); }, 500, "清空回收站失败: 非法路径"},
      {"list the bin", root / "panel" / "recycle", true, [&] { return c.get("/api/recycle"); }, 500,
       "读取回收站失败: 非法路径"},
      {"purge from the bin", root / "panel" / "recycle", true,
       [&] { return c.del("/api/recycle", R"({"ids":["app"]})"); }, 500,
       "成功彻底删除 0 项；失败：app: 非法路径; "},
      {"restore from the bin", root / "panel" / "recycle", true,
       [&] { return c.post("/api/recycle/restore", R"({"ids":["app"]})"); }, 500,
       "成功恢复 0 项；失败：app: 非法路径; "},
      {"delete a file into the bin", root / "panel" / "recycle", true,
       [&] { return c.del("/api/files?path=/www/keep.txt"); }, 500, "移入回收站失败: 非法路径"},
      {"delete an application", root / "java" / "webapps", true,
       [&] { return c.del("/api/tomcat/apps/app"); }, 400, "非法路径"},
      {"deploy an application", root / "java" / "webapps", true,
       [&] {
         return c.request("POST", "/api/tomcat/deploy", upload,
                          {{"Content-Type", test::kFormType}});
       },
       400, "非法路径"},
      {"stage a deployment", root / "java" / "temp", true,
       [&] {
         return c.request("POST", "/api/tomcat/deploy", upload,
                          {{"Content-Type", test::kFormType}});
       },
       400, "非法路径"},
      {"delete a site with its folder", root / "www", true,
       [&] { return c.del("/api/sites/" + siteId + "?files=1"); }, 500,
       "删除站点目录失败: 非法路径"},
      {"save a site's Nginx file", vhost, false,
       [&] { return c.put("/api/sites/" + siteId + "/nginx", R"({"content":"server {}\n"})"); },
       400, "非法路径"},
      {"save a pasted certificate", root / "panel" / "certs", true,
       [&] { return c.put("/api/certs/domain", pasted); }, 400, "非法路径"},
      {"deploy a certificate", root / "panel" / "certs" / "link.test.pem", false,
       [&] { return c.post("/api/certs/deploy", R"({"domain":"link.test"})"); }, 400, "非法路径"},
      {"run a task", logs / "cron" / taskId, true,
       [&] { return c.post("/api/cron/tasks/" + taskId + "/run"); }, 500, "非法路径"},
      // The audit entry of a signed-in write is dropped rather than written
      // through the link; the write itself is answered as always.
      {"record a write", logs / "audit.log", false,
       [&] { return c.put("/api/sites/" + siteId + "/closed", R"({"closed":false})"); }, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::writeAll(outside.path() / "secret.log", std::string(kSecret) + "\n");
    const std::string before = folderText(outside.path());
    // What stood in the place waits beside it.
    const std::filesystem::path aside = k.place.string() + ".aside";
    std::error_code ec;
    if (platform::entryExists(k.place)) std::filesystem::rename(k.place, aside);
    std::filesystem::create_directories(k.place.parent_path());
    std::filesystem::create_symlink(k.folder ? outside.path() : outside.path() / "secret.log",
                                    k.place);

    auto res = k.request();
    EXPECT_EQ(res.status, k.status) << res.body;
    if (!k.error.empty()) {
      EXPECT_EQ(res.json()["error"], k.error) << res.body;
    }
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << res.body;
    EXPECT_EQ(folderText(outside.path()), before);

    std::filesystem::remove(k.place);
    if (platform::entryExists(aside)) std::filesystem::rename(aside, k.place);
  }
  // Nothing was moved into the real bin either, and the file stayed.
  EXPECT_FALSE(std::filesystem::exists(root / "panel" / "recycle" / "app"));
  EXPECT_EQ(test::readAll(root / "www" / "keep.txt"), "keep\n");
}

}  // namespace
}  // namespace vq::fileops
