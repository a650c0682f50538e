// The PHP extension list and save over the real HTTP API, with a fake
// php-cgi (fixed version and modules) and one run against Debian's PHP.

#include <gtest/gtest.h>

#include <set>

#include "features/phpext/php_ext.h"
#include "gen/gen.h"
#include "platform/os.h"
#include "support/fixtures/php_tomcat.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

class PHPExtRoot : public ServiceStack {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStack::SetUp());
    ext = svc / "php" / "ext";
    ini = configCopy().phpIni(root);
  }

  void dll(const std::string& file) { writeAll(ext / file, "MZ"); }

  // Debian's php-cgi as the panel's PHP, with copies of some of its
  // extension files (nothing of the system's PHP is ever written) and the
  // php.ini the panel makes. False when that PHP is not installed.
  bool useDebianPHP(const std::vector<std::string>& copies) {
    const fs::path sysExt = "/usr/lib/php/20220829";
    if (!fs::exists(kDebianPHP) || !fs::exists(sysExt / "calendar.so")) return false;
    fs::create_directories(ext);
    fs::create_symlink(kDebianPHP, svc / "php" / "php-cgi");
    for (const auto& so : copies) fs::copy_file(sysExt / so, ext / so);
    std::lock_guard lock(shared.mu);
    EXPECT_TRUE(gen::ensurePhpIni(root, shared.cfg).has_value());
    return true;
  }
  inline static const fs::path kDebianPHP = "/usr/bin/php-cgi8.2";

  fs::path ext;
  fs::path ini;
};

// The fake PHP is a Windows build with DLLs, whatever system runs the test.
class WindowsPHPExt : public PHPExtRoot {
 protected:
  void SetUp() override {
    features::phpext::useWindowsBuildsForTest(true);
    PHPExtRoot::SetUp();
  }
  void TearDown() override {
    features::phpext::useWindowsBuildsForTest(platform::isWindows());
    PHPExtRoot::TearDown();
  }
};

class PHPExtList : public WindowsPHPExt {};
class PHPExtSave : public WindowsPHPExt {};
class PHPExtReal : public PHPExtRoot {};

json::Value rowOf(const json::Value& list, const std::string& name) {
  for (const auto& r : list) {
    if (r["name"] == name) return r;
  }
  return nullptr;
}

// What one row of the listing should say.
struct RowWant {
  std::string name;
  bool enabled, available, builtin, hasFile;
};

void expectRows(const json::Value& list, const std::vector<RowWant>& wants) {
  for (const auto& w : wants) {
    auto row = rowOf(list, w.name);
    ASSERT_FALSE(row.is_null()) << w.name;
    EXPECT_EQ(row["enabled"], w.enabled) << w.name;
    EXPECT_EQ(row["available"], w.available) << w.name;
    EXPECT_EQ(row["builtin"], w.builtin) << w.name;
    EXPECT_EQ(row.contains("file"), w.hasFile) << w.name;
  }
}

