// Every entry the listing shows can be named again by the path it gives:
// names written on another system in GBK (not UTF-8), names holding a '\'
// (a name character here, a separator to the page) and names with blanks
// at their ends are read, downloaded, renamed and deleted through the API
// by that path, in a query and in a JSON body alike.

#include <gtest/gtest.h>

#include <map>

#include "json/json.h"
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

}  // namespace
}  // namespace vq::test
