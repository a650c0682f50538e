// The file manager's tree operations through the real HTTP API: listing
// with kinds, order and paging, new folders, renaming, deletion into the
// recycle bin and paste.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so every test starts with its own server, root folder
// and logged-in client. Tests prepare and check the disk directly through at() and use the HTTP
// helpers for the operation itself.
class FilesTree : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) { return ts.root() / rel; }
  // The query goes out as given, so callers percent-encode it themselves: a slash inside a path is
  // written %2F. Paths sent through post() are JSON strings and stay plain.
  HttpResponse list(std::string_view query) { return c.get("/api/files?" + std::string(query)); }
  // Keeps the order of the response, so comparing the result with a vector checks the sorting as
  // well as the names.
  static std::vector<std::string> names(const json::Value& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"]);
    return out;
  }
  HttpResponse post(std::string_view route, const json::Value& body) {
    return c.post(std::string(route), json::write(body));
  }
  // Counts back from the file clock's present, so a larger ago means an older entry. Works on
  // folders too, but must come after their contents are written, since adding an entry renews a
  // folder's time.
  void setTime(std::string_view rel, std::chrono::seconds ago) {
    fs::last_write_time(at(rel), fs::file_time_type::clock::now() - ago);
  }

  TestServer ts;
  // Initialised from ts, so it has to stay declared after it.
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesTree, ListsTheRootAndFoldersWithTheirParents) {
  fs::create_directories(at("a/b"));
  writeAll(at("a/x.txt"), "hi");
  struct Case {
    std::string path, wantPath, wantParent;
  } cases[] = {
      {"", "", ""},
      {"%2F", "", ""},
      {"%5C", "", ""},
      {".", "", ""},
      {"a", "a", "."},
      {"a%2Fb", "a/b", "a"},
      {"%5Ca%5Cb%5C", "a/b", "a"},
      {"a%2F.%2Fb", "a/b", "a"},
  };
  for (const auto& k : cases) {
    auto res = list("path=" + k.path);
    ASSERT_EQ(res.status, 200) << k.path << " " << res.body;
    auto j = res.json();
    EXPECT_EQ(j["path"], k.wantPath) << k.path;
    EXPECT_EQ(j["parent"], k.wantParent) << k.path;
    EXPECT_EQ(j["root"], ts.root().string());
    // Joining the root with an empty path would add a trailing separator and the strings would
    // differ, hence the separate case for the root.
    EXPECT_EQ(j["absPath"], (k.wantPath.empty() ? ts.root() : at(k.wantPath)).string());
    EXPECT_FALSE(j.contains("total")) << "no paging without page";
  }
  auto j = list("path=a").json();
  ASSERT_EQ(j["entries"].size(), 2u);
  // Compares the serialised text to pin the order of the keys as well as their values. The time
  // varies from run to run, so the text before it and the text after it are checked separately.
  // Size 2 is the length of "hi".
  EXPECT_TRUE(
      json::write(j["entries"][1])
          .starts_with(R"({"name":"x.txt","path":"a/x.txt","dir":false,"size":2,"modTime":")"))
      << json::write(j["entries"][1]);
  EXPECT_TRUE(json::write(j["entries"][1]).ends_with(R"(","kind":"text","ext":"txt"})"));
  EXPECT_EQ(j["entries"][0]["kind"], "dir");
  EXPECT_EQ(j["entries"][0]["path"], "a/b");
  EXPECT_EQ(std::string(j["entries"][0]["modTime"]).size(), 16u) << "yyyy-mm-dd hh:mm";
}

TEST_F(FilesTree, RefusesWhatIsNotAFolder) {
  writeAll(at("f.txt"), "x");
  // A path that exists but is a file gives 400, one that does not exist gives 404. The last row
  // decodes to a/../../x, which climbs one level above the root and is refused as illegal even
  // though no folder a exists.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"f.txt", 400, "目标不是目录"},
      {"missing", 404, "目录不存在"},
      {"..%2Fx", 400, "非法路径"},
      {"a%2F..%2F..%2Fx", 400, "非法路径"},
  };
  for (const auto& k : cases) {
    auto res = list("path=" + k.path);
    EXPECT_EQ(res.status, k.status) << k.path;
    EXPECT_EQ(res.json()["error"], k.error) << k.path;
  }
}