TEST(PHPExtParse, BuildInfoAndModules) {
  struct Case {
    std::string output, version;
    bool nts;
  } cases[] = {
      {"<h1>PHP Version 8.3.9</h1>PHP Extension Build </td><td>API20230831,NTS,VS16", "8.3.9",
       true},
      {"PHP Version => 8.2.1\nPHP Extension Build => API20220829,TS,VS16", "8.2.1", false},
      {"PHP Version 8.1.0\nThread Safety => enabled", "8.1.0", false},
      {"PHP Version 8.1.0\nThread Safety => disabled", "8.1.0", true},
      {"PHP 8.0.30 (cgi-fcgi) (built: ...)", "8.0.30", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto b = features::phpext::parsePHPBuildInfo(c.output);
    EXPECT_EQ(b.version, c.version) << c.output;
    EXPECT_EQ(b.nonThreadSafe, c.nts) << c.output;
  }
  const std::string modules =
      "PHP Warning: x\r\n[PHP Modules]\r\n  Core \r\nZend OPcache\r\n\r\nPDO\r\n[Other]\r\nnope\r\n"
      "[Zend Modules]\r\nZend OPcache\r\n";
  EXPECT_EQ(features::phpext::parsePHPModules(modules),
            (std::vector<std::string>{"core", "opcache", "pdo", "opcache"}));
  EXPECT_EQ(features::phpext::majorMinor("8.3.9"), "8.3");
  EXPECT_EQ(features::phpext::majorMinor("8"), "8");
  EXPECT_TRUE(features::phpext::validExtName("pdo_mysql"));
  EXPECT_FALSE(features::phpext::validExtName(std::string(41, 'a')));
  EXPECT_FALSE(features::phpext::validExtName("Bad!"));
}

TEST_F(PHPExtList, MergesCatalogueFolderModulesAndIni) {
  installFakePHP(svc);
  writeAll(svc / "php" / "fake-modules.txt",
           "[PHP Modules]\nCore\nmbstring\ngd\nZend OPcache\n[Zend Modules]\nZend OPcache\n");
  dll("php_gd.dll");
  dll("php_curl.dll");
  dll("php_zzz.dll");
  dll("php_aaa.dll");
  dll("apcu.so");
  dll("php_.dll");  // no name
  dll("readme.txt");
  // soap is loaded by php.ini although its DLL is gone.
  writeAll(ini, "extension=soap\nextension=curl\n;extension=gd\n");

  auto res = client().get("/api/php/extensions");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["phpVersion"], "8.3.9");
  EXPECT_EQ(j["canDownload"], true);
  EXPECT_EQ(j["extDir"], ext.string());
  EXPECT_EQ(j["note"],
            "Windows 版 PHP 以动态库方式加载扩展，勾选后会写入 php.ini 并重启 PHP；"
            "标记“内置”的扩展已编译进 PHP 核心，无需管理。");
  const auto& list = j["extensions"];
  ASSERT_EQ(list.size(), 31u + 2u);
  EXPECT_EQ(list[0]["name"], "gd");
  EXPECT_EQ(list[0]["title"], "GD 图像处理");
  EXPECT_EQ(list[30]["name"], "xdebug");
  EXPECT_EQ(list[31]["name"], "aaa");
  EXPECT_EQ(list[31]["group"], "其他扩展");
  EXPECT_EQ(list[31]["title"], "aaa");
  EXPECT_EQ(list[32]["name"], "zzz");

  const std::vector<RowWant> wants = {
      {"gd", false, true, false, true},       // a module with a DLL is not compiled in
      {"curl", true, true, false, true},      // php.ini loads it
      {"mbstring", true, true, true, false},  // compiled in
      {"opcache", true, true, true, false},   // "Zend OPcache"
      {"soap", true, true, false, false},     // loaded, DLL gone: can be unticked
      {"apcu", false, true, false, true},     // a .so counts too
      {"zip", false, false, false, false},
  };
  expectRows(list, wants);
  EXPECT_EQ(rowOf(list, "gd")["file"], (ext / "php_gd.dll").string());
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "group", "enabled", "available",
                                            "builtin", "file"}));
}

TEST_F(PHPExtList, WithoutPHPNothingIsBuiltIn) {
  dll("php_gd.dll");
  writeAll(ini, "extension=mysqli\n");
  auto j = client().get("/api/php/extensions").json();
  EXPECT_EQ(j["phpVersion"], "");
  for (const auto& row : j["extensions"]) EXPECT_EQ(row["builtin"], false) << row["name"];
  EXPECT_EQ(rowOf(j["extensions"], "mysqli")["enabled"], true);
  EXPECT_EQ(rowOf(j["extensions"], "mysqli")["available"], true);
  EXPECT_EQ(rowOf(j["extensions"], "gd")["available"], true);
  EXPECT_EQ(rowOf(j["extensions"], "gd")["enabled"], false);
  EXPECT_EQ(rowOf(j["extensions"], "zip")["available"], false);
}

