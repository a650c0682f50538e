// The recycle-bin endpoints through the real HTTP API.

#include <gtest/gtest.h>

#include "fileops/recycle.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/http_client.h"

namespace vq::features::recycle {
namespace {

using vq::test::writeAll;

// Drives the recycle-bin routes over HTTP against a test server and compares status codes, message
// texts and what is left on disk. Entries are put in the bin by calling fileops directly on the
// server's root, so a test depends only on the route it exercises. The id that recycle() hands
// back is the key for everything after it: idsBody() wraps ids into a request, and recycleItemPath
// and recycleMetaPath turn one into the files to inspect or damage. The client is built from the
// server, so ts has to stay declared before c.
class RecycleHttp : public ::testing::Test {
 protected:
  std::string recycle(std::string_view rel, std::string_view content = "x") {
    writeAll(ts.root() / rel, content);
    auto id = fileops::moveToRecycle(ts.root(), ts.root() / rel, rel, "files");
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  static std::string idsBody(const std::vector<std::string>& ids) {
    json::Value v = json::Value::object();
    v["ids"] = ids;
    return json::write(v);
  }

  test::TestServer ts;
  test::HttpClient c = ts.loggedInClient();
};

TEST_F(RecycleHttp, ListAnswersThePageWithTheRecordKeys) {
  // Zero is out of range for both parameters: the answer reports page 1 and size 20, the values
  // used instead.
  auto empty = c.get("/api/recycle?page=0&size=0");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"items":[],"ok":true,"page":1,"size":20,"total":0})"
                        "\n");

  std::string a = recycle("www/a<b>.txt", "hello");
  recycle("www/b.txt");
  auto res = c.get("/api/recycle?page=1&size=1000");
  ASSERT_EQ(res.status, 200);
  auto j = res.json();
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["size"], 1000);
  ASSERT_EQ(j["items"].size(), 2u);
  std::vector<std::string> keys;
  // The keys are collected by iteration because comparing objects would not show their order in
  // the record.
  for (auto it = j["items"][1].begin(); it != j["items"][1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "originalPath", "isDir", "size",
                                            "deletedAt", "source"}));
  // Checked on the raw body, since parsing would turn the escapes back into angle brackets.
  EXPECT_NE(res.body.find(R"("name":"a\u003cb\u003e.txt")"), std::string::npos) << res.body;
  auto page2 = c.get("/api/recycle?page=2&size=1").json();
  EXPECT_EQ(page2["items"].size(), 1u);
  EXPECT_EQ(page2["page"], 2);
}

TEST_F(RecycleHttp, RestoreAnswersCountOrEachFailure) {
  std::string a = recycle("www/a.txt", "a");
  std::string b = recycle("www/b.txt", "b");
  std::string gone = recycle("www/gone.txt");
  // Removes only the stored content and leaves the metadata, so the entry is still known but has
  // nothing to restore.
  std::filesystem::remove(fileops::recycleItemPath(ts.root(), gone));

  auto okRes = c.post("/api/recycle/restore", idsBody({a}));
  ASSERT_EQ(okRes.status, 200) << okRes.body;
  EXPECT_EQ(okRes.json()["message"], "已恢复 1 项");
  EXPECT_EQ(platform::readFile(ts.root() / "www/a.txt").value_or(""), "a");

  // The failing id goes first, so b coming back shows that one failure does not end the run. A
  // partial success still answers 500, with the count and the reason in the error text.
  auto mixed = c.post("/api/recycle/restore", idsBody({gone, b}));
  EXPECT_EQ(mixed.status, 500);
  EXPECT_EQ(mixed.json()["ok"], false);
  EXPECT_EQ(mixed.json()["error"], "成功恢复 1 项；失败：" + gone + ": 回收站实体不存在; ");
  // Restoring an entry whose content is gone also drops its metadata, so it does not stay behind
  // as a dead record.
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(ts.root(), gone)));

  for (const char* body : {"", "not json", R"({"ids":[]})", R"({"ids":"x"})", "{}"}) {
    auto res = c.post("/api/recycle/restore", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.json()["error"], "请选择要恢复的项") << body;
  }
  // These ids make a well-formed request, so they pass the 400 check and fail one by one instead,
  // as entries without metadata.
  auto bad = c.post("/api/recycle/restore", idsBody({"..", "a/b"}));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json()["error"], "成功恢复 0 项；失败：..: 元数据不存在; a/b: 元数据不存在; ");
}

