// GET/PUT /api/config/file: the raw configuration-file editor, and the
// configuration query with the places of those files.
#include <string>

#include "gen/gen.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

// Checks the routes against the disk: paths come from a configuration copy, and the files found
// there are compared with what the routes accept and return. The tests cover refused writes that
// leave files alone, saves that keep bytes and mode, and the query that reports paths and Java
// folders. They depend on which files exist at a given moment, so several steps create or remove
// files first to set up the case that follows.
class ConfigFiles : public ServiceStack {};

TEST_F(ConfigFiles, RefusalsComeBeforeTheBody) {
  auto c = client();
  // The rows fix the order of the checks: name, then whether the file may be edited, then the
  // JSON, then the content. For nginx even "not json at all" gets the message about the generated
  // file. PHP in capitals is unknown, so names are matched by case. A missing content counts as
  // empty, while the number 7 is a format error.
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/config/file", R"({"content":"x"})", 400, "未知配置文件"},
      {"/api/config/file?name=bogus", R"({"content":"x"})", 400, "未知配置文件"},
      {"/api/config/file?name=PHP", R"({"content":"x"})", 400, "未知配置文件"},
      {"/api/config/file?name=nginx", R"({"content":"x"})", 400,
       "nginx.conf 由面板自动生成，请通过系统配置修改"},
      {"/api/config/file?name=nginx", "not json at all", 400,
       "nginx.conf 由面板自动生成，请通过系统配置修改"},
      {"/api/config/file?name=mysql", "not json", 400, "请求格式错误"},
      {"/api/config/file?name=mysql", R"({"content":7})", 400, "请求格式错误"},
      {"/api/config/file?name=mysql", R"({"content":" \n\t\r\n "})", 400, "内容不能为空"},
      {"/api/config/file?name=redis", R"({})", 400, "内容不能为空"},
  };
  const auto cfg = configCopy();
  const std::string nginxBefore = readAll(cfg.nginxConf(root));
  for (const auto& k : cases) {
    auto res = c.put(k.target, k.body);
    EXPECT_EQ(res.status, k.status) << k.target << " " << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.target << " " << k.body;
  }
  // Neither file exists at the start, so its absence shows that no refused request left an empty
  // file behind.
  EXPECT_FALSE(fs::exists(cfg.mySqlIni(root)));
  EXPECT_FALSE(fs::exists(cfg.redisConf(root)));
  EXPECT_EQ(readAll(cfg.nginxConf(root)), nginxBefore);

  auto res = c.get("/api/config/file?name=bogus");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "未知配置文件");
  // The name is known but the file is not there, hence 404 and not 400. The text after the prefix
  // varies with the cause, so rfind at position 0 compares just the start.
  res = c.get("/api/config/file?name=redis");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("读取失败: ", 0), 0u) << res.body;
}

TEST_F(ConfigFiles, SavesAsGivenAndReadsBack) {
  auto c = client();
  const auto cfg = configCopy();
  // The read of nginx.conf at the end needs a file, and the editor refuses to write that one.
  ASSERT_TRUE(gen::generateNginx(root, cfg).has_value());
  struct Case {
    std::string name;
    fs::path file;
    std::string message;
  } cases[] = {
      {"mysql", cfg.mySqlIni(root), "mysql 已保存，重启对应服务后生效"},
      {"redis", cfg.redisConf(root), "redis.conf 已保存，请在 Redis 页重启服务"},
      {"php", cfg.phpIni(root), "php 已保存，重启对应服务后生效"},
      {"tomcat", cfg.javaDir(root) / "conf" / "server.xml", "tomcat 已保存，重启对应服务后生效"},
  };
  fs::remove_all(cfg.javaDir(root));  // the folder is created with its parents
  for (const auto& k : cases) {
    // Kept byte for byte: leading blanks, CR LF, no final line end, UTF-8.
    const std::string content = "  # " + k.name + " 手工编辑\r\nkey = value\n\n  tail";
    auto res = c.put("/api/config/file?name=" + k.name, json::write({{"content", content}}));
    ASSERT_EQ(res.status, 200) << k.name << res.body;
    EXPECT_EQ(res.json()["message"], k.message);
    EXPECT_EQ(readAll(k.file), content) << k.name;
    struct stat st {};
    ASSERT_EQ(::stat(k.file.c_str(), &st), 0);
    // st_mode also holds the file type, so a regular file reads as 0100644; the mask leaves 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << k.name;

    res = c.get("/api/config/file?name=" + k.name);
    ASSERT_EQ(res.status, 200);
    auto j = res.json();
    EXPECT_EQ(j["name"], k.name);
    EXPECT_EQ(j["path"], k.file.string());
    EXPECT_EQ(j["content"], content);
    EXPECT_EQ(j["editable"], true);
  }
  // An existing file keeps its mode.
  ::chmod(cfg.mySqlIni(root).c_str(), 0600);
  ASSERT_EQ(c.put("/api/config/file?name=mysql", R"({"content":"[mysqld]\n"})").status, 200);
  struct stat st {};
  ::stat(cfg.mySqlIni(root).c_str(), &st);
  // A save that put a new file in place without carrying the mode over would show 0644 here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto res = c.get("/api/config/file?name=nginx");
  ASSERT_EQ(res.status, 200);
  // Reading is allowed where writing is refused, and this flag tells the client so in advance.
  EXPECT_EQ(res.json()["editable"], false);
  EXPECT_EQ(res.json()["content"], readAll(cfg.nginxConf(root)));
}

