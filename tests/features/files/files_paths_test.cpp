// Every file route against the paths that must never reach outside the
// root: a NUL byte, ".." that climbs out, and symbolic links that lead out.
// Links that stay inside work, and a link itself can be renamed, moved,
// copied and deleted without anything happening to what it points to.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

class FilesPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(outside.path() / "secret.txt", "secret");
    fs::create_directories(outside.path() / "dir");
    writeAll(at("www/index.html"), "<p>hi</p>");
    fs::create_symlink(outside.path(), at("www/out"));
    fs::create_symlink(outside.path() / "secret.txt", at("www/out.txt"));
    fs::create_symlink(at("www"), at("inside"));
  }

  fs::path at(std::string_view rel) { return ts.root() / rel; }

  // What the outside folder holds, names and contents.
  std::map<std::string, std::string> outsideState() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
      out[e.path().lexically_relative(outside.path()).string()] =
          e.is_regular_file() ? readAll(e.path()) : "<dir>";
    }
    return out;
  }

  TempDir outside{"vq-outside"};
  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

// One request per route with the path in the place that route reads it.
struct Route {
  std::string name;
  std::function<HttpResponse(HttpClient&, const std::string&)> send;
  std::string error = "非法路径";
};

std::vector<Route> routes() {
  auto q = [](const std::string& p) { return queryEscape(p); };
  auto body = [](json::Value v) { return json::write(v); };
  return {
      {"list",
       [=](HttpClient& c, const std::string& p) { return c.get("/api/files?path=" + q(p)); }},
      {"upload",
       [=](HttpClient& c, const std::string& p) {
         return c.request("POST", "/api/files/upload?path=" + q(p),
                          formBody({{"file", "x.txt", "x"}}), {{"Content-Type", kFormType}});
       }},
      {"mkdir",
       [=](HttpClient& c, const std::string& p) {
         return c.post("/api/files/mkdir", body({{"path", p}, {"name", "made"}}));
       }},
      {"rename",
       [=](HttpClient& c, const std::string& p) {
         return c.post("/api/files/rename", body({{"path", p}, {"name", "renamed"}}));
       }},
      {"delete",
       [=](HttpClient& c, const std::string& p) { return c.del("/api/files?path=" + q(p)); }},
      {"paste to",
       [=](HttpClient& c, const std::string& p) {
         return c.post("/api/files/paste",
                       body({{"op", "copy"}, {"paths", {"www/index.html"}}, {"dest", p}}));
       }},
      {"read",
       [=](HttpClient& c, const std::string& p) { return c.get("/api/files/read?path=" + q(p)); }},
      {"save",
       [=](HttpClient& c, const std::string& p) {
         return c.put("/api/files?path=" + q(p), body({{"content", "pwned"}}));
       }},
      {"raw",
       [=](HttpClient& c, const std::string& p) { return c.get("/api/files/raw?path=" + q(p)); }},
      {"download", [=](HttpClient& c,
                       const std::string& p) { return c.get("/api/files/download?path=" + q(p)); }},
  };
}

TEST_F(FilesPaths, EveryRouteRefusesPathsThatLeaveTheRoot) {
  const auto before = outsideState();
  const std::string escape = "../" + outside.path().filename().string();
  const std::vector<std::string> paths = {
      std::string("www/index.html\0/../../x", 23),
      std::string("\0", 1),
      "..",
      "../x",
      escape + "/secret.txt",
      "www/../../x",
      "..\\x",
      "/../x",
      "\\..\\..\\x",
      " ../x ",
      "www/./../../x",
  };
  for (const auto& route : routes()) {
    for (const auto& p : paths) {
      auto res = route.send(c, p);
      EXPECT_EQ(res.status, 400) << route.name << " [" << p << "] " << res.body;
      EXPECT_EQ(res.json()["error"], route.error) << route.name << " [" << p << "]";
    }
  }
  auto res = c.post("/api/files/paste",
                    json::write({{"op", "copy"}, {"paths", {escape}}, {"dest", "www"}}));
  EXPECT_EQ(res.json()["error"], "路径不合法: " + escape);
  EXPECT_EQ(outsideState(), before);
}