TEST_F(FilesTree, KindsAndExtensionsComeFromTheName) {
  fs::create_directories(at("d/a.b"));
  // Every file holds the same single byte, so differing kinds can only come from the names. The
  // extension is what follows the last dot, in lower case: x.tar.gz gives gz, .gitignore gives
  // gitignore, and "end." gives none. The folder a.b has an extension too, but its kind stays dir.
  for (const char* n : {"README", "Notes.TXT", "x.tar.gz", ".gitignore", "end.", "pic.SVG",
                        "clip.m4v", "song.flac", "app.php"}) {
    writeAll(at(std::string("d/") + n), "x");
  }
  auto j = list("path=d").json();
  // A map sorts by key, so this comparison ignores the order of the listing, which is checked on
  // its own at the end.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& e : j["entries"]) got[e["name"]] = {e["kind"], e["ext"]};
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"a.b", {"dir", "b"}},
      {"README", {"binary", ""}},
      {"Notes.TXT", {"text", "txt"}},
      {"x.tar.gz", {"binary", "gz"}},
      {".gitignore", {"text", "gitignore"}},
      {"end.", {"binary", ""}},
      {"pic.SVG", {"image", "svg"}},
      {"clip.m4v", {"video", "m4v"}},
      {"song.flac", {"audio", "flac"}},
      {"app.php", {"text", "php"}},
  };
  EXPECT_EQ(got, want);
  // Byte order: upper-case letters and dots before lower case.
  EXPECT_EQ(names(j["entries"]),
            (std::vector<std::string>{".gitignore", "Notes.TXT", "README", "a.b", "app.php",
                                      "clip.m4v", "end.", "pic.SVG", "song.flac", "x.tar.gz"}));
}

TEST_F(FilesTree, OrdersByTimeAndPages) {
  for (int i = 0; i < 45; ++i) writeAll(at(fmt::format("p/f{:02}.txt", i)), "x");
  fs::create_directories(at("p/dir"));
  // File fNN becomes NN + 1 hours old, so f00 is the newest at one hour. Moving f30 to one minute
  // below puts it ahead of f00, and the folder at 100 hours comes last.
  for (int i = 0; i < 45; ++i) setTime(fmt::format("p/f{:02}.txt", i), std::chrono::hours(i + 1));
  setTime("p/dir", std::chrono::hours(100));
  setTime("p/f30.txt", 1min);

  auto byTime = list("path=p&order=time").json()["entries"];
  ASSERT_EQ(byTime.size(), 46u);
  EXPECT_EQ(byTime[0]["name"], "f30.txt");
  EXPECT_EQ(byTime[1]["name"], "f00.txt");
  EXPECT_EQ(byTime[45]["name"], "dir") << "folders and files mixed";
  // The order value is case-sensitive: TIME is not recognised and the listing falls back to names,
  // where "dir" sorts before "f00.txt".
  EXPECT_EQ(list("path=p&order=TIME").json()["entries"][0]["name"], "dir");

  // By name, dir has index 0 and fNN has index NN + 1. Page 3 of size 20 skips 40 of the 46
  // entries, so it starts at f39 and holds 6. Unusable values fall back to page 1 and size 20; 500
  // is the largest size taken, and 2x is read as 2. The huge page number would overflow 64 bits if
  // simply multiplied by the size, yet must give an empty page.
  struct Case {
    std::string query;
    size_t entries;
    int64_t page, size;
    std::string first;
  } cases[] = {
      {"page=3&size=20", 6, 3, 20, "f39.txt"},
      {"page=4&size=20", 0, 4, 20, ""},
      {"page=0&size=0", 20, 1, 20, "dir"},
      {"page=1&size=501", 20, 1, 20, "dir"},
      {"page=1&size=abc", 20, 1, 20, "dir"},
      {"page=2x&size=500", 0, 2, 500, ""},
      {"page=9223372036854775807&size=500", 0, 9223372036854775807, 500, ""},
      {"page=1&size=10&order=time", 10, 1, 10, "f30.txt"},
  };
  for (const auto& k : cases) {
    auto j = list("path=p&" + k.query).json();
    EXPECT_EQ(j["entries"].size(), k.entries) << k.query;
    EXPECT_EQ(j["total"], 46) << k.query;
    EXPECT_EQ(j["page"], k.page) << k.query;
    EXPECT_EQ(j["size"], k.size) << k.query;
    // Rows with an empty page leave first blank, because there is no entry 0 to look at.
    if (!k.first.empty()) {
      EXPECT_EQ(j["entries"][0]["name"], k.first) << k.query;
    }
  }
}