TEST_F(PHPExtSave, WritesTheChosenSetAndNamesTheMissing) {
  installFakePHP(svc);  // mbstring and opcache compiled in
  dll("php_gd.dll");
  dll("php_curl.dll");
  dll("php_xdebug.dll");
  dll("php_extra.dll");
  writeAll(ini, "extension=mbstring\nextension=soap\nextension=extra\nextension=keepme\n");
  auto c = client();
  auto res = c.post("/api/php/extensions",
                    R"({"enable":["GD","php_curl.dll"," ZIP ","mbstring","nope","nope",)"
                    R"("Xdebug",")" +
                        std::string(41, 'a') + R"(","Bad!"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["message"], "PHP 扩展设置已保存，启用 3 个；以下扩展未找到 DLL：zip、nope、nope");
  EXPECT_EQ(j["missing"], json::Value::parse(R"(["zip","nope","nope"])"));
  const std::string text = readAll(ini);
  for (const char* line :
       {"extension=gd", "extension=curl", "zend_extension=xdebug", "; extension=mbstring",
        "; extension=soap", "; extension=extra", "extension=keepme"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("\nextension=zip"), std::string::npos);

  // An empty list switches everything off.
  j = c.post("/api/php/extensions", R"({"enable":[]})").json();
  EXPECT_EQ(j["message"], "PHP 扩展设置已保存，启用 0 个");
  EXPECT_TRUE(j["missing"].is_null());
  auto on = gen::phpEnabledExtensions(ini);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(*on, (std::set<std::string>{"keepme"}));

  for (const char* bad : {"[]", "\"x\"", "{\"enable\":\"gd\"}", "not json"}) {
    auto b = c.post("/api/php/extensions", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.json()["error"], "请求格式错误") << bad;
  }
}

TEST_F(PHPExtSave, RestartsARunningPHP) {
  installFakePHP(svc);
  dll("php_gd.dll");
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("php").has_value());
  }
  const int before = mgr->pidOf("php");
  ASSERT_GT(before, 0);
  auto j = client().post("/api/php/extensions", R"({"enable":["gd"]})").json();
  EXPECT_EQ(j["message"], "PHP 扩展设置已保存，启用 1 个，PHP 已重启");
  const int after = mgr->pidOf("php");
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  EXPECT_NE(readAll(ini).find("\nextension=gd"), std::string::npos);
}

// Debian's php-cgi: its version and modules, and a php.ini the save writes
// that the real PHP then loads.
TEST_F(PHPExtReal, DebianPHPListsSavesAndLoads) {
  if (!useDebianPHP({"calendar.so", "ftp.so"})) GTEST_SKIP() << "no php8.2-cgi";
  const fs::path real = kDebianPHP;
  auto c = client();
  auto j = c.get("/api/php/extensions").json();
  EXPECT_TRUE(std::string(j["phpVersion"]).starts_with("8.2.")) << j["phpVersion"];
  vq::services::StartSpec bare;
  bare.exe = real;
  EXPECT_EQ(features::phpext::phpBuildInfo(bare).nonThreadSafe, true);
  EXPECT_EQ(rowOf(j["extensions"], "openssl")["builtin"], true);  // compiled into Debian's PHP
  EXPECT_EQ(rowOf(j["extensions"], "calendar")["builtin"], false);
  EXPECT_EQ(rowOf(j["extensions"], "calendar")["file"], (ext / "calendar.so").string());

  j = c.post("/api/php/extensions", R"({"enable":["calendar","ftp"]})").json();
  EXPECT_EQ(j["message"], "PHP 扩展设置已保存，启用 2 个") << j["message"];
  platform::CommandSpec spec{.program = real,
                             .args = {"-c", ini.string(), "-m"},
                             .dir = {},
                             .environment = std::nullopt,
                             .envOverrides = {{"PHP_INI_SCAN_DIR", ""}},
                             .window = platform::WindowMode::kDefault,
                             .timeout = 15s};
  auto out = platform::runCommand(spec);
  ASSERT_TRUE(out.has_value());
  auto mods = features::phpext::parsePHPModules(out->output);
  EXPECT_NE(std::find(mods.begin(), mods.end(), "calendar"), mods.end()) << out->output;
  EXPECT_NE(std::find(mods.begin(), mods.end(), "ftp"), mods.end()) << out->output;
}