// Reading, writing into and listing go where a link leads, which must be
// inside the root.
TEST_F(FilesPaths, LinksThatLeadOutAreNeverFollowed) {
  const auto before = outsideState();
  std::set<std::string> following = {"list", "upload", "mkdir", "paste to",
                                     "read", "save",   "raw",   "download"};
  for (const auto& route : routes()) {
    if (!following.count(route.name)) continue;
    for (const std::string p : {"www/out", "www/out/dir", "www/out/secret.txt", "www/out.txt",
                                "inside/out/secret.txt", "www/out/new.txt"}) {
      auto res = route.send(c, p);
      EXPECT_EQ(res.status, 400) << route.name << " " << p << " " << res.body;
      EXPECT_EQ(res.json()["error"], "非法路径") << route.name << " " << p;
    }
  }
  // Copying or moving into a link that leads out is refused as well.
  auto res =
      c.post("/api/files/paste",
             json::write({{"op", "cut"}, {"paths", {"www/index.html"}}, {"dest", "www/out"}}));
  EXPECT_EQ(res.json()["error"], "非法路径");
  EXPECT_EQ(outsideState(), before);
  EXPECT_TRUE(fs::exists(at("www/index.html")));
}

TEST_F(FilesPaths, LinksInsideTheRootAreFollowed) {
  auto res = c.get("/api/files?path=inside");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["path"], "inside");
  res = c.get("/api/files/read?path=inside%2Findex.html");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["content"], "<p>hi</p>");
  // Read through, never written through: the editor names the target.
  fs::create_symlink("index.html", at("www/alias.html"));
  res = c.get("/api/files/read?path=www%2Falias.html");
  EXPECT_EQ(res.json()["link"], true);
  EXPECT_EQ(res.json()["linkTarget"], "index.html");
  res = c.put("/api/files?path=www%2Falias.html", R"({"content":"new"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "alias.html 是符号链接（指向 index.html），不会写入它指向的文件");
  EXPECT_TRUE(fs::is_symlink(at("www/alias.html")));
  EXPECT_EQ(readAll(at("www/index.html")), "<p>hi</p>");
  res = c.get("/api/files/raw?path=inside%2Findex.html");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<p>hi</p>");
  // The file itself as the answer has no room to say it came through a
  // link: a link at the path is refused, naming where it leads.
  for (const char* route : {"raw", "download"}) {
    res = c.get(std::string("/api/files/") + route + "?path=inside%2Falias.html");
    EXPECT_EQ(res.status, 400) << route;
    EXPECT_EQ(res.json()["error"], "alias.html 是符号链接（指向 index.html），不会读取它指向的文件")
        << route;
  }
  // The same folder under another name is still the folder itself.
  for (const char* op : {"copy", "cut"}) {
    res = c.post("/api/files/paste",
                 json::write({{"op", op}, {"paths", {"www/index.html"}}, {"dest", "inside"}}));
    EXPECT_EQ(res.status, 400) << op;
    EXPECT_EQ(res.json()["error"], "不能粘贴到自身或其内部: index.html") << op;
  }
  EXPECT_EQ(readAll(at("www/index.html")), "<p>hi</p>");
}

// Renaming, moving, copying and deleting take the link itself.
TEST_F(FilesPaths, ALinkThatLeadsOutIsHandledAsALink) {
  const auto before = outsideState();
  auto res = c.post("/api/files/rename", R"({"path":"www/out.txt","name":"moved.txt"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(fs::is_symlink(at("www/moved.txt")));

  fs::create_directories(at("copies"));
  res = c.post("/api/files/paste",
               R"({"op":"copy","paths":["www/moved.txt","www/out"],"dest":"copies"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(fs::is_symlink(at("copies/moved.txt"))) << "a link is copied as a link";
  EXPECT_TRUE(fs::is_symlink(at("copies/out")));

  res = c.del("/api/files?path=copies%2Fout");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("copies/out"))));
  res = c.del("/api/files?path=www%2Fmoved.txt");
  ASSERT_EQ(res.status, 200) << res.body;

  // Emptying the bin removes the links, not what they led to.
  ASSERT_EQ(c.post("/api/recycle/clear", "").status, 200);
  EXPECT_EQ(outsideState(), before);
}

// A pipe that site code left where a paste writes fails that item at once:
// no reader is waited for.
TEST_F(FilesPaths, APipeWhereAPasteWritesFailsAtOnce) {
  writeAll(at("www/d/a.txt"), "copied");
  fs::create_directories(at("dest/d"));
  ASSERT_EQ(::mkfifo(at("dest/d/a.txt").c_str(), 0666), 0);
  auto res = c.post("/api/files/paste", R"({"op":"copy","paths":["www/d"],"dest":"dest"})");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("处理 d 失败: ", 0), 0) << res.body;
  EXPECT_TRUE(fs::is_fifo(at("dest/d/a.txt")));
  EXPECT_EQ(readAll(at("www/d/a.txt")), "copied");
}

