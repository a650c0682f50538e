// The Windows program under Wine, driven from Linux over HTTP like the
// Linux binary: first run, login, session and CSRF, a configuration save
// and its audit entry, the recycle bin, the service list with every
// component missing, the file manager (pastes onto what exists, names
// Windows reads otherwise, a link out of the root), a stand-in component
// started, found alive, stopped through the tree kill, the stop mode, and
// the program as a service stopped and started again.
// scripts/test-windows.sh runs it in the Wine prefix it made (WINEPREFIX),
// with VQ_WIN_BUILD naming the folder of varnoke.exe and the stand-in
// vq_test_component.exe.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "features/certs/openssl_cli.h"
#include "json/json.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/archives.h"
#include "support/eventually.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace vq::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A root with a blank and Chinese letters: the command line, the
// configuration's paths and every answer carry it as UTF-8.
const std::string kRootName = "vq 根目录";
const std::string kWinRoot = "C:\\" + kRootName;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string winPath(const std::string& rel) {
  return kWinRoot + "\\" + rel;
}

class PanelUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = env("VQ_WIN_BUILD");
    const std::string prefix = env("WINEPREFIX");
    if (build_.empty() || prefix.empty()) return;
    root_ = fs::path(prefix) / "drive_c" / kRootName;
    panelPort_ = freeLoopbackPort();
    nginxPort_ = freeLoopbackPort();
    fs::create_directories(root_ / "panel" / "config");
    // Only the ports: everything else comes from the first run's defaults.
    ASSERT_TRUE(
        platform::writeFileAtomic(root_ / "panel" / "config" / "config.json",
                                  fmt::format(R"({{"port": {}, "panel": {{"bind": "127.0.0.1"}},)"
                                              R"( "nginx": {{"port": {}}}}})",
                                              panelPort_, nginxPort_),
                                  fs::perms(0644)));
    auto p =
        platform::launch({.program = "wine",
                          .args = {(fs::path(build_) / "varnoke.exe").string(), "-root", kWinRoot},
                          .dir = root_.parent_path(),
                          .environment = platform::currentEnvironment(),
                          .output = platform::StreamMode::kAppendFile,
                          .outputFile = fs::path(prefix) / "panel-output.txt",
                          .newProcessGroup = true});
    ASSERT_TRUE(p) << p.error().message;
    panel_ = new platform::Process(std::move(*p));
    // Wine starts slowly: a fresh prefix takes its time for the first program.
    ASSERT_TRUE(waitPortOpen(panelPort_, 120s)) << readText(fs::path(prefix) / "panel-output.txt");
    // The delayed start of all components runs two seconds after start-up;
    // it must have found nothing installed before a test lays out the
    // stand-in, or it would start the stand-in again behind the test.
    std::this_thread::sleep_for(5s);
  }

  static void TearDownTestSuite() {
    if (panel_) {
      (void)platform::killProcessTree(panel_->pid());
      (void)panel_->wait();
      delete panel_;
      panel_ = nullptr;
    }
  }

  void SetUp() override {
    if (build_.empty()) GTEST_SKIP() << "run by scripts/test-windows.sh (VQ_WIN_BUILD, WINEPREFIX)";
    ASSERT_NE(panel_, nullptr);
  }

  static std::string readText(const fs::path& p) {
    auto t = platform::readFile(p);
    return t ? *t : std::string();
  }

  // A Windows console program's output, its CR LF line ends made LF.
  static std::string lines(std::string text) {
    std::erase(text, '\r');
    return text;
  }

  static HttpClient login() {
    HttpClient c(static_cast<uint16_t>(panelPort_));
    auto res = c.post("/api/login", R"({"username":"admin","password":"varnoke"})");
    EXPECT_EQ(res.status, 200) << res.body;
    // A refused login leaves the client without a session, so the test
    // fails on its own requests instead of ending every other test.
    if (res.status != 200) return c;
    std::string cookie = res.header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    c.setSession(cookie.substr(cookie.find('=') + 1), res.json()["csrf"].get<std::string>());
    return c;
  }

  // The output of one run of the program to its end, under the same prefix.
  static platform::CommandOutput runToEnd(const std::vector<std::string>& args) {
    std::vector<std::string> a{(fs::path(build_) / "varnoke.exe").string()};
    a.insert(a.end(), args.begin(), args.end());
    auto r = platform::runCommand({.program = "wine",
                                   .args = a,
                                   .environment = platform::currentEnvironment(),
                                   .timeout = 180s});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : platform::CommandOutput{};
  }

  // One run of a Wine program (sc, net) to its end.
  static platform::CommandOutput wine(const std::vector<std::string>& args) {
    auto r = platform::runCommand({.program = "wine",
                                   .args = args,
                                   .environment = platform::currentEnvironment(),
                                   .timeout = 120s});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : platform::CommandOutput{};
  }

  static json::Value service(HttpClient& c, const std::string& name) {
    auto list = c.get("/api/services").json()["services"];
    for (const auto& s : list) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }

  static inline std::string build_;
  static inline fs::path root_;
  static inline int panelPort_ = 0;
  static inline int nginxPort_ = 0;
  static inline platform::Process* panel_ = nullptr;
};