TEST_F(RecycleHttp, DeleteAndClear) {
  std::string a = recycle("www/a.txt");
  std::string b = recycle("www/b.txt");
  recycle("www/c.txt");
  // Five ids give a count of 3 with status 200. Only a and b are real entries, so one id without
  // an entry is counted as removed too, and the other two are passed over without making the
  // request fail.
  auto del = c.del("/api/recycle", idsBody({a, b, "..", "a\\b", "1_000000"}));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json()["message"], "已彻底删除 3 项");
  for (const char* body : {"", "[1]", R"({"ids":[]})"}) {
    auto res = c.del("/api/recycle", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.json()["error"], "请选择要彻底删除的项") << body;
  }
  // A file in the bin folder with no metadata. With a and b gone, the clear finds c and this
  // stray: the message counts 1, yet the folder must end up empty.
  writeAll(fileops::recycleDir(ts.root()) / "5_000005", "stray");
  auto clear = c.post("/api/recycle/clear", "ignored body");
  ASSERT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(clear.json()["message"], "已清空回收站，共 1 项");
  EXPECT_TRUE(std::filesystem::is_empty(fileops::recycleDir(ts.root())));
  EXPECT_EQ(c.get("/api/recycle").json()["total"], 0);
}

// Sets or lifts a file attribute with the system's chattr tool. With "+i" the file becomes
// immutable, so not even root can unlink it. Returns false when the tool cannot be run or exits
// with an error, as on file systems without the attribute or without the needed rights, and the
// callers then skip their test.
bool chattr(const char* flag, const std::filesystem::path& p) {
  platform::CommandSpec spec;
  spec.program = "chattr";
  spec.args = {flag, p.string()};
  auto out = platform::runCommand(spec);
  return out && out->success();
}

TEST_F(RecycleHttp, DeleteSaysWhichEntriesCouldNotBeRemoved) {
  std::string a = recycle("www/d/stuck.txt");
  std::string b = recycle("www/b.txt");
  std::filesystem::path stuck = fileops::recycleItemPath(ts.root(), a);
  if (!chattr("+i", stuck)) GTEST_SKIP() << "no immutable files here";
  auto res = c.del("/api/recycle", idsBody({a, b}));
  // Lifted straight after the request and ahead of the checks, because an immutable file would
  // also block the removal of the server's folder at the end of the test.
  chattr("-i", stuck);
  EXPECT_EQ(res.status, 500);
  std::string error = res.json()["error"];
  // The text between the id and the closing "; " is the system's own reason, so only the two ends
  // are compared.
  EXPECT_TRUE(error.starts_with("成功彻底删除 1 项；失败：" + a + ": ")) << error;
  EXPECT_TRUE(error.ends_with("; ")) << error;
  EXPECT_EQ(c.get("/api/recycle").json()["total"], 1);
}

TEST_F(RecycleHttp, ClearKeepsTheRecordsOfWhatCouldNotBeRemoved) {
  std::string a = recycle("www/d/stuck.txt");
  recycle("www/b.txt");
  std::filesystem::path stuck = fileops::recycleItemPath(ts.root(), a);
  if (!chattr("+i", stuck)) GTEST_SKIP() << "no immutable files here";
  auto res = c.post("/api/recycle/clear");
  chattr("-i", stuck);
  EXPECT_EQ(res.status, 500);
  std::string error = res.json()["error"];
  EXPECT_TRUE(error.starts_with("已彻底删除 1 项，1 项未能删除，仍在回收站中：" + a + ": "))
      << error;
  // The record of the stuck entry has to survive the failed clear; without it the entry would
  // vanish from the list and could not be picked again.
  auto listed = c.get("/api/recycle").json();
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["items"][0]["id"], a);
  // With the attribute lifted, the same call finishes the job and counts the one entry that was
  // kept.
  res = c.post("/api/recycle/clear");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已清空回收站，共 1 项");
}

TEST_F(RecycleHttp, EveryRouteNeedsASessionAndWritesNeedTheToken) {
  auto anon = ts.client();
  EXPECT_EQ(anon.get("/api/recycle").status, 401);
  EXPECT_EQ(anon.post("/api/recycle/clear").status, 401);
  test::HttpClient noToken(ts.port());
  // A valid session with an empty token: the caller is known, so the refusal is 403 and not the
  // 401 of the anonymous client.
  noToken.setSession(c.sid(), "");
  std::string a = recycle("www/a.txt");
  EXPECT_EQ(noToken.del("/api/recycle", idsBody({a})).status, 403);
  EXPECT_EQ(noToken.post("/api/recycle/restore", idsBody({a})).status, 403);
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleItemPath(ts.root(), a)));
}

}  // namespace
}  // namespace vq::features::recycle