TEST_F(FilesPaths, AnUploadNameCannotLeaveTheFolder) {
  for (const std::string name : {"../../evil.txt", "..\\..\\evil2.txt", "/etc/evil3.txt"}) {
    auto res = c.request("POST", "/api/files/upload?path=up", formBody({{"file", name, "data"}}),
                         {{"Content-Type", kFormType}});
    ASSERT_EQ(res.status, 200) << name << " " << res.body;
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(at("up"))) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"evil.txt", "evil2.txt", "evil3.txt"}));
  EXPECT_FALSE(fs::exists(ts.root().parent_path() / "evil.txt"));

  auto res = c.request("POST", "/api/files/upload?path=up",
                       formBody({{"file", std::string("a\0.txt", 6), "data"}}),
                       {{"Content-Type", kFormType}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "非法路径");

  // A link standing at the name is refused, as a save through it is;
  // nothing is written on either side.
  fs::create_symlink(outside.path() / "secret.txt", at("up/link.txt"));
  res = c.request("POST", "/api/files/upload?path=up", formBody({{"file", "link.txt", "mine"}}),
                  {{"Content-Type", kFormType}});
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "link.txt 是符号链接（指向 " +
                                     (outside.path() / "secret.txt").string() +
                                     "），不会写入它指向的文件");
  EXPECT_TRUE(fs::is_symlink(at("up/link.txt")));
  EXPECT_EQ(readAll(outside.path() / "secret.txt"), "secret");
}

// Site code links a file of its own to the panel's password file: the
// listing shows the link as a link with where it leads, the editor reads
// it saying so (and a save refuses it), a preview or download refuses it,
// and the panel's file stays as it was.
TEST_F(FilesPaths, ALinkPlantedBySiteCodeIsShownAsALinkAndNeverServed) {
  const fs::path pwd = at("panel/config/pwd.conf");
  const std::string before = "admin:$6$salt$hash\n";
  writeAll(pwd, before);
  fs::create_directories(at("www/s1"));
  fs::create_symlink("../../panel/config/pwd.conf", at("www/s1/readme.txt"));
  fs::create_symlink("../../panel", at("www/s1/panel-dir"));
  const std::string refusal =
      "readme.txt 是符号链接（指向 ../../panel/config/pwd.conf），不会读取它指向的文件";

  auto res = c.get("/api/files?path=www%2Fs1");
  ASSERT_EQ(res.status, 200) << res.body;
  std::map<std::string, json::Value> listed;
  const json::Value listing = res.json();
  for (const auto& e : listing["entries"]) listed[e["name"].get<std::string>()] = e;
  ASSERT_EQ(listed.size(), 2u) << res.body;
  EXPECT_EQ(listed["readme.txt"]["link"], true);
  EXPECT_EQ(listed["readme.txt"]["linkTarget"], "../../panel/config/pwd.conf");
  EXPECT_EQ(listed["readme.txt"]["dir"], false);
  EXPECT_EQ(listed["panel-dir"]["link"], true);
  EXPECT_EQ(listed["panel-dir"]["linkTarget"], "../../panel");
  EXPECT_EQ(listed["panel-dir"]["dir"], false) << "a link to a folder is listed as the link";

  res = c.get("/api/files/read?path=www%2Fs1%2Freadme.txt");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["link"], true);
  EXPECT_EQ(res.json()["linkTarget"], "../../panel/config/pwd.conf");
  res = c.get("/api/files/read?path=www%2Fs1%2Fpanel-dir");
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(res.json()["error"], "文件不存在");
  for (const char* route : {"raw", "download"}) {
    res = c.get(std::string("/api/files/") + route + "?path=www%2Fs1%2Freadme.txt");
    EXPECT_EQ(res.status, 400) << route << " " << res.body;
    EXPECT_EQ(res.json()["error"], refusal) << route;
  }
  res = c.put("/api/files?path=www%2Fs1%2Freadme.txt", R"({"content":"pwned"})");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(readAll(pwd), before);
  EXPECT_TRUE(fs::is_symlink(at("www/s1/readme.txt")));
}

}  // namespace
}  // namespace vq::test
