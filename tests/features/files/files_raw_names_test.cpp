// Every entry the listing shows can be named again by the path it gives:
// names written on another system in GBK (not UTF-8), names holding a '\'
// (a name character here, a separator to the page) and names with blanks
// at their ends are read, downloaded, renamed and deleted through the API
// by that path, in a query and in a JSON body alike. GBK names also go
// through every route that writes, moves or packs: saving, new folders,
// uploads, extraction and paste into such a folder, the recycle bin and
// back with the exact bytes, zips that other readers take, and tars.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "json/json.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

// The listing's entry for each name the folder holds (by the name's bytes,
// which the listing's path spells exactly and its name only for display).
std::map<std::string, json::Value> listedByPath(HttpClient& c, const std::string& folder) {
  auto res = c.get("/api/files?path=" + queryEscape(folder));
  EXPECT_EQ(res.status, 200) << res.body;
  std::map<std::string, json::Value> out;
  const json::Value j = res.json();
  for (const auto& e : j["entries"]) out[e["path"].get<std::string>()] = e;
  return out;
}

TEST(FilesRawNames, EveryListedEntryIsReadRenamedAndDeletedByItsListedPath) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  struct Case {
    std::string name;        // the bytes on disk
    std::string listedPath;  // what the listing gives (NUL and two hex digits per odd byte)
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"\xc4\xe3\xba\xc3.txt", "d/\0C4\0E3\0BA\0C3.txt"s},  // GBK, not UTF-8
      {"a\\b.txt",
       "d/a\0"
       "5Cb.txt"s},  // a backslash in the name
      {" blank.txt",
       "d/\0"
       "20blank.txt"s},            // a blank at the start
      {"中文.txt", "d/中文.txt"},  // UTF-8: spelled as it is
  };
  int i = 0;
  for (const auto& tc : cases) {
    const std::string content = "content " + std::to_string(i++) + "\r\n";
    writeAll(ts.root() / "d" / tc.name, content);
  }
  auto listed = listedByPath(c, "d");
  ASSERT_EQ(listed.size(), std::size(cases));

  i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.listedPath);
    const std::string content = "content " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(listed.contains(tc.listedPath));
    const std::string q = queryEscape(tc.listedPath);

    auto read = c.get("/api/files/read?path=" + q);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()["content"], content);
    EXPECT_EQ(read.json()["path"], tc.listedPath) << "the reader names it as the listing does";

    auto down = c.get("/api/files/download?path=" + q);
    ASSERT_EQ(down.status, 200) << down.body;
    EXPECT_EQ(down.body, content);

    // Renamed by the listed path in a JSON body; the new name is plain.
    json::Value body = {{"path", tc.listedPath}, {"name", "renamed-" + std::to_string(i)}};
    auto renamed = c.post("/api/files/rename", json::write(body));
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    const std::string newName = "renamed-" + std::to_string(i) + ".txt";
    EXPECT_EQ(renamed.json()["path"], "d/" + newName);
    EXPECT_FALSE(fs::exists(ts.root() / "d" / tc.name));
    EXPECT_EQ(readAll(ts.root() / "d" / newName), content);
    ++i;
  }

  // Deleted by the listed path: into the recycle bin, gone from the folder.
  for (const auto& tc : cases) writeAll(ts.root() / "e" / tc.name, "x");
  for (const auto& tc : cases) {
    const std::string path = "e" + tc.listedPath.substr(1);
    auto del = c.del("/api/files?path=" + queryEscape(path));
    EXPECT_EQ(del.status, 200) << path << ": " << del.body;
    EXPECT_FALSE(fs::exists(ts.root() / "e" / tc.name)) << path;
  }
}

TEST(FilesRawNames, AFolderWithAnOddNameIsListedAndEnteredByItsPath) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  const std::string gbk = "\xc4\xe3";
  writeAll(ts.root() / gbk / "inner.txt", "inner");
  auto top = listedByPath(c, "");
  const std::string folder = std::string("\0C4\0E3", 6);
  ASSERT_TRUE(top.contains(folder));
  auto res = c.get("/api/files?path=" + queryEscape(folder));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["path"], folder);
  EXPECT_EQ(res.json()["parent"], ".");
  ASSERT_EQ(res.json()["entries"].size(), 1u);
  EXPECT_EQ(res.json()["entries"][0]["path"], folder + "/inner.txt");
  EXPECT_EQ(c.get("/api/files/read?path=" + queryEscape(folder + "/inner.txt")).json()["content"],
            "inner");
}