// The target file has 5000 bytes and a link's own size is about the length of the path it holds,
// so the limit of 1000 tells the two apart. A dangling link is listed like the others.
TEST_F(FilesTree, ListsLinksAsLinksWithoutFollowingThem) {
  TempDir outside("vq-outside");
  writeAll(outside.path() / "secret.txt", std::string(5000, 's'));
  fs::create_directories(at("l"));
  fs::create_symlink(outside.path() / "secret.txt", at("l/out.txt"));
  fs::create_symlink(outside.path(), at("l/outdir"));
  fs::create_symlink("missing", at("l/dangling"));
  auto j = list("path=l").json();
  ASSERT_EQ(names(j["entries"]), (std::vector<std::string>{"dangling", "out.txt", "outdir"}));
  for (const auto& e : j["entries"]) {
    EXPECT_EQ(e["dir"], false) << e["name"];
    EXPECT_LT(e["size"].get<int64_t>(), 1000) << "the link's own size, not its target's";
  }
  // The path lies inside the root by its text, but the link leads out of it, so listing through it
  // is refused.
  EXPECT_EQ(list("path=l%2Foutdir").json()["error"], "非法路径");
}

TEST_F(FilesTree, MakesFolders) {
  auto mk = [&](std::string path, std::string name) {
    return post("/api/files/mkdir", {{"path", path}, {"name", name}});
  };
  // Blanks around the name are trimmed before it is used: the folder on disk is "logs".
  auto res = mk("", "  logs  ");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "文件夹已创建");
  EXPECT_TRUE(fs::is_directory(at("logs")));
  EXPECT_EQ(mk("", "logs").status, 200) << "an existing folder counts as made";
  // Missing parents are created along with the new folder.
  EXPECT_EQ(mk("new/deeper", "x").status, 200);
  EXPECT_TRUE(fs::is_directory(at("new/deeper/x")));
  EXPECT_EQ(mk("", "中文目录").status, 200);
  EXPECT_TRUE(fs::is_directory(at("中文目录")));

  // The last name is built with an explicit length, since otherwise the string would end at the
  // NUL and be the valid name "a". The row of 201 letters is one byte over the limit.
  for (const std::string& bad : std::vector<std::string>{
           "a/b", "a\\b", ".hidden", "", "   ", std::string(201, 'n'), "a:b", "a*b", "a?b", "a\"b",
           "a<b", "a>b", "a|b", std::string("a\0b", 3)}) {
    auto r = mk("", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "文件夹名称不合法") << bad;
  }
  EXPECT_EQ(mk("", std::string(200, 'n')).status, 200);
  std::string wide;
  // The character takes three bytes in UTF-8, so 66 of them make 198 and "nn" fills up to exactly
  // 200. One more character instead gives 201 bytes, which shows that the limit counts bytes, not
  // characters.
  for (int i = 0; i < 66; ++i) wide += "中";
  EXPECT_EQ(mk("", wide + "nn").status, 200) << "200 bytes";
  EXPECT_EQ(mk("", wide + "中").json()["error"], "文件夹名称不合法") << "201 bytes, 67 characters";
  writeAll(at("file"), "x");
  // The name is valid but a plain file already has it, so the failure comes from the file system
  // and is a 500. Only the start of the message is compared; the system's own wording may follow.
  res = mk("", "file");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(std::string(res.json()["error"]).starts_with("创建文件夹失败: ")) << res.body;
  // Sent without the post() helper, which can only produce well-formed JSON.
  EXPECT_EQ(c.post("/api/files/mkdir", "{").json()["error"], "请求格式错误");
  EXPECT_EQ(mk("..", "x").json()["error"], "非法路径");
}

