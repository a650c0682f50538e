// Tomcat applications over the real HTTP API: listing, streamed uploads
// and deletion into the recycle bin.

#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures/php_tomcat.h"
#include "support/forms.h"

namespace vq::test {
namespace {

// Sends the body as given, so callers can pass malformed forms. The default type names
// kFormBoundary, and the boundary in the header has to match the one inside the body for the parts
// to be found.
HttpResponse upload(HttpClient& c, const std::string& body,
                    const std::string& type = "multipart/form-data; boundary=" + kFormBoundary) {
  return c.request("POST", "/api/tomcat/deploy", body, {{"Content-Type", type}});
}

// The plain "note" field goes ahead of the file, so every upload made through here also checks
// that the server gets past a field that is not the file.
HttpResponse uploadFile(HttpClient& c, const std::string& name, const std::string& data) {
  return upload(c, formBody({{"note", std::nullopt, "hello"}, {"file", name, data}}));
}

// Keeps the order of the response, so comparing the result checks the server's sorting as well as
// its contents.
std::vector<std::string> appNames(const json::Value& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a["name"]);
  return out;
}

class Tomcat : public ServiceStack {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; the macro makes this one
    // stop too, before a client is built on a stack that did not start.
    ASSERT_NO_FATAL_FAILURE(ServiceStack::SetUp());
    c = client();
    base = root / "java";
    webapps = base / "webapps";
  }

  // Placeholder on port 0 until SetUp assigns the real client, which needs the running stack.
  HttpClient c{0};
  fs::path base;
  fs::path webapps;
};

TEST_F(Tomcat, UploadsListAndReplace) {
  auto j = c.get("/api/tomcat/apps").json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_TRUE(j["apps"].is_array() && j["apps"].empty());
  EXPECT_EQ(j["webappsRel"], "java/webapps");
  EXPECT_EQ(j["javaDir"], base.string());
  EXPECT_EQ(j["port"], configCopy().tomcat.port);  // the fixture picks a free one
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["title"], "Tomcat + JDK");

  auto res = uploadFile(c, "App.WAR", "abc");
  ASSERT_EQ(res.status, 200) << res.body;
  // Three bytes round down to 0.0 MB.
  EXPECT_EQ(res.json()["message"],
            "已上传 App.WAR（0.0 MB），Tomcat 运行中会自动部署，否则启动后生效");
  EXPECT_EQ(readAll(webapps / "App.WAR"), "abc");
  EXPECT_EQ(fileMode(webapps / "App.WAR"), 0644u);
  EXPECT_EQ(uploadFile(c, "App.WAR", "replaced").status, 200);
  EXPECT_EQ(readAll(webapps / "App.WAR"), "replaced");
  EXPECT_EQ(uploadFile(c, "site.zip", "PK").status, 200);
  // A name that is only an extension and a file without content are both accepted.
  EXPECT_EQ(uploadFile(c, ".war", "").status, 200);
  // The folder part is cut off before the name is checked: this is stored as b.war, although a
  // colon within the name itself is refused in a later test.
  EXPECT_EQ(uploadFile(c, "C:\\fakepath\\b.war", "b").status, 200);
  fs::create_directories(webapps / "ROOT");

  j = c.get("/api/tomcat/apps").json();
  // Plain byte order: '.' sorts before capitals and capitals before small letters, so ROOT comes
  // ahead of b.war. The indexes used below depend on it.
  EXPECT_EQ(appNames(j["apps"]),
            (std::vector<std::string>{".war", "App.WAR", "ROOT", "b.war", "site.zip"}));
  const auto& app = j["apps"][1];
  EXPECT_EQ(app["kind"], "war");
  // The length of "replaced", so the listing reflects the second upload and not the three bytes of
  // the first.
  EXPECT_EQ(app["size"], 8);
  EXPECT_EQ(app["relPath"], "java/webapps/App.WAR");
  EXPECT_EQ(std::string(app["modTime"]).size(), 19u);
  EXPECT_EQ(j["apps"][2]["kind"], "dir");
  // The zip archive is reported as "war" too; only directories get a kind of their own here.
  EXPECT_EQ(j["apps"][4]["kind"], "war");
  // Nothing of the uploads stays behind in the staging folder.
  EXPECT_TRUE(fs::is_empty(base / "temp"));
}