TEST(FilesRawNames, MalformedByteMarksAreRefused) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  writeAll(ts.root() / "d/x.txt", "x");
  using namespace std::string_literals;
  for (const std::string& bad : {"d/\0"s, "d/\0G1x"s,
                                 "d/\0"
                                 "00x"s,
                                 "\0"
                                 "2Fd/x.txt"s,
                                 "d\0"s}) {
    auto res = c.get("/api/files/read?path=" + queryEscape(bad));
    EXPECT_EQ(res.status, 400) << queryEscape(bad) << ": " << res.body;
    EXPECT_EQ(res.json()["error"], "非法路径") << queryEscape(bad);
  }
}

using namespace std::string_literals;

// 报告 and 数据 in GBK, and the path spelling the listing gives them.
const std::string kReport = "\xb1\xa8\xb8\xe6";
const std::string kData = "\xca\xfd\xbe\xdd";
const std::string kReportListed = "\0B1\0A8\0B8\0E6"s;
const std::string kDataListed = "\0CA\0FD\0BE\0DD"s;

class FilesGbkRoutes : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) { return ts.root() / rel; }
  std::string body(const json::Value& v) { return json::write(v); }

  std::map<std::string, json::Value> listed(const std::string& folder) {
    return listedByPath(c, folder);
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesGbkRoutes, EveryRouteWritesIntoAGbkNamedFolder) {
  const fs::path folder = at(kReport);
  writeAll(folder / (kData + ".txt"), "old\n");
  writeAll(at("src/a.txt"), "pasted");
  writeAll(at("src/b.txt"), "packed");
  const std::string zip = makeArchive(ArchiveFormat::kZip, {fileItem("z/in.txt", "extracted")});
  writeAll(at("src/x.zip"), zip);
  const std::string f = kReportListed;

  struct Case {
    const char* what;
    std::function<HttpResponse()> call;
    fs::path made;         // what must stand under the folder afterwards
    std::string content;   // its content, for a file
    std::string answered;  // the answer's path field, when it has one
    const char* field;
  };
  const Case cases[] = {
      {"save the GBK-named file itself",
       [&] {
         return c.put("/api/files?path=" + queryEscape(f + "/" + kDataListed + ".txt"),
                      body({{"content", "saved\n"}, {"encoding", "utf-8"}}));
       },
       folder / (kData + ".txt"), "saved\n", "", nullptr},
      {"save a new file",
       [&] {
         return c.put("/api/files?path=" + queryEscape(f + "/new.txt"),
                      body({{"content", "new"}, {"encoding", "utf-8"}}));
       },
       folder / "new.txt", "new", "", nullptr},
      {"save a new file in a new folder",
       [&] {
         return c.put("/api/files?path=" + queryEscape(f + "/deep/er.txt"),
                      body({{"content", "deep"}, {"encoding", "utf-8"}}));
       },
       folder / "deep/er.txt", "deep", "", nullptr},
      {"mkdir",
       [&] {
         return c.post("/api/files/mkdir", body({{"path", f}, {"name", "sub"}}));
       },
       folder / "sub", "", "", nullptr},
      {"upload",
       [&] {
         return c.request("POST", "/api/files/upload?path=" + queryEscape(f),
                          formBody({{"file", "up.txt", "uploaded"}}),
                          {{"Content-Type", kFormType}});
       },
       folder / "up.txt", "uploaded", "", nullptr},
      {"extract into",
       [&] {
         return c.post("/api/files/extract", body({{"path", "src/x.zip"}, {"target", f}}));
       },
       folder / "z/in.txt", "extracted", f, "target"},
      {"paste into",
       [&] {
         return c.post(
             "/api/files/paste",
             body({{"op", "copy"}, {"paths", std::vector<std::string>{"src/a.txt"}}, {"dest", f}}));
       },
       folder / "a.txt", "pasted", f, "target"},
      {"zip into",
       [&] {
         return c.post("/api/files/zip", body({{"dir", f},
                                               {"paths", std::vector<std::string>{f + "/a.txt"}},
                                               {"name", "p.zip"}}));
       },
       folder / "p.zip", "", f + "/p.zip", "path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto res = tc.call();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(fs::exists(tc.made));
    if (!tc.content.empty()) {
      EXPECT_EQ(readAll(tc.made), tc.content);
    }
    if (tc.field) {
      EXPECT_EQ(res.json()[tc.field], tc.answered) << "the listing's spelling";
    }
  }
  // Nothing landed under a lossy spelling of the folder.
  std::size_t top = 0;
  for (const auto& e : fs::directory_iterator(ts.root())) top += e.path().filename() != "panel";
  EXPECT_EQ(top, 2u);
}

TEST_F(FilesGbkRoutes, NewNamesAreStillCheckedInsideAGbkFolder) {
  fs::create_directories(at(kReport));
  // A byte mark naming nothing that exists is no listed name: refused as
  // before, never created.
  auto res = c.put("/api/files?path=" + queryEscape(kReportListed + "/\0C4\0E3.txt"s),
                   body({{"content", "x"}, {"encoding", "utf-8"}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "文件名不合法");
  auto mk = c.post("/api/files/mkdir", body({{"path", "\0C4\0E3"s}, {"name", "sub"}}));
  EXPECT_EQ(mk.status, 400) << mk.body;
  EXPECT_FALSE(fs::exists(at("\xc4\xe3")));
}

TEST_F(FilesGbkRoutes, TheListingShowsGbkNamesReadAsGbk) {
  writeAll(at("d/" + kReport + ".txt"), "1");
  writeAll(at("d/" + kData + ".txt"), "2");
  writeAll(at("d/\xff.txt"), "3");  // neither UTF-8 nor GBK
  auto entries = listed("d");
  ASSERT_EQ(entries.size(), 3u);
  const struct {
    std::string path;
    std::string name;
    bool gbk;
  } want[] = {
      {"d/" + kReportListed + ".txt", "报告.txt", true},
      {"d/" + kDataListed + ".txt", "数据.txt", true},
      {"d/\0FF.txt"s, "\xEF\xBF\xBD.txt", false},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(entries.contains(w.path));
    const json::Value& e = entries[w.path];
    EXPECT_EQ(e["name"], w.name);
    EXPECT_EQ(e.contains("nameEncoding"), w.gbk);
    if (w.gbk) {
      EXPECT_EQ(e["nameEncoding"], "gbk");
    }
  }
  // The editor's title and a download's file name read the same.
  const std::string q = queryEscape("d/" + kReportListed + ".txt");
  EXPECT_EQ(c.get("/api/files/read?path=" + q).json()["name"], "报告.txt");
  EXPECT_EQ(c.get("/api/files/download?path=" + q).header("Content-Disposition"),
            "attachment; filename=\"报告.txt\"");
}

TEST_F(FilesGbkRoutes, RecycledGbkNamesComeBackWithTheirBytes) {
  // Two files of one GBK name: the second restores beside the first.
  const std::string file = kReport + ".txt";
  const std::string listedPath = "d/" + kReportListed + ".txt";
  std::vector<std::string> ids;
  for (const std::string content : {"first", "second"}) {
    writeAll(at("d/" + file), content);
    auto del = c.del("/api/files?path=" + queryEscape(listedPath));
    ASSERT_EQ(del.status, 200) << del.body;
  }
  writeAll(at("d/" + kData + "/" + file), "folder file");
  ASSERT_EQ(c.del("/api/files?path=" + queryEscape("d/" + kDataListed)).status, 200);

  auto bin = c.get("/api/recycle");
  ASSERT_EQ(bin.status, 200) << bin.body;
  std::map<std::string, int> shown;
  const json::Value items = bin.json();
  for (const auto& it : items["items"]) {
    ids.push_back(it["id"].get<std::string>());
    ++shown[it["name"].get<std::string>()];
  }
  EXPECT_EQ(shown, (std::map<std::string, int>{{"报告.txt", 2}, {"数据", 1}}));
  auto restored = c.post("/api/recycle/restore", body({{"ids", ids}}));
  ASSERT_EQ(restored.status, 200) << restored.body;

  EXPECT_EQ(readAll(at("d/" + kData + "/" + file)), "folder file");
  std::set<std::string> contents;
  for (const fs::path& p : {at("d/" + file), at("d/" + kReport + "(1).txt")}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    contents.insert(readAll(p));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(listed("d").size(), 3u) << "nothing else came back";
}

TEST_F(FilesGbkRoutes, PackedGbkNamesReadBackInOtherReaders) {
  VQ_REQUIRE_PROGRAM(bsdtar, "bsdtar");
  VQ_REQUIRE_PROGRAM(python, "python3");
  writeAll(at("t/" + kReport + "/" + kData + ".txt"), "gbk");
  writeAll(at("t/中文.txt"), "utf-8");
  // A GBK name in a folder made here: the whole name goes in GBK.
  writeAll(at("t/目录/" + kData + ".txt"), "mixed");
  auto res = c.post(
      "/api/files/zip",
      body({{"dir", "t"},
            {"paths", std::vector<std::string>{"t/" + kReportListed, "t/中文.txt", "t/目录"}},
            {"name", "p.zip"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string zip = (at("t/p.zip")).string();

  // The names as the bytes they are: GBK ones unflagged, UTF-8 ones flagged.
  auto listedByTar = runOrFail({bsdtar.string(), "-tf", zip}, {{"LC_ALL", "C.UTF-8"}});
  ASSERT_TRUE(listedByTar.success()) << listedByTar.output;
  // bsdtar writes bytes that are no characters of its locale in octal.
  const std::string report = "\\261\\250\\270\\346";
  const std::string data = "\\312\\375\\276\\335";
  for (const std::string& name : {report + "/", report + "/" + data + ".txt", "中文.txt"s}) {
    EXPECT_NE(listedByTar.output.find(name + "\n"), std::string::npos) << listedByTar.output;
  }
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
      "    print(raw.hex(), z.read(i).decode() if not i.is_dir() else '')\n";
  auto byPython = runOrFail({python.string(), "-c", script, zip});
  ASSERT_TRUE(byPython.success()) << byPython.output;
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) out += fmt::format("{:02x}", ch);
    return out;
  };
  for (const std::string& line :
       {hex(kReport + "/") + " ", hex(kReport + "/" + kData + ".txt") + " gbk",
        hex("中文.txt") + " utf-8"}) {
    EXPECT_NE(byPython.output.find(line + "\n"), std::string::npos) << byPython.output;
  }

  // The panel's own extraction reads the unflagged names as GBK.
  auto ex = c.post("/api/files/extract", body({{"path", "t/p.zip"}, {"target", "back"}}));
  ASSERT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(readAll(at("back/报告/数据.txt")), "gbk");
  EXPECT_EQ(readAll(at("back/中文.txt")), "utf-8");
  EXPECT_EQ(readAll(at("back/目录/数据.txt")), "mixed");
}

TEST_F(FilesGbkRoutes, TarsWithGbkNamesExtractWhole) {
  const struct {
    const char* name;
    ArchiveFormat format;
  } kinds[] = {{"a.tar.gz", ArchiveFormat::kTgz}, {"a.tar", ArchiveFormat::kTar}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    writeAll(
        at(std::string("in/") + k.name),
        makeArchive(k.format, {fileItem("./first.txt", "1"), fileItem("./" + kReport + ".txt", "2"),
                               fileItem("./" + kData + "/" + kReport + ".txt", "3"),
                               fileItem("./last.txt", "4")}));
    const std::string target = std::string("out-") + k.name;
    auto res = c.post("/api/files/extract",
                      body({{"path", std::string("in/") + k.name}, {"target", target}}));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(readAll(at(target + "/first.txt")), "1");
    EXPECT_EQ(readAll(at(target + "/报告.txt")), "2");
    EXPECT_EQ(readAll(at(target + "/数据/报告.txt")), "3");
    EXPECT_EQ(readAll(at(target + "/last.txt")), "4");
  }
}

TEST_F(FilesGbkRoutes, OneRequestMovesThousandsToTheBin) {
  constexpr int kCount = 5000;
  std::vector<std::string> paths;
  fs::create_directories(at("many"));
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "f" + std::to_string(i) + (i % 2 ? kReport : std::string()) + ".txt";
    std::ofstream(at("many/" + name)) << i;
  }
  for (const auto& [path, e] : listed("many")) paths.push_back(path);
  ASSERT_EQ(paths.size(), std::size_t(kCount));
  paths.push_back("many/gone.txt");

  // A loaded machine takes a while for five thousand moves: the request is
  // given longer than a client's usual 30 s, since a client that gives up
  // ends the pass.
  test::HttpRequest req;
  req.method = "POST";
  req.target = "/api/files/delete";
  req.headers = {{"Cookie", "vq_sid=" + c.sid()},
                 {"X-CSRF-Token", c.csrf()},
                 {"Content-Type", "application/json"}};
  req.body = body({{"paths", paths}});
  req.sendBody = true;
  req.timeout = std::chrono::minutes(5);
  auto res = test::sendRequest(c.port(), req);
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value j = res.json();
  EXPECT_EQ(j["done"], kCount);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["message"], "删除完成：成功 5000 项，失败 1 项");
  ASSERT_EQ(j["failures"].size(), 1u);
  EXPECT_EQ(j["failures"][0]["path"], "many/gone.txt");
  EXPECT_EQ(j["failures"][0]["error"], "文件或目录不存在");
  EXPECT_TRUE(fs::is_empty(at("many")));

  auto bin = c.get("/api/recycle?page=1&size=1");
  ASSERT_EQ(bin.status, 200) << bin.body;
  EXPECT_EQ(bin.json()["total"], kCount);
}

TEST_F(FilesGbkRoutes, ABulkDeleteThatDeletesNothingFails) {
  writeAll(at("k.txt"), "kept");
  const struct {
    json::Value paths;
    int status;
    std::string error;
  } cases[] = {
      {json::Value::array(), 400, "未选择要删除的项"},
      {json::Value::array({"nope.txt"}), 404, "文件或目录不存在"},
      {json::Value::array({"../k.txt"}), 400, "非法路径"},
      {json::Value::array({""}), 400, "不能删除面板根目录"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto res = c.post("/api/files/delete", body({{"paths", tc.paths}}));
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(res.json()["error"], tc.error);
  }
  EXPECT_EQ(readAll(at("k.txt")), "kept");
}

}  // namespace
}  // namespace vq::test