TEST_F(FilesTree, RenamesInPlaceAndKeepsTheExtension) {
  writeAll(at("w/app.js"), "js");
  writeAll(at("w/Index.PHP"), "php");
  writeAll(at("w/Makefile"), "mk");
  fs::create_directories(at("w/img"));
  auto rn = [&](std::string path, std::string name) {
    return post("/api/files/rename", {{"path", path}, {"name", name}});
  };
  // A file's new name without an extension takes over the old one with its case kept, as in
  // home.PHP; a name that brings its own extension is used as it is. Folders get exactly the name
  // given. The rows build on each other: main.js and images.old are made by one row and renamed by
  // the next, so their order matters.
  struct Case {
    std::string from, name, to;
  } cases[] = {
      {"w/app.js", "main", "w/main.js"},       {"w/main.js", "main.ts", "w/main.ts"},
      {"w/Index.PHP", "home", "w/home.PHP"},   {"w/Makefile", "GNUmakefile", "w/GNUmakefile"},
      {"w/img", "images.old", "w/images.old"}, {"w/images.old", "pics", "w/pics"},
  };
  for (const auto& k : cases) {
    auto res = rn(k.from, k.name);
    ASSERT_EQ(res.status, 200) << k.from << " " << res.body;
    EXPECT_EQ(res.json()["message"], "已重命名");
    EXPECT_EQ(res.json()["path"], k.to);
    EXPECT_TRUE(fs::exists(at(k.to))) << k.to;
    EXPECT_FALSE(fs::exists(at(k.from))) << k.from;
  }
  // A file of the new name is replaced, a folder of the new name is not.
  writeAll(at("w/a.txt"), "a");
  writeAll(at("w/b.txt"), "b");
  ASSERT_EQ(rn("w/a.txt", "b.txt").status, 200);
  EXPECT_EQ(readAll(at("w/b.txt")), "a");
  fs::create_directories(at("w/taken.txt"));
  auto res = rn("w/b.txt", "taken.txt");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(std::string(res.json()["error"]).starts_with("重命名失败: ")) << res.body;
  EXPECT_EQ(readAll(at("w/b.txt")), "a");
  fs::create_directories(at("w/emptydir"));
  // A plain POSIX rename would put a folder in place of an empty one, so this refusal needs a
  // check before the rename.
  EXPECT_EQ(rn("w/pics", "emptydir").status, 500) << "not even an empty folder is replaced";

  // Both the empty path and "/" mean the root, which cannot be renamed.
  struct Bad {
    std::string path, name;
    int status;
    std::string error;
  } bad[] = {
      {"w/b.txt", ".env", 400, "新名称不合法"},
      {"w/b.txt", "a/b", 400, "新名称不合法"},
      {"w/missing", "x", 404, "文件不存在"},
      {"", "elsewhere", 400, "不能重命名面板根目录"},
      {"/", "elsewhere", 400, "不能重命名面板根目录"},
      {"../x", "y", 400, "非法路径"},
  };
  for (const auto& k : bad) {
    auto r = rn(k.path, k.name);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.name;
    EXPECT_EQ(r.json()["error"], k.error) << k.path << " " << k.name;
  }
}

TEST_F(FilesTree, DeletesIntoTheRecycleBinAndForGoodInsideIt) {
  writeAll(at("www/a.txt"), "a");
  writeAll(at("panel/keep.txt"), "k");
  auto res = c.del("/api/files?path=www%2Fa.txt");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已移入回收站");
  EXPECT_FALSE(fs::exists(at("www/a.txt")));
  auto bin = c.get("/api/recycle").json()["items"];
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0]["originalPath"], "www/a.txt");
  EXPECT_EQ(bin[0]["source"], "files");

  writeAll(at("panel/backup/db.sql"), "sql");
  // The source parameter is stored with the item in the bin; the first deletion, which sent none,
  // was recorded as "files".
  res = c.del("/api/files?path=panel%2Fbackup%2Fdb.sql&source=cron-backup");
  ASSERT_EQ(res.status, 200) << res.body;
  bin = c.get("/api/recycle").json()["items"];
  ASSERT_EQ(bin.size(), 2u);
  // Both went in within one second: the listing's order between them is open.
  const auto& backup = bin[0]["originalPath"] == "panel/backup/db.sql" ? bin[0] : bin[1];
  EXPECT_EQ(backup["source"], "cron-backup");

  // The id is also the item's name under panel/recycle, so deleting that path removes it for good
  // instead of recycling it again.
  const std::string id = backup["id"];
  res = c.del("/api/files?path=panel%2Frecycle%2F" + id);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已彻底删除");
  EXPECT_FALSE(fs::exists(at("panel/recycle/" + id)));

  // www/.. normalises to the root and gets the root's message, whereas ".." leaves the root and is
  // illegal. The folder panel holds panel/recycle, so recycling it would move the bin into itself.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "不能删除面板根目录"},
      {"%2F", 400, "不能删除面板根目录"},
      {"www%2F..", 400, "不能删除面板根目录"},
      {"panel", 400, "不能将包含回收站的文件夹移入回收站"},
      {"www%2Fmissing", 404, "文件或目录不存在"},
      {"..", 400, "非法路径"},
  };
  for (const auto& k : cases) {
    auto r = c.del("/api/files?path=" + k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.json()["error"], k.error) << k.path;
  }
  EXPECT_EQ(readAll(at("panel/keep.txt")), "k");
}