TEST_F(PanelUnderWine, FirstRunWritesItsFilesWithWindowsPaths) {
  const std::string cfg = readText(root_ / "panel" / "config" / "config.json");
  auto j = json::parse(cfg);
  ASSERT_TRUE(j) << cfg;
  EXPECT_EQ((*j)["port"], panelPort_);
  EXPECT_EQ((*j)["nginx"]["port"], nginxPort_);
  EXPECT_NE(readText(root_ / "panel" / "config" / "pwd.conf").find("username=admin\n"),
            std::string::npos);
  // Generated files name the root the Windows way (nginx wants slashes).
  EXPECT_NE(readText(root_ / "panel" / "config" / "nginx" / "nginx.conf")
                .find("\"C:/" + kRootName + "/panel/run/nginx.pid\""),
            std::string::npos);
  const std::string out = lines(readText(fs::path(env("WINEPREFIX")) / "panel-output.txt"));
  EXPECT_NE(out.find(" 根目录: " + kWinRoot + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[缺失] Nginx  " + winPath("service\\windows\\nginx\\nginx.exe")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("已生成默认超级管理员: admin"), std::string::npos) << out;
}

TEST_F(PanelUnderWine, LoginSessionAndCsrf) {
  HttpClient anon(static_cast<uint16_t>(panelPort_));
  auto session = anon.get("/api/session").json();
  EXPECT_EQ(session["logged"], false);
  EXPECT_EQ(anon.get("/api/overview").status, 401);
  EXPECT_EQ(anon.post("/api/login", R"({"username":"admin","password":"wrong"})").status, 401);

  HttpClient c = login();
  session = c.get("/api/session").json();
  EXPECT_EQ(session["logged"], true);
  EXPECT_EQ(session["user"], "admin");
  EXPECT_EQ(session["os"], "windows");
  auto overview = c.get("/api/overview").json();
  EXPECT_EQ(overview["panel"]["root"], kWinRoot);
  EXPECT_EQ(overview["panel"]["os"], "windows/amd64");

  HttpClient noToken(static_cast<uint16_t>(panelPort_));
  noToken.setSession(c.sid(), "");
  auto refused = noToken.put("/api/config/redis", R"({"port":6390})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "CSRF 校验失败，请刷新页面后重试");
}

TEST_F(PanelUnderWine, ConfigurationQuerySaveAndItsAuditEntry) {
  HttpClient c = login();
  auto cfg = c.get("/api/config").json();
  EXPECT_EQ(cfg["files"]["nginx"], winPath("panel\\config\\nginx\\nginx.conf"));
  EXPECT_EQ(cfg["tomcatHome"], winPath("service\\windows\\tomcat"));

  const int redisPort = freeLoopbackPort();
  auto saved = c.put("/api/config/redis", fmt::format(R"({{"port":{}}})", redisPort));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto onDisk = json::parse(readText(root_ / "panel" / "config" / "config.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)["redis"]["port"], redisPort);

  auto audit = c.get("/api/audit").json();
  ASSERT_GE(audit["entries"].size(), 1u) << audit.dump();
  const auto& last = audit["entries"][0];
  EXPECT_EQ(last["action"], "修改配置");
  EXPECT_EQ(last["detail"], "PUT /api/config/redis");
  EXPECT_EQ(last["user"], "admin");
  EXPECT_EQ(last["ip"], "127.0.0.1");
}

TEST_F(PanelUnderWine, RecycleBinTakesADeletedAppAndGivesItBack) {
  HttpClient c = login();
  const fs::path app = root_ / "java" / "webapps" / "demo";
  fs::create_directories(app);
  ASSERT_TRUE(platform::writeFileAtomic(app / "index.jsp", "hello", fs::perms(0644)));
  auto del = c.del("/api/tomcat/apps/demo");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(fs::exists(app));

  auto list = c.get("/api/recycle").json();
  ASSERT_EQ(list["total"], 1) << list.dump();
  const auto item = list["items"][0];
  EXPECT_EQ(item["originalPath"], "java/webapps/demo");
  EXPECT_EQ(item["isDir"], true);
  auto restored = c.post("/api/recycle/restore",
                         json::write(json::Value{{"ids", {item["id"].get<std::string>()}}}));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(readText(app / "index.jsp"), "hello");
  EXPECT_EQ(c.get("/api/recycle").json()["total"], 0);
}

TEST_F(PanelUnderWine, EveryComponentMissing) {
  HttpClient c = login();
  auto list = c.get("/api/services").json()["services"];
  ASSERT_EQ(list.size(), 5u);
  for (const auto& s : list) {
    EXPECT_EQ(s["installed"], false) << s.dump();
    EXPECT_EQ(s["running"], false) << s.dump();
  }
  EXPECT_EQ(service(c, "php")["path"], winPath("service\\windows\\php\\php-cgi.exe"));
  EXPECT_EQ(service(c, "tomcat")["note"], "需要 service/windows/tomcat 与 service/windows/jdk8");

  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"nginx", "未找到 Nginx 可执行文件（请放入 " + winPath("service\\windows\\nginx") + "）"},
      {"php", "未找到 php-cgi.exe（请放入 " + winPath("service\\windows\\php") + "）"},
      {"mysql", "未找到 mysqld（请放入 " + winPath("service\\windows\\mysql") + "）"},
      {"redis", "未找到 redis-server（请放入 " + winPath("service\\windows\\redis") + "）"},
      {"tomcat", "未找到 tomcat（请放入 " + winPath("service\\windows\\tomcat") + "）"},
  };
  for (const auto& tc : cases) {
    auto res = c.post("/api/services/" + tc.name + "/start");
    EXPECT_EQ(res.status, 400) << tc.name;
    EXPECT_EQ(res.json()["error"], tc.error) << tc.name;
  }
}

// The file manager on the root folder itself and on folders with Chinese
// names, round after round and from several clients at once, so that a
// confinement that fails only now and then shows: listing, a new folder,
// a text file, packing into the root, extracting, renaming, deleting.
TEST_F(PanelUnderWine, FileManagerOnTheRootAndChineseFolders) {
  struct Step {
    std::string method;
    std::string target;
    std::string body;
  };
  auto steps = [](const std::string& tag) {
    const std::string dir = "中文目录 " + tag;
    const std::string q = queryEscape(dir);
    const std::string file = queryEscape(dir + "/说明.txt");
    const std::string zip = "包" + tag + ".zip";
    return std::vector<Step>{
        {"GET", "/api/files?path=", ""},
        {"GET", "/api/files?path=%2F", ""},
        {"GET", "/api/files?path=%5C", ""},
        {"POST", "/api/files/mkdir", json::write(json::Value{{"path", ""}, {"name", dir}})},
        {"GET", "/api/files?path=" + q, ""},
        {"POST", "/api/files/mkdir", json::write(json::Value{{"path", dir}, {"name", "子目录"}})},
        {"GET", "/api/files?path=" + queryEscape("\\" + dir + "\\子目录"), ""},
        {"PUT", "/api/files?path=" + file, R"({"content":"你好","encoding":"utf-8"})"},
        {"GET", "/api/files/read?path=" + file, ""},
        {"POST", "/api/files/zip",
         json::write(json::Value{{"dir", ""}, {"paths", {dir}}, {"name", zip}})},
        {"POST", "/api/files/extract",
         json::write(json::Value{{"path", zip}, {"target", "解压 " + tag}})},
        {"GET", "/api/files?path=" + queryEscape("解压 " + tag + "/" + dir), ""},
        {"POST", "/api/files/extract", json::write(json::Value{{"path", zip}, {"target", ""}})},
        {"POST", "/api/files/rename",
         json::write(json::Value{{"path", "解压 " + tag}, {"name", "已解压 " + tag}})},
        {"DELETE", "/api/files?path=" + queryEscape("已解压 " + tag), ""},
        {"DELETE", "/api/files?path=" + queryEscape(zip), ""},
        {"DELETE", "/api/files?path=" + q, ""},
    };
  };
  constexpr int kClients = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> failures[kClients];
  // Logged in one after another: the panel checks one login of an address
  // at a time and refuses the others meanwhile.
  std::vector<HttpClient> sessions;
  for (int n = 0; n < kClients; ++n) sessions.push_back(login());
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      HttpClient& c = sessions[n];
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& st : steps(fmt::format("{}-{}", n, round))) {
          auto res = c.request(st.method, st.target, st.body);
          if (res.status != 200) {
            failures[n].push_back(fmt::format("round {}: {} {} -> {} {}", round, st.method,
                                              st.target, res.status, res.body));
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << fmt::format("{}", fmt::join(f, "\n"));

  // The root's listing names the root as it was given and lists by name.
  HttpClient c = login();
  auto list = c.get("/api/files?path=");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["path"], "");
  EXPECT_EQ(list.json()["absPath"], kWinRoot);
  EXPECT_EQ(list.json()["root"], kWinRoot);
}

// Paste onto what stands at the destination already: a file replaces the
// file, a copied folder is merged into the folder, a cut one too (and its
// source goes).
TEST_F(PanelUnderWine, PasteOntoExistingFilesAndFolders) {
  const fs::path base = root_ / "粘贴";
  for (const char* top : {"复制", "剪切"}) {
    fs::create_directories(base / top / "站点" / "sub");
    ASSERT_TRUE(platform::writeFileAtomic(base / top / "站点" / "a.txt", "new a", fs::perms(0644)));
    ASSERT_TRUE(
        platform::writeFileAtomic(base / top / "站点" / "sub" / "b.txt", "new b", fs::perms(0644)));
  }
  fs::create_directories(base / "目标" / "站点" / "sub");
  ASSERT_TRUE(platform::writeFileAtomic(base / "目标" / "a.txt", "old, longer than the new",
                                        fs::perms(0644)));
  ASSERT_TRUE(
      platform::writeFileAtomic(base / "目标" / "站点" / "a.txt", "old a", fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(base / "目标" / "站点" / "sub" / "b.txt", "old b",
                                        fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(base / "目标" / "站点" / "sub" / "kept.txt", "kept",
                                        fs::perms(0644)));

  HttpClient c = login();
  auto paste = [&](const char* op, const std::string& path) {
    return c.post("/api/files/paste",
                  json::write(json::Value{{"op", op}, {"paths", {path}}, {"dest", "粘贴/目标"}}));
  };
  auto res = paste("copy", "粘贴/复制/站点/a.txt");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readText(base / "目标" / "a.txt"), "new a");

  res = paste("copy", "粘贴/复制/站点");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readText(base / "目标" / "站点" / "a.txt"), "new a");
  EXPECT_EQ(readText(base / "目标" / "站点" / "sub" / "b.txt"), "new b");
  EXPECT_EQ(readText(base / "目标" / "站点" / "sub" / "kept.txt"), "kept");
  EXPECT_EQ(readText(base / "复制" / "站点" / "a.txt"), "new a");

  ASSERT_TRUE(
      platform::writeFileAtomic(base / "剪切" / "站点" / "a.txt", "cut a", fs::perms(0644)));
  res = paste("cut", "粘贴/剪切/站点");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readText(base / "目标" / "站点" / "a.txt"), "cut a");
  EXPECT_EQ(readText(base / "目标" / "站点" / "sub" / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(base / "剪切" / "站点"));
}

// A deep tree, as a zip made elsewhere brings it, whose paths pass
// Windows' MAX_PATH of 260: the listing, a zip of it, a copy and a purge
// from the recycle bin all reach its deepest file.
TEST_F(PanelUnderWine, PathsPastMaxPathAreListedZippedCopiedAndPurged) {
  // ASCII names: a zip without the UTF-8 flag is read as CP437.
  std::string deep = "long";
  for (int i = 0; winPath("深/" + deep).size() < 320; ++i) {
    deep += fmt::format("/{:02}-{}", i, std::string(36, 'x'));
  }
  const std::string file = deep + "/deep.txt";
  ASSERT_TRUE(
      platform::writeFileAtomic(root_ / "深.zip", makeZip({{file, "deep"}}), fs::perms(0644)));
  HttpClient c = login();
  auto res =
      c.post("/api/files/extract", json::write(json::Value{{"path", "深.zip"}, {"target", "深"}}));
  ASSERT_EQ(res.status, 200) << res.body;

  res = c.get("/api/files?path=" + queryEscape("深/" + deep));
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value listing = res.json();
  std::vector<std::string> names;
  for (const auto& item : listing["entries"]) names.push_back(item["name"].get<std::string>());
  EXPECT_EQ(names, std::vector<std::string>{"deep.txt"});
  res = c.get("/api/files/read?path=" + queryEscape("深/" + file));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["content"], "deep");

  res = c.post("/api/files/zip",
               json::write(json::Value{{"dir", "深"}, {"paths", {"深/long"}}, {"name", "回.zip"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto listed = platform::runCommand(
      {.program = "bsdtar", .args = {"-tf", (root_ / "深" / "回.zip").string()}, .timeout = 60s});
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_NE(listed->output.find(file), std::string::npos) << listed->output;

  res = c.post("/api/files/mkdir", json::write(json::Value{{"path", ""}, {"name", "副本"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/files/paste",
               json::write(json::Value{{"op", "copy"}, {"paths", {"深/long"}}, {"dest", "副本"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readText(root_ / "副本" / platform::pathFromUtf8(file)), "deep");

  for (const char* top : {"深", "副本"}) {
    ASSERT_EQ(c.del("/api/files?path=" + queryEscape(top)).status, 200) << top;
    EXPECT_FALSE(fs::exists(root_ / top)) << top;
  }
  std::vector<std::string> ids;
  const json::Value bin = c.get("/api/recycle?size=100").json();
  for (const auto& item : bin["items"]) {
    const std::string origin = item["originalPath"].get<std::string>();
    if (origin == "深" || origin == "副本") ids.push_back(item["id"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 2u);
  res = c.request("DELETE", "/api/recycle", json::write(json::Value{{"ids", ids}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value left = c.get("/api/recycle?size=100").json();
  for (const auto& item : left["items"]) {
    EXPECT_EQ(std::find(ids.begin(), ids.end(), item["id"].get<std::string>()), ids.end())
        << item.dump();
  }
  for (const auto& e : fs::recursive_directory_iterator(root_ / "panel" / "recycle")) {
    EXPECT_EQ(e.path().string().find("long"), std::string::npos) << e.path();
  }
  EXPECT_EQ(c.del("/api/files?path=" + queryEscape("深.zip")).status, 200);
}

// Windows reads a name in other letter case as the entry itself: a rename
// that changes only the case goes through all the same.
TEST_F(PanelUnderWine, RenameThatChangesOnlyTheLetterCase) {
  const fs::path dir = root_ / "大小写";
  fs::create_directories(dir / "Case");
  ASSERT_TRUE(platform::writeFileAtomic(dir / "Case" / "inside.txt", "kept", fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "Read.ME", "file", fs::perms(0644)));
  HttpClient c = login();
  const std::pair<const char*, const char*> cases[] = {{"Case", "case"}, {"Read.ME", "read.me"}};
  for (const auto& [from, to] : cases) {
    auto res =
        c.post("/api/files/rename",
               json::write(json::Value{{"path", std::string("大小写/") + from}, {"name", to}}));
    EXPECT_EQ(res.status, 200) << from << ": " << res.body;
  }
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir)) listed.insert(e.path().filename().string());
  EXPECT_EQ(listed, (std::set<std::string>{"case", "read.me"}));
  EXPECT_EQ(readText(dir / "case" / "inside.txt"), "kept");
  EXPECT_EQ(readText(dir / "read.me"), "file");
}

// A site whose name Windows reads as a device, written into the
// configuration file by hand: the panel starts all the same, says which
// site it left out, serves the others, and keeps the site in the file.
// Its root holds a tree past MAX_PATH, which the start's sweeps walk.
TEST_F(PanelUnderWine, ADeviceNamedSiteInTheConfigurationIsLeftOutAtStart) {
  const std::string rootName = "vq 设备名";
  const fs::path root = root_.parent_path() / rootName;
  const int port = freeLoopbackPort();
  fs::create_directories(root / "panel" / "config");
  ASSERT_TRUE(platform::writeFileAtomic(
      root / "panel" / "config" / "config.json",
      fmt::format(R"({{"port": {}, "panel": {{"bind": "127.0.0.1"}}, "nginx": {{"port": {}}},)"
                  R"( "sites": [{{"id": "a1", "name": "con", "domain": "con.example.com"}},)"
                  R"( {{"id": "b2", "name": "kept", "domain": "kept.example.com"}}]}})",
                  port, freeLoopbackPort()),
      fs::perms(0644)));
  // What a cut-off upload and a cut-off save left deep in the tree, past
  // MAX_PATH: the sweeps at start reach them, and leave the rest.
  fs::path deep = root / "www" / "kept";
  while (deep.string().size() - root.parent_path().string().size() < 300) {
    deep /= std::string(40, 'd');
  }
  fs::create_directories(deep);
  fs::create_directories(root / "panel" / "recycle" / "x" / deep.lexically_relative(root));
  const fs::path recycled = root / "panel" / "recycle" / "x" / deep.lexically_relative(root);
  for (const fs::path& f : {deep / ".vq-0123abcd.part", deep / "page.html",
                            recycled / "a.txt.tmp-0123456789abcdef", recycled / "a.txt"}) {
    ASSERT_TRUE(platform::writeFileAtomic(f, "x", fs::perms(0644)));
  }
  const fs::path output = root.parent_path() / "device-panel-output.txt";
  auto p = platform::launch(
      {.program = "wine",
       .args = {(fs::path(build_) / "varnoke.exe").string(), "-root", "C:\\" + rootName},
       .dir = root.parent_path(),
       .environment = platform::currentEnvironment(),
       .output = platform::StreamMode::kAppendFile,
       .outputFile = output,
       .newProcessGroup = true});
  ASSERT_TRUE(p) << p.error().message;
  platform::Process panel(std::move(*p));
  const bool serving = waitPortOpen(port, 120s);
  if (serving) {
    HttpClient c(static_cast<uint16_t>(port));
    auto res = c.post("/api/login", R"({"username":"admin","password":"varnoke"})");
    EXPECT_EQ(res.status, 200) << res.body;
    std::string cookie = res.header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    c.setSession(cookie.substr(cookie.find('=') + 1), res.json()["csrf"].get<std::string>());
    const auto list = c.get("/api/sites");
    const json::Value listed = list.json();
    std::vector<std::string> sites;
    for (const auto& s : listed["sites"]) sites.push_back(s["name"].get<std::string>());
    EXPECT_EQ(sites, std::vector<std::string>{"kept"}) << list.body;
    // A save keeps the refused site in the file for its owner to rename.
    res = c.post("/api/sites", json::write(json::Value{{"name", "added"},
                                                       {"domain", "added.example.com"},
                                                       {"port", freeLoopbackPort()}}));
    EXPECT_EQ(res.status, 200) << res.body;
  }
  (void)platform::killProcessTree(panel.pid());
  (void)panel.wait();
  const std::string text = lines(readText(output));
  ASSERT_TRUE(serving) << text;
  EXPECT_NE(text.find("站点 con 未启用: 站点名称不能使用系统保留的设备名"), std::string::npos)
      << text;
  auto saved = json::parse(readText(root / "panel" / "config" / "config.json"));
  ASSERT_TRUE(saved);
  std::vector<std::string> names;
  for (const auto& s : (*saved)["sites"]) names.push_back(s["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "added", "con"}));
  EXPECT_FALSE(fs::exists(deep / ".vq-0123abcd.part"));
  EXPECT_FALSE(fs::exists(recycled / "a.txt.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(deep / "page.html"));
  EXPECT_TRUE(fs::exists(recycled / "a.txt"));
}

// Names Windows would store as another entry (a stream of ads.txt, a
// device, a name without its last dot and blank) or that are not UTF-8:
// every route that creates or writes a name refuses them with its own
// message and makes nothing.
TEST_F(PanelUnderWine, NamesWindowsReadsOtherwiseAreRefused) {
  const fs::path dir = root_ / "名字";
  fs::create_directories(dir);
  ASSERT_TRUE(platform::writeFileAtomic(dir / "ads.txt", "visible", fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "old.txt", "old", fs::perms(0644)));
  HttpClient c = login();
  const std::string names[] = {"ads.txt:hidden", "CON",    "nul.txt",    "Aux.log",     "com1",
                               "trail. ",        "trail.", "sub./x.txt", "\xc4\xe3.txt"};
  std::vector<std::string> failures;
  auto expect = [&](const std::string& what, const HttpResponse& res, const std::string& error) {
    if (res.status != 400 || res.json()["error"] != error) {
      failures.push_back(fmt::format("{}: {} {}", what, res.status, res.body));
    }
  };
  ASSERT_TRUE(platform::writeFileAtomic(
      dir / "a.zip", makeZip({{"ok.txt", "ok"}, {"nul.txt", "x"}}), fs::perms(0644)));
  for (const std::string& name : names) {
    const std::string path = "名字/" + name;
    const bool element = name.find('/') == std::string::npos;
    expect("save " + name,
           c.put("/api/files?path=" + queryEscape(path), R"({"content":"x","encoding":"utf-8"})"),
           "文件名不合法");
    if (element) {  // an upload keeps the last element of its name alone
      expect("upload " + name,
             c.request("POST", "/api/files/upload?path=" + queryEscape("名字"),
                       formBody({{"file", name, "x"}}), {{"Content-Type", kFormType}}),
             "文件名不合法");
    }
    expect("upload into " + name,
           c.request("POST", "/api/files/upload?path=" + queryEscape(path),
                     formBody({{"file", "x.txt", "x"}}), {{"Content-Type", kFormType}}),
           "文件名不合法");
    if (!validUTF8(name)) continue;  // a JSON body cannot carry it
    expect("extract into " + name,
           c.post("/api/files/extract",
                  json::write(json::Value{{"path", "名字/a.zip"}, {"target", path}})),
           "解压目标目录不合法");
    expect("mkdir " + name,
           c.post("/api/files/mkdir", json::write(json::Value{{"path", "名字"}, {"name", name}})),
           "文件夹名称不合法");
    expect("mkdir in " + name,
           c.post("/api/files/mkdir", json::write(json::Value{{"path", path}, {"name", "x"}})),
           "文件夹名称不合法");
    expect("rename to " + name,
           c.post("/api/files/rename",
                  json::write(json::Value{{"path", "名字/old.txt"}, {"name", name}})),
           "新名称不合法");
    // ".zip" is appended to a name without it: "trail." becomes "trail..zip".
    if (name.back() != '.' && name.back() != ' ') {
      expect("zip as " + name,
             c.post("/api/files/zip",
                    json::write(
                        json::Value{{"dir", "名字"}, {"paths", {"名字/old.txt"}}, {"name", name}})),
             "压缩包名称不合法");
    }
  }
  for (const char* war : {"con.war", "nul.zip", "LPT1.war"}) {
    expect(std::string("deploy ") + war,
           c.request("POST", "/api/tomcat/deploy", formBody({{"file", war, "PK"}}),
                     {{"Content-Type", kFormType}}),
           "文件名不合法");
  }
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));

  // An archive's entry names go by the same rule.
  auto res = c.post("/api/files/extract",
                    json::write(json::Value{{"path", "名字/a.zip"}, {"target", "名字/解压"}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(res.json()["error"], "解压失败: 压缩包内包含非法路径: nul.txt");

  // Nothing else came to stand in the folder.
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir)) listed.insert(e.path().filename().string());
  EXPECT_EQ(listed, (std::set<std::string>{"a.zip", "ads.txt", "old.txt", "解压"}));
  EXPECT_EQ(readText(dir / "ads.txt"), "visible");
  EXPECT_EQ(readText(dir / "old.txt"), "old");
}

// Entries on disk under names that Windows' usual reading takes for
// others (trailing dots and blanks dropped, device names opened as the
// devices), made by other means, beside the entries those readings would
// find instead: each is listed, read, renamed, zipped, moved into the bin
// and purged as itself, and a bin entry holding a read-only file is purged
// as well.
TEST_F(PanelUnderWine, EntriesNamedAsWindowsReadsOtherwiseAreActedOnExactly) {
  const fs::path dir = root_ / "留名";
  const std::pair<const char*, const char*> files[] = {
      {"x.", "dot"},  {"x", "plain"},     {"y /in.txt", "blank"},      {"y/in.txt", "plain"},
      {"CON", "con"}, {"aux.txt", "aux"}, {"只读/ro.txt", "read-only"}};
  for (const auto& [name, text] : files) {
    fs::create_directories((dir / name).parent_path());
    ASSERT_TRUE(platform::writeFileAtomic(dir / name, text, fs::perms(0644))) << name;
  }
  // Wine gives a file without write bits the read-only attribute.
  fs::permissions(dir / "只读" / "ro.txt", fs::perms(0444));
  HttpClient c = login();
  auto res = c.get("/api/files?path=" + queryEscape("留名"));
  ASSERT_EQ(res.status, 200) << res.body;
  std::map<std::string, std::string> paths;  // name -> the page path the listing gives
  const json::Value listing = res.json();
  for (const auto& e : listing["entries"]) {
    paths[e["name"].get<std::string>()] = e["path"].get<std::string>();
  }
  EXPECT_EQ(paths.size(), 7u) << res.body;
  for (const char* name : {"x.", "x", "y ", "y", "CON", "aux.txt", "只读"}) {
    ASSERT_TRUE(paths.contains(name)) << name << " not listed: " << res.body;
  }
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"x.", "dot"}, {"CON", "con"}, {"aux.txt", "aux"}}) {
    res = c.get("/api/files/read?path=" + queryEscape(paths[name]));
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
    EXPECT_EQ(res.json()["content"], text) << name;
    res = c.get("/api/files/download?path=" + queryEscape(paths[name]));
    EXPECT_EQ(res.body, text) << name;
  }

  res = c.post("/api/files/rename",
               json::write(json::Value{{"path", paths["x."]}, {"name", "renamed"}}));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readText(dir / "renamed"), "dot");
  EXPECT_EQ(readText(dir / "x"), "plain");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x.")));

  res = c.post(
      "/api/files/zip",
      json::write(json::Value{
          {"dir", "留名"}, {"paths", {paths["CON"], paths["aux.txt"]}}, {"name", "devices.zip"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto listed = platform::runCommand(
      {.program = "bsdtar", .args = {"-tf", (dir / "devices.zip").string()}, .timeout = 60s});
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(lines(listed->output), "CON\naux.txt\n");

  for (const char* name : {"y ", "CON", "aux.txt", "只读"}) {
    res = c.del("/api/files?path=" + queryEscape(paths[name]));
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(readText(dir / "y" / "in.txt"), "plain");
  std::vector<std::string> ids;
  const json::Value bin = c.get("/api/recycle?size=100").json();
  for (const auto& item : bin["items"]) {
    if (item["originalPath"].get<std::string>().starts_with("留名/"))
      ids.push_back(item["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 4u) << bin.dump();
  res = c.request("DELETE", "/api/recycle", json::write(json::Value{{"ids", ids}}));
  EXPECT_EQ(res.status, 200) << res.body;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "panel" / "recycle")) {
    for (const char* name : {"in.txt", "CON", "aux.txt", "ro.txt"}) {
      EXPECT_NE(e.path().filename(), name) << e.path();
    }
  }

  // Two files of an archive whose names differ in letter case alone are
  // one name to Windows: the second is refused, naming the first, which
  // keeps its content.
  ASSERT_TRUE(platform::writeFileAtomic(
      dir / "case.zip", makeZip({{"x/A.txt", "upper"}, {"x/a.txt", "lower"}}), fs::perms(0644)));
  res = c.post("/api/files/extract",
               json::write(json::Value{{"path", "留名/case.zip"}, {"target", "留名/解压"}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(res.json()["error"],
            "解压失败: a.txt 与已有的 A.txt 在 Windows 上是同一个名称（不区分大小写），未写入");
  EXPECT_EQ(readText(dir / "解压" / "x" / "A.txt"), "upper");
}

// Names Windows reads as devices: a site may not take one (its folder, its
// Nginx file and its log would open the device), while a domain whose first
// label is one is a valid DNS name whose certificate must still be stored.
TEST_F(PanelUnderWine, DeviceNamesAsSiteNamesAndCertificateDomains) {
  HttpClient c = login();
  std::vector<std::string> failures;
  for (const char* name : {"aux", "CON", "nul", "com1", "lpt9"}) {
    auto res = c.post(
        "/api/sites",
        json::write(json::Value{
            {"name", name}, {"domain", std::string(name) + ".example.com"}, {"port", nginxPort_}}));
    if (res.status != 400 ||
        res.json()["error"] != "站点名称不能使用系统保留的设备名（如 CON、NUL、AUX、COM1、LPT1）")
      failures.push_back(fmt::format("{}: {} {}", name, res.status, res.body));
    if (fs::exists(root_ / "www" / name)) failures.push_back(std::string(name) + ": folder made");
  }
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));

  const std::string domain = "con.example.com";
  auto site = c.post(
      "/api/sites",
      json::write(json::Value{{"name", "devices"}, {"domain", domain}, {"port", nginxPort_}}));
  ASSERT_EQ(site.status, 200) << site.body;
  TempDir keys;
  server::certtest::OpenSSL ssl(keys.path());
  const auto pem = ssl.selfSigned("con", "ec -pkeyopt ec_paramgen_curve:P-256", domain);
  auto saved =
      c.put("/api/certs/domain",
            json::write(json::Value{{"domain", domain}, {"cert", pem.cert}, {"key", pem.key}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto got = c.get("/api/certs/domain?domain=" + domain);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.json()["cert"].get<std::string>().find("-----BEGIN CERTIFICATE-----"),
            std::string::npos)
      << got.body;
  const auto listed = [&] {
    auto list = c.get("/api/certs?size=100");
    const json::Value items = list.json()["items"];
    for (const auto& row : items) {
      if (row["domain"] == domain) return row;
    }
    ADD_FAILURE() << list.body;
    return json::Value(nullptr);
  };
  EXPECT_EQ(listed()["hasCert"], true);
  EXPECT_EQ(listed()["status"], "valid");
  auto deployed =
      c.post("/api/certs/deploy",
             json::write(json::Value{{"domain", domain}, {"sslPort", freeLoopbackPort()}}));
  EXPECT_EQ(deployed.status, 200) << deployed.body;
  EXPECT_EQ(listed()["deployed"], true);
  // The files went under a name Windows keeps as given.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(root_ / "panel" / "certs"))
    files.insert(e.path().filename().string());
  EXPECT_TRUE(files.contains("_con.example.com.pem")) << fmt::format("{}", fmt::join(files, " "));
  EXPECT_TRUE(files.contains("_con.example.com.key"));
  EXPECT_EQ(c.del("/api/sites/" + site.json()["site"]["id"].get<std::string>()).status, 200);
}

// A link inside the root that leads out of it (Wine presents a Unix link
// as the reparse point a junction is): every route that takes a path
// refuses it, and nothing outside is read, written or removed.
TEST_F(PanelUnderWine, ALinkOutOfTheRootIsRefusedByEveryRoute) {
  const fs::path outside = root_.parent_path() / "外面";
  fs::create_directories(outside / "app");
  ASSERT_TRUE(platform::writeFileAtomic(outside / "key.txt", "secret", fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(outside / "app" / "index.jsp", "app", fs::perms(0644)));
  fs::create_directories(root_ / "链接");
  ASSERT_TRUE(platform::writeFileAtomic(root_ / "链接" / "in.txt", "in", fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(root_ / "链接" / "in.zip", makeZip({{"z.txt", "z"}}),
                                        fs::perms(0644)));
  std::error_code ec;
  fs::create_directory_symlink("../../外面", root_ / "链接" / "out", ec);
  ASSERT_FALSE(ec) << ec.message();

  HttpClient c = login();
  const std::string out = queryEscape("链接/out");
  const std::string key = queryEscape("链接/out/key.txt");
  struct Case {
    std::string what;
    HttpResponse res;
    std::string error;
  };
  const std::string bad = "非法路径";
  std::vector<Case> cases = {
      {"list", c.get("/api/files?path=" + out), bad},
      {"read", c.get("/api/files/read?path=" + key), bad},
      {"raw", c.get("/api/files/raw?path=" + key), bad},
      {"download", c.get("/api/files/download?path=" + key), bad},
      {"save", c.put("/api/files?path=" + key, R"({"content":"x","encoding":"utf-8"})"), bad},
      {"save new",
       c.put("/api/files?path=" + queryEscape("链接/out/new.txt"), R"({"content":"x"})"), bad},
      {"upload",
       c.request("POST", "/api/files/upload?path=" + out, formBody({{"file", "new.txt", "x"}}),
                 {{"Content-Type", kFormType}}),
       bad},
      {"mkdir",
       c.post("/api/files/mkdir", json::write(json::Value{{"path", "链接/out"}, {"name", "new"}})),
       bad},
      {"rename",
       c.post("/api/files/rename",
              json::write(json::Value{{"path", "链接/out/key.txt"}, {"name", "k2.txt"}})),
       bad},
      {"delete", c.del("/api/files?path=" + key), bad},
      {"paste into",
       c.post("/api/files/paste",
              json::write(
                  json::Value{{"op", "copy"}, {"paths", {"链接/in.txt"}}, {"dest", "链接/out"}})),
       bad},
      {"paste from",
       c.post("/api/files/paste",
              json::write(
                  json::Value{{"op", "cut"}, {"paths", {"链接/out/key.txt"}}, {"dest", "链接"}})),
       "路径不合法: 链接/out/key.txt"},
      {"extract into",
       c.post("/api/files/extract",
              json::write(json::Value{{"path", "链接/in.zip"}, {"target", "链接/out"}})),
       "解压目标目录不合法"},
      {"zip in",
       c.post("/api/files/zip",
              json::write(json::Value{{"dir", "链接/out"}, {"paths", {"key.txt"}}, {"name", "k"}})),
       bad},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.res.status, 400) << tc.what << ": " << tc.res.body;
    EXPECT_EQ(tc.res.json()["error"], tc.error) << tc.what;
  }

  // A Tomcat application that is a link is not checked here: Wine shows a
  // Unix link to a folder as a plain folder, and no junction can be made
  // from this side.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"app", "key.txt"}));
  EXPECT_EQ(readText(outside / "key.txt"), "secret");
}

TEST_F(PanelUnderWine, AccountPasswordWithoutTheSystemFunctionIsARefusal) {
  // Wine has no NetUserSetInfo: the route answers with the reason, and the
  // panel goes on serving.
  HttpClient c = login();
  auto res = c.post("/api/system/password",
                    R"({"adminPassword":"varnoke","user":"Administrator","password":"n3w-Pass"})");
  EXPECT_EQ(res.status, 500) << res.body;
  const std::string error = res.json()["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("修改主机密码失败：")) << error;
  EXPECT_NE(error.find("NetUserSetInfo"), std::string::npos) << error;
  auto alive = panel_->tryWait();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(alive->has_value()) << "the panel ended";
  auto after = c.get("/api/services");
  EXPECT_EQ(after.status, 200) << after.body;
}

// Runs last of the component cases: it lays the stand-in out as nginx.exe.
TEST_F(PanelUnderWine, ProcessesDisksAndTheSystemRecord) {
  HttpClient c = login();
  auto list = c.get("/api/system/processes?sort=mem");
  ASSERT_EQ(list.status, 200) << list.body;
  auto procs = list.json();
  EXPECT_EQ(procs["os"], "windows");
  int panelPid = 0;
  for (const auto& p : procs["processes"]) {
    if (p["name"] == "varnoke.exe") panelPid = p["pid"].get<int>();
  }
  ASSERT_GT(panelPid, 0) << list.body;
  auto refused = c.post(fmt::format("/api/system/processes/{}/kill", panelPid));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "不能结束面板自身的进程");

  auto disks = c.get("/api/system/disks").json();
  ASSERT_FALSE(disks["disks"].empty()) << disks.dump();
  std::set<std::string> mounts;
  for (const auto& d : disks["disks"]) {
    const std::string mount = d["mount"].get<std::string>();
    EXPECT_TRUE(mounts.insert(mount).second) << mount;
    EXPECT_EQ(mount.size(), 2u) << mount;
  }

  auto sys = c.get("/api/sysinfo").json()["sys"];
  EXPECT_EQ(sys["system"]["arch"], "windows/amd64");
  EXPECT_EQ(sys["system"]["os"], "windows");
  EXPECT_EQ(sys["disk"]["path"], kWinRoot);
  EXPECT_GE(sys["cpu"]["cores"].get<int>(), 1);
  EXPECT_GT(sys["memory"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(sys.contains("load"));  // Windows keeps no load averages
}

// The program as a Windows service on a root of its own: net stop ends the
// panel the service host runs (its port closes), so the next net start
// takes the root's lock again and serves.
TEST_F(PanelUnderWine, ServiceStopEndsItsPanelAndTheNextStartServes) {
  const std::string name = "VarnokeWineTest";
  const std::string rootName = "vq service root";
  const fs::path root = root_.parent_path() / rootName;
  const int port = freeLoopbackPort();
  fs::create_directories(root / "panel" / "config");
  ASSERT_TRUE(
      platform::writeFileAtomic(root / "panel" / "config" / "config.json",
                                fmt::format(R"({{"port": {}, "panel": {{"bind": "127.0.0.1"}},)"
                                            R"( "nginx": {{"port": {}}}}})",
                                            port, freeLoopbackPort()),
                                fs::perms(0644)));
  std::string exe = "Z:" + (fs::path(build_) / "varnoke.exe").string();
  std::replace(exe.begin(), exe.end(), '/', '\\');
  const std::string bin =
      fmt::format(R"("{}" -service -svcname {} -root "C:\{}")", exe, name, rootName);
  (void)wine({"sc", "delete", name});
  ASSERT_TRUE(wine({"sc", "create", name, "binPath=", bin}).success());
  struct Registered {
    std::string name;
    ~Registered() {
      (void)wine({"net", "stop", name});
      (void)wine({"sc", "delete", name});
    }
  } registered{name};

  const auto stopped = [&] {
    return wine({"sc", "query", name}).output.find("STOPPED") != std::string::npos;
  };
  const auto serves = [&] {
    HttpClient c(static_cast<uint16_t>(port));
    return c.post("/api/login", R"({"username":"admin","password":"varnoke"})").status == 200;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("start {}", round));
    auto started = wine({"net", "start", name});
    EXPECT_TRUE(started.success()) << started.output;
    ASSERT_TRUE(waitPortOpen(port, 120s)) << readText(root / "panel" / "logs" / "panel.log");
    EXPECT_TRUE(serves());
    auto halted = wine({"net", "stop", name});
    EXPECT_TRUE(halted.success()) << halted.output;
    // Wine's net stop does not wait for the stopped state.
    EXPECT_TRUE(eventually(stopped, 60s));
    EXPECT_TRUE(eventually([&] { return !portOpen(port); }, 30s))
        << readText(root / "panel" / "logs" / "panel.log");
  }
}

TEST_F(PanelUnderWine, StandInComponentStartsIsAliveAndIsStoppedWithItsTree) {
  const fs::path nginxDir = root_ / "service" / "windows" / "nginx";
  fs::create_directories(nginxDir);
  fs::copy_file(fs::path(build_) / "vq_test_component.exe", nginxDir / "nginx.exe",
                fs::copy_options::overwrite_existing);
  HttpClient c = login();
  auto started = c.post("/api/services/nginx/start");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitPortOpen(nginxPort_, 60s));
  auto s = service(c, "nginx");
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["running"], true);
  EXPECT_GT(s["pid"].get<int>(), 0);
  EXPECT_EQ(readText(root_ / "panel" / "run" / "nginx.pid"), std::to_string(s["pid"].get<int>()));

  // The stand-in ignores -s quit, so the stop ends its tree by force: the
  // worker's port closing shows that the child went too.
  auto stopped = c.post("/api/services/nginx/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(eventually([&] { return !portOpen(nginxPort_); }, 30s));
  EXPECT_EQ(service(c, "nginx")["running"], false);
  EXPECT_FALSE(fs::exists(root_ / "panel" / "run" / "nginx.pid"));

  // The stop mode of a second run finds the component through its pid file.
  ASSERT_EQ(c.post("/api/services/nginx/start").status, 200);
  ASSERT_TRUE(waitPortOpen(nginxPort_, 60s));
  auto run = runToEnd({"-root", kWinRoot, "stop"});
  EXPECT_TRUE(run.success()) << run.output;
  const std::string out = lines(run.output);
  EXPECT_NE(out.find("根目录: " + kWinRoot + "\n"), std::string::npos) << out;
  // The stand-in ignores the quit request, so the stop ended it by force.
  EXPECT_NE(out.find("[停止] nginx 已停止（未能正常停止，已强制结束）\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("全部业务服务已停止。\n"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return !portOpen(nginxPort_); }, 30s));
  EXPECT_EQ(service(c, "nginx")["running"], false);
}

}  // namespace
}  // namespace vq::test