TEST_F(Tomcat, ALargeUploadArrivesWhole) {
  std::string data(20 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not line up with
  // power-of-two buffers, so a lost, doubled or swapped block shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  // A body that holds the boundary's start inside the data, too.
  data.replace(1000, 4, "\r\n--");
  auto res = uploadFile(c, "big.war", data);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "已上传 big.war（20.0 MB），Tomcat 运行中会自动部署，否则启动后生效");
  // EXPECT_TRUE rather than EXPECT_EQ, which would print both 20 MiB strings on failure.
  EXPECT_TRUE(readAll(webapps / "big.war") == data);
}

// Resident memory of this very process, in KiB. The substr drops the six characters of "VmRSS:",
// and stol skips the padding and stops at the unit. Gives 0 if the line is not found.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// 512 MiB is the limit of the whole body; the upload streams to disk, so
// the panel's memory does not grow with it.
TEST_F(Tomcat, ABodyOverTheLimitIsRefusedAndNeverHeldInMemory) {
  RawConnection conn(port);
  ASSERT_TRUE(conn.connected());
  const std::string head = "--" + kFormBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"huge.war\"\r\n\r\n";
  // 520 MiB, 8 MiB over the limit.
  const size_t total = (512u << 20) + (8u << 20);
  // Written by hand, so the session cookie and CSRF token must be added here. The part header goes
  // out with the request and counts towards Content-Length.
  ASSERT_TRUE(conn.send("POST /api/tomcat/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vq_sid=" +
                        c.sid() + "\r\nX-CSRF-Token: " + c.csrf() +
                        "\r\nContent-Type: multipart/form-data; boundary=" + kFormBoundary +
                        "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + head));
  const long before = residentKiB();
  long peak = before;
  const std::string chunk(1 << 20, 'w');
  // Starts at head.size() because those bytes are already sent. 519 whole chunks fit, which passes
  // 512 MiB but stays short of the declared length.
  for (size_t sent = head.size(); sent + chunk.size() <= total; sent += chunk.size()) {
    // The server may answer and close before everything is sent, so a failed send ends the loop
    // without failing the test.
    if (!conn.send(chunk)) break;
    peak = std::max(peak, residentKiB());
  }
  ASSERT_TRUE(conn.readUntil("}", std::chrono::seconds(30))) << conn.received();
  EXPECT_NE(conn.received().find("HTTP/1.1 400"), std::string::npos) << conn.received();
  EXPECT_NE(conn.received().find("上传失败: http: request body too large"), std::string::npos)
      << conn.received();
  // 128 MiB in KiB, a quarter of the limit: room for buffers, but not for a body held in memory.
  EXPECT_LT(peak - before, 128 * 1024) << "KiB grown while uploading";
  EXPECT_FALSE(fs::exists(webapps / "huge.war"));
  EXPECT_TRUE(fs::is_empty(base / "temp"));
}

TEST_F(Tomcat, RefusesBadUploadsAndLeavesWebappsAlone) {
  ASSERT_EQ(uploadFile(c, "keep.war", "keep").status, 200);
  struct Case {
    // An empty type stands for the default multipart header. In the control character case the
    // literal is split because \x takes every hex digit after it and would swallow the 'b'.
    std::string body, type, error;
  } cases[] = {
      {formBody({{"file", "app.war.txt", "x"}}), "", "只支持 .war / .zip 文件"},
      {formBody({{"file", "a..b.war", "x"}}), "", "文件名不合法"},
      {formBody({{"file", "a:b.war", "x"}}), "", "文件名不合法"},
      {formBody({{"file",
                  "a\x01"
                  "b.war",
                  "x"}}),
       "", "文件名不合法"},
      {formBody({{"other", "x.war", "x"}}), "", "未选择文件"},
      {formBody({{"file", "", ""}}), "", "未选择文件"},
      {formBody({{"file", std::nullopt, "x"}}), "", "未选择文件"},
      {"plain", "text/plain", "上传失败: request Content-Type isn't multipart/form-data"},
      {formBody({{"file", "cut.war", "x"}}, false), "", "上传失败: multipart: unexpected EOF"},
  };
  for (const auto& k : cases) {
    auto res = k.type.empty() ? upload(c, k.body) : upload(c, k.body, k.type);
    EXPECT_EQ(res.status, 400) << k.error;
    EXPECT_EQ(res.json()["error"], k.error) << res.body;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(webapps)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.war"});
  EXPECT_TRUE(fs::is_empty(base / "temp"));
}

TEST_F(Tomcat, DeletesIntoTheRecycleBinAndRestores) {
  fs::create_directories(webapps / "ROOT");
  writeAll(webapps / "ROOT" / "index.html", "root");
  ASSERT_EQ(uploadFile(c, "a.war", "a").status, 200);

  // Names that would reach webapps itself or beyond, or are not names.
  for (const char* bad : {"%2E", "%2E%2E", "a%5Cb", "a%3Ab", "a%01b", "a..b", "a%2Fb", "x%7F"}) {
    // The names are percent-encoded so that they reach the handler as one path segment; the check
    // has to work on the decoded form, where %2E is "." and would mean webapps itself.
    auto res = c.del(std::string("/api/tomcat/apps/") + bad);
    EXPECT_EQ(res.status, 400) << bad << " " << res.body;
    EXPECT_EQ(res.json()["error"], "名称不合法") << bad;
  }
  EXPECT_TRUE(fs::exists(webapps / "ROOT" / "index.html"));
  auto res = c.del("/api/tomcat/apps/missing.war");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"], "应用不存在");

  res = c.del("/api/tomcat/apps/ROOT");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "应用 ROOT 已移入回收站");
  EXPECT_EQ(appNames(res.json()["apps"]), std::vector<std::string>{"a.war"});
  auto bin = c.get("/api/recycle").json();
  ASSERT_EQ(bin["items"].size(), 1u);
  EXPECT_EQ(bin["items"][0]["originalPath"], "java/webapps/ROOT");
  EXPECT_EQ(bin["items"][0]["source"], "tomcat");
  EXPECT_EQ(bin["items"][0]["isDir"], true);
  // The restore call identifies entries by id, not by path.
  const std::string id = bin["items"][0]["id"];
  res = c.post("/api/recycle/restore", R"({"ids":[")" + id + R"("]})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readAll(webapps / "ROOT" / "index.html"), "root");
}

TEST_F(Tomcat, AnAbsoluteBaseInsideTheRootIsRecordedRelative) {
  const fs::path abs = root / "apps" / "tc";
  {
    // The running server shares this config, hence the lock. The inner scope releases it before
    // the request, so a handler that needs the same mutex is not blocked.
    std::lock_guard lock(shared.mu);
    shared.cfg.paths.java = abs.string();
  }
  auto j = c.get("/api/tomcat/apps").json();
  // With an absolute setting the listing shows absolute paths, unlike the "java/webapps" of the
  // default.
  EXPECT_EQ(j["webappsRel"], (abs / "webapps").string());
  ASSERT_EQ(uploadFile(c, "x.war", "x").status, 200);
  EXPECT_TRUE(fs::exists(abs / "webapps" / "x.war"));
  EXPECT_EQ(c.get("/api/tomcat/apps").json()["apps"][0]["relPath"],
            (abs / "webapps" / "x.war").string());
  ASSERT_EQ(c.del("/api/tomcat/apps/x.war").status, 200);
  // The bin stores the path relative to the root, even though the listing gave the same file as
  // absolute.
  EXPECT_EQ(c.get("/api/recycle").json()["items"][0]["originalPath"], "apps/tc/webapps/x.war");
}

}  // namespace
}  // namespace vq::test