TEST_F(ConfigFiles, ConfigurationQuery) {
  const auto cfg = configCopy();
  auto c = client();
  // No components folder yet: no candidates at all.
  fs::remove_all(cfg.serviceDir(root));
  auto res = c.get("/api/config");
  ASSERT_EQ(res.status, 200);
  auto j = res.json();
  // A missing folder gives null, whereas a folder without any Java gives an empty array, as the
  // end of this test shows.
  EXPECT_TRUE(j["jdkCandidates"].is_null()) << res.body;
  EXPECT_EQ(j["tomcatHome"], (cfg.serviceDir(root) / "tomcat").string());
  EXPECT_EQ(j["files"]["php"], cfg.phpIni(root).string());
  EXPECT_EQ(j["files"]["mysql"], cfg.mySqlIni(root).string());
  EXPECT_EQ(j["files"]["redis"], cfg.redisConf(root).string());
  EXPECT_EQ(j["files"]["nginx"], cfg.nginxConf(root).string());
  EXPECT_EQ(j["files"]["tomcat"], (cfg.javaDir(root) / "conf" / "server.xml").string());
  EXPECT_EQ(j["config"]["nginx"]["port"], cfg.nginx.port);
  // The configuration keeps the file's key order.
  std::vector<std::string> keys;
  for (auto it = j["config"].begin(); it != j["config"].end(); ++it) keys.push_back(it.key());
  // Comparing vectors makes the position of each key count, not just its presence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"port", "panel", "admin", "paths", "nginx", "php", "mysql",
                                      "redis", "java", "tomcat", "waf", "firewall", "sites"}));

  // Folders with a java program qualify, in name order; files and folders
  // without one do not.
  const fs::path svc = cfg.serviceDir(root);
  // zulu17 is written before jdk8, so finding jdk8 first shows sorting and not creation order. The
  // java files are empty: a candidate is recognised without running it.
  writeAll(svc / "zulu17" / "bin" / "java", "");
  writeAll(svc / "jdk8" / "bin" / "java", "");
  writeAll(svc / "nginx" / "sbin" / "nginx", "");
  writeAll(svc / "java-file", "");
  j = c.get("/api/config").json();
  ASSERT_TRUE(j["jdkCandidates"].is_array()) << j;
  ASSERT_EQ(j["jdkCandidates"].size(), 2u);
  EXPECT_EQ(j["jdkCandidates"][0]["name"], "jdk8");
  EXPECT_EQ(j["jdkCandidates"][0]["path"], (svc / "jdk8").string());
  EXPECT_EQ(j["jdkCandidates"][1]["name"], "zulu17");

  // The nginx folder and the plain file java-file remain, so the components folder still exists
  // and the answer must be an empty array.
  fs::remove_all(svc / "zulu17");
  fs::remove_all(svc / "jdk8");
  j = c.get("/api/config").json();
  EXPECT_TRUE(j["jdkCandidates"].is_array());
  EXPECT_TRUE(j["jdkCandidates"].empty());
}

}  // namespace
}  // namespace vq::server::stacktest
