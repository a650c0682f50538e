// The staging files of uploads and extractions never show in a listing,
// and the three ways of writing a file (a save, an upload, an extraction)
// treat a link standing at the name alike: written through when it leads
// to a file inside the root (inside the destination, for an extraction),
// refused when it leads elsewhere, the file there untouched.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "json/json.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

TEST(FilesStaging, ListingsLeaveOutTheStagingFilesOfWritesInProgress) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  // Just the first name has the full staging form, eight hex digits between ".vq-" and ".part".
  // The others come close, by letters that are not hex or by a longer ending, and must stay
  // visible so that a user's own files do not vanish.
  for (const char* name :
       {".vq-0123abcd.part", "keep.txt", ".vq-notmine.part", ".vq-0123abcd.partx"}) {
    writeAll(ts.root() / "d" / name, "x");
  }
  auto res = c.get("/api/files?path=d");
  ASSERT_EQ(res.status, 200) << res.body;
  std::set<std::string> names;
  const json::Value j = res.json();
  for (const auto& e : j["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{".vq-0123abcd.partx", ".vq-notmine.part", "keep.txt"}))
      << res.body;
  auto paged = c.get("/api/files?path=d&page=1&size=10");
  // The hidden file is left out before counting, so the total agrees with the three names shown.
  EXPECT_EQ(paged.json()["total"], 3);
}

TEST(FilesStaging, SaveUploadAndExtractionNeverWriteThroughALinkInsideTheRoot) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  // The archives lie outside d, because d is deleted at the start of each round.
  writeAll(ts.root() / "bombs/new.zip",
           makeArchive(ArchiveFormat::kZip, {fileItem("l.txt", "new")}));
  writeAll(ts.root() / "bombs/new.tar.gz",
           makeArchive(ArchiveFormat::kTgz, {fileItem("l.txt", "new")}));
  // write is a function and not a finished response: the request must run after the loop has
  // rebuilt d for its round.
  struct Case {
    std::string what;
    std::function<HttpResponse()> write;
  };
  const Case cases[] = {
      {"save", [&] { return c.put("/api/files?path=d/l.txt", R"({"content":"new"})"); }},
      {"upload",
       [&] {
         return c.request("POST", "/api/files/upload?path=d", formBody({{"file", "l.txt", "new"}}),
                          {{"Content-Type", kFormType}});
       }},
      {"zip",
       [&] { return c.post("/api/files/extract", R"({"path":"bombs/new.zip","target":"d"})"); }},
      {"tar.gz",
       [&] { return c.post("/api/files/extract", R"({"path":"bombs/new.tar.gz","target":"d"})"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Clears what the round before left, as create_symlink throws if the name already exists.
    fs::remove_all(ts.root() / "d");
    writeAll(ts.root() / "d/real.txt", "old");
    // The relative target is resolved from the link's own folder, so it means d/real.txt, well
    // inside the root.
    fs::create_symlink("real.txt", ts.root() / "d/l.txt");
    auto res = tc.write();
    EXPECT_NE(res.status, 200) << res.body;
    EXPECT_NE(res.json()["error"].get<std::string>().find("符号链接"), std::string::npos)
        << res.body;
    // Both checks are needed. A writer that renamed its new file over the link would leave
    // real.txt at "old" but destroy the link, and one that followed the link would do the reverse.
    EXPECT_TRUE(fs::is_symlink(ts.root() / "d/l.txt")) << "the link stays";
    EXPECT_EQ(readAll(ts.root() / "d/real.txt"), "old") << "nothing written through";
  }
}

TEST(FilesStaging, ALinkThatLeadsOutIsRefusedByEveryWriter) {
  TempDir outside;
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  writeAll(outside.path() / "secret.txt", "secret");
  writeAll(ts.root() / "d/other/real.txt", "old");
  // Two entries serve two cases. Extracted into d, the archive meets the link at l.txt. In d/in
  // there is no l.txt in the way, so the refusal comes at m.txt.
  writeAll(ts.root() / "bombs/new.tar.gz",
           makeArchive(ArchiveFormat::kTgz, {fileItem("l.txt", "new"), fileItem("m.txt", "new")}));
  fs::create_symlink(outside.path() / "secret.txt", ts.root() / "d/l.txt");
  // Inside the root, outside the extraction's destination.
  fs::create_directories(ts.root() / "d/in");
  // Resolved from d/in, this leads to d/other/real.txt. The destination is the limit for an
  // extraction, so a target elsewhere in the root is refused too.
  fs::create_symlink("../other/real.txt", ts.root() / "d/in/m.txt");
  // Here res is the response itself: the requests run in order while the array is built, all on
  // the same tree. That works because a refused write must leave the links in place for the next
  // one.
  struct Case {
    std::string what;
    HttpResponse res;
    std::string error;
  };
  const Case cases[] = {
      {"save", c.put("/api/files?path=d/l.txt", R"({"content":"new"})"), "非法路径"},
      {"upload",
       c.request("POST", "/api/files/upload?path=d", formBody({{"file", "l.txt", "new"}}),
                 {{"Content-Type", kFormType}}),
       "l.txt 是符号链接（指向 " + (outside.path() / "secret.txt").string() +
           "），不会写入它指向的文件"},
      {"extract", c.post("/api/files/extract", R"({"path":"bombs/new.tar.gz","target":"d"})"),
       "解压失败: l.txt: 目标位置是符号链接，不会写入它指向的文件"},
      {"extract beside",
       c.post("/api/files/extract", R"({"path":"bombs/new.tar.gz","target":"d/in"})"),
       "解压失败: m.txt: 目标位置是符号链接，不会写入它指向的文件"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.res.json()["error"], tc.error) << tc.what << ": " << tc.res.body;
  }
  // Checked after all four attempts, so a write through either link by one of them shows here.
  EXPECT_EQ(readAll(outside.path() / "secret.txt"), "secret");
  EXPECT_EQ(readAll(ts.root() / "d/other/real.txt"), "old");
  EXPECT_TRUE(fs::is_symlink(ts.root() / "d/l.txt"));
}

}  // namespace
}  // namespace vq::test