TEST_F(FilesTree, PastesCopiesAndMoves) {
  writeAll(at("a/x.txt"), "x");
  writeAll(at("a/sub/y.txt"), "y");
  writeAll(at("b/x.txt"), "old");
  // b already has a folder a, so that copying a into b meets an existing folder and has to merge
  // with it.
  writeAll(at("b/a/keep.txt"), "keep");
  auto paste = [&](std::string op, std::vector<std::string> paths, std::string dest) {
    return post("/api/files/paste", {{"op", op}, {"paths", paths}, {"dest", dest}});
  };

  auto res = paste("copy", {"a"}, "b");
  ASSERT_EQ(res.status, 200) << res.body;
  // The count is of the paths pasted, not of the files below them: folder a holds two files and
  // counts as one.
  EXPECT_EQ(res.json()["message"], "已复制 1 项到 b");
  EXPECT_EQ(res.json()["target"], "b");
  EXPECT_EQ(readAll(at("b/a/sub/y.txt")), "y");
  EXPECT_EQ(readAll(at("b/a/keep.txt")), "keep") << "folders merge";
  EXPECT_EQ(readAll(at("a/x.txt")), "x");

  res = paste("cut", {"a/x.txt"}, "b");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已移动 1 项到 b");
  EXPECT_EQ(readAll(at("b/x.txt")), "x") << "the file of that name is replaced";
  EXPECT_FALSE(fs::exists(at("a/x.txt")));

  res = paste("copy", {"b/x.txt", "a/sub"}, "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已复制 2 项到 .");
  // An empty destination is the root and is reported as ".".
  EXPECT_EQ(res.json()["target"], ".");
  EXPECT_TRUE(fs::exists(at("x.txt")) && fs::exists(at("sub/y.txt")));

  // These rows rely on the pastes above: b/x.txt exists and a still holds sub. Pasting is refused
  // into the item itself, into a folder below it, or into the folder it already lies in. An
  // illegal path is quoted in full, a missing file by its last name only. The empty path stands
  // for the root, whose folder name is known only at run time.
  struct Case {
    std::string op;
    std::vector<std::string> paths;
    std::string dest;
    int status;
    std::string error;
  } cases[] = {
      {"Copy", {"a"}, "b", 400, "操作类型只能是 copy 或 cut"},
      {"move", {"a"}, "b", 400, "操作类型只能是 copy 或 cut"},
      {"copy", {}, "b", 400, "剪贴板为空"},
      {"copy", {"a"}, "nowhere", 400, "目标目录不存在"},
      {"copy", {"a"}, "b/x.txt", 400, "目标目录不存在"},
      {"copy", {"a"}, "../b", 400, "非法路径"},
      {"copy", {"../etc/passwd"}, "b", 400, "路径不合法: ../etc/passwd"},
      {"copy", {"a/none.txt"}, "b", 404, "文件不存在: none.txt"},
      {"copy", {"a"}, "a", 400, "不能粘贴到自身或其内部: a"},
      {"cut", {"a"}, "a/sub", 400, "不能粘贴到自身或其内部: a"},
      {"copy", {"b/x.txt"}, "b", 400, "不能粘贴到自身或其内部: x.txt"},
      {"copy", {""}, "b", 400, "不能粘贴到自身或其内部: " + ts.root().filename().string()},
  };
  for (const auto& k : cases) {
    auto r = paste(k.op, k.paths, k.dest);
    EXPECT_EQ(r.status, k.status) << k.op << " " << k.dest;
    EXPECT_EQ(r.json()["error"], k.error) << k.op << " " << k.dest;
  }
  // The refused cut of a into a/sub must not have removed anything.
  EXPECT_TRUE(fs::exists(at("a/sub/y.txt")));
  // Well-formed JSON, but an array where an object is expected.
  EXPECT_EQ(c.post("/api/files/paste", "[]").json()["error"], "请求格式错误");
}

TEST_F(FilesTree, StopsAtTheFirstFailedItemAndKeepsWhatWasDone) {
  writeAll(at("s/one.txt"), "1");
  writeAll(at("s/three.txt"), "3");
  fs::create_directories(at("d"));
  // Items are handled in the order given. The missing second one ends the request with 404: the
  // first stays moved, with no rollback, and the third is never touched.
  auto res =
      post("/api/files/paste",
           {{"op", "cut"}, {"paths", {"s/one.txt", "s/two.txt", "s/three.txt"}}, {"dest", "d"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"], "文件不存在: two.txt");
  EXPECT_TRUE(fs::exists(at("d/one.txt")));
  EXPECT_TRUE(fs::exists(at("s/three.txt")));
}

}  // namespace
}  // namespace vq::test