// Debian's PHP takes its extensions from Debian's packages: the page says
// so, offers no download, and a download or a save of a missing extension
// points to the package manager; nothing is fetched.
TEST_F(PHPExtReal, DebianPHPExtensionsComeFromThePackages) {
  if (platform::isWindows()) GTEST_SKIP() << "Windows builds";
  if (!useDebianPHP({"calendar.so"})) GTEST_SKIP() << "no php8.2-cgi";
  auto c = client();
  auto j = c.get("/api/php/extensions").json();
  EXPECT_EQ(j["canDownload"], false);
  EXPECT_EQ(j["note"],
            "本机 PHP 的扩展来自系统软件包（扩展目录中的 .so 文件），勾选后会写入 php.ini 并重启 "
            "PHP；未安装的扩展请用系统的包管理器安装（例如 apt-get install php8.2-gd），面板不会"
            "下载 Windows 版扩展；标记“内置”的扩展已编译进 PHP 核心，无需管理。");
  const auto before = readAll(ini);
  auto dl = c.post("/api/php/extensions/download", R"({"names":["nope_ext"]})");
  EXPECT_EQ(dl.status, 400);
  EXPECT_EQ(dl.json()["error"],
            "本机 PHP 的扩展来自系统软件包，请用系统的包管理器安装；面板只为 Windows 版 PHP "
            "下载扩展");
  EXPECT_FALSE(fs::exists(ext / "nope_ext.so"));
  EXPECT_FALSE(fs::exists(ext / "php_nope_ext.dll"));
  auto saved = c.post("/api/php/extensions", R"({"enable":["calendar","nope_ext"]})").json();
  EXPECT_EQ(saved["message"],
            "PHP 扩展设置已保存，启用 1 个；以下扩展未安装（请用系统的包管理器安装）：nope_ext");
  EXPECT_NE(readAll(ini), before);
}

// Debian's php-cgi reads its own ini folder, which loads modules such as
// exif, sockets and fileinfo; the launched PHP does not. The listing asks
// PHP as it is launched, so it agrees with what the launched PHP loads.
TEST_F(PHPExtReal, ProbeSeesWhatTheLaunchLoads) {
  if (!useDebianPHP({"calendar.so"})) GTEST_SKIP() << "no php8.2-cgi";
  // Of the extensions php.ini names, only calendar has a file in the
  // extension folder. (The generated php.ini names only defaults whose files
  // exist: the others are named here by hand.)
  writeAll(ini, readAll(ini) +
                    "\nextension=calendar\nextension=exif\nextension=sockets\nextension=openssl\n");
  auto c = client();
  auto res = c.post("/api/services/php/start", "");
  ASSERT_EQ(res.status, 200) << res.body;
  const int port = static_cast<int>(configCopy().php.port);
  ASSERT_TRUE(eventually([&] { return test::portOpen(port); }));
  // The warnings of its start-up, one per file php.ini names that is
  // missing; PHP buffers them, and they are all out once it has stopped.
  EXPECT_EQ(c.post("/api/services/php/stop", "").status, 200);
  const std::string log = readAll(mgr->logFile("php"));
  ASSERT_NE(log.find("Unable to load dynamic library 'exif'"), std::string::npos) << log;
  EXPECT_EQ(log.find("'calendar'"), std::string::npos) << log;
  EXPECT_EQ(log.find("'ftp'"), std::string::npos) << log;

  auto list = c.get("/api/php/extensions").json()["extensions"];
  const std::vector<RowWant> wants = {
      {"exif", true, true, false, false},     // php.ini names it, the launch cannot load it
      {"sockets", true, true, false, false},  // likewise; the system's ini folder would load it
      {"ftp", false, false, false, false},    // only the system's ini folder loads it
      {"calendar", true, true, false, true},  // php.ini loads its file
      {"openssl", true, true, true, false},   // compiled into Debian's PHP
  };
  expectRows(list, wants);
}

}  // namespace
}  // namespace vq::test
