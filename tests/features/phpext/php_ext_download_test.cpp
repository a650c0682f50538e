// Downloads of PHP extensions from a local HTTPS server (a test CA trusted
// only through the extra-CA setting), with the fake php-cgi (8.3.9, NTS).

#include <gtest/gtest.h>

#include <future>

#include "features/phpext/php_ext.h"
#include "features/phpext/php_ext_download.h"
#include "platform/os.h"
#include "support/fixtures/https_server.h"
#include "support/fixtures/php_tomcat.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// The path carries the version and thread-safety mode that the fake php-cgi reports (8.3.9, NTS),
// so an archive routed here is the one the panel asks for first.
const std::string kRelease = "/downloads/releases/php-8.3.9-nts-Win32-vs16-x64.zip";
const std::string kPecl = "/downloads/pecl/releases/";

// Each test gets a fresh fixture with its own HTTPS server. SetUp points all three download
// origins at it, and a test registers its routes before it posts the download. The settings and
// the Windows switch are process-wide, so TearDown must put both back or later tests would inherit
// them.
class Download : public ServiceStack {
 protected:
  void SetUp() override {
    if (!findProgram("openssl")) GTEST_SKIP() << "no openssl program";
    ASSERT_TRUE(testCerts().ok);
    ASSERT_TRUE(https.ready());
    // A fatal failure in the base SetUp only returns from that function; the macro makes this one
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(ServiceStack::SetUp());
    // The downloads are of Windows builds, whatever system runs the test.
    features::phpext::useWindowsBuildsForTest(true);
    ext = svc / "php" / "ext";
    useSettings([](features::phpext::PHPDownloadSettings&) {});
    installFakePHP(svc);
    fs::create_directories(ext);
  }
  void TearDown() override {
    features::phpext::useWindowsBuildsForTest(platform::isWindows());
    features::phpext::setPHPDownloadSettingsForTest(features::phpext::PHPDownloadSettings{});
    ServiceStack::TearDown();
  }

  // Starts from default settings on each call, so changes do not add up: a call with an empty
  // change brings back the test CA and the 20 s limit after a test altered them. The change runs
  // last and can override any value set here.
  void useSettings(const std::function<void(features::phpext::PHPDownloadSettings&)>& change) {
    features::phpext::PHPDownloadSettings s;
    // With one server behind all three origins, only the path tells which source was asked; the
    // wasHit checks rely on that.
    s.releaseOrigin = s.peclOrigin = s.xdebugOrigin = https.origin();
    s.extraCAFile = testCerts().ca;
    s.timeLimit = 20s;
    change(s);
    features::phpext::setPHPDownloadSettingsForTest(s);
  }

  // Takes the names as raw JSON text, pasted in unquoted: ["gd"] becomes the body
  // {"names":["gd"]}.
  HttpResponse download(const std::string& names) {
    return client().post("/api/php/extensions/download", R"({"names":)" + names + "}");
  }

  // Every file of a folder with its content.
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // A sorted map, so two snapshots compare equal whatever order the folder is listed in.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error code ends the loop instead of throwing, so a folder that cannot be opened gives an
    // empty map.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out[it->path().filename().string()] = readAll(it->path());
    }
    return out;
  }

  HttpsServer https;
  fs::path ext;
};

TEST_F(Download, TakesTheReleaseArchiveFirst) {
  // Entries are matched by bare file name, ignoring case and either kind of slash, and land
  // directly in ext: "../../outside/php_intl.dll" becomes ext/php_intl.dll. The archive's own
  // spelling is kept on disk, as PHP_Redis.dll shows.
  https.route(kRelease, {.body = makeZip({{"php-8.3.9/ext/php_gd.dll", "gd-dll"},
                                          {"php-8.3.9\\ext\\PHP_Redis.dll", "redis-dll"},
                                          {"../../outside/php_intl.dll", "intl-dll"},
                                          {"php-8.3.9/php.exe", "exe"},
                                          {"php-8.3.9/ext/php_curl.dll", "not asked"}})});
  // GD is lowered to gd, php_intl.dll shortened to intl, and the invalid "x!" dropped without
  // appearing in notFound, which therefore stays null.
  auto res = download(R"(["GD","redis","php_intl.dll","x!"])");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["message"], "已下载扩展：gd、redis、intl");
  EXPECT_EQ(j["downloaded"], json::Value::parse(R"(["gd","redis","intl"])"));
  EXPECT_TRUE(j["notFound"].is_null());
  EXPECT_FALSE(https.wasHit(kPecl)) << "redis came from the release archive";
  EXPECT_EQ(snapshot(ext), (std::map<std::string, std::string>{{"php_gd.dll", "gd-dll"},
                                                               {"PHP_Redis.dll", "redis-dll"},
                                                               {"php_intl.dll", "intl-dll"}}));
  EXPECT_EQ(fileMode(ext / "php_gd.dll"), 0644u);
  EXPECT_FALSE(fs::exists(svc / "php" / "php.exe"));
  EXPECT_FALSE(fs::exists(root / "outside"));
}

// PECL is a fallback for names the release archive lacks, not for the archive itself: without it
// the request fails even for redis.
TEST_F(Download, AMissingReleaseArchiveEndsTheRequest) {
  https.route(kRelease, {.status = 404, .body = "nope"});
  auto res = download(R"(["redis"])");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.json()["error"], "下载 PHP 扩展包失败: HTTP 404");
  EXPECT_FALSE(https.wasHit(kPecl));
}

TEST_F(Download, RefusesBeforeFetchingAnything) {
  // Both names are invalid, which leaves an empty list and the same answer as asking for nothing.
  auto res = download(R"(["Bad!",""])");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "没有需要下载的扩展");
  res = client().post("/api/php/extensions/download", "[1]");
  EXPECT_EQ(res.json()["error"], "请求格式错误");
  // Without php-cgi there is no version to build the archive's path from.
  fs::remove(svc / "php" / "php-cgi");
  res = download(R"(["gd"])");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "无法识别当前 PHP 版本，请手动将扩展 DLL 放入 php/ext");
  EXPECT_TRUE(https.hits().empty());
}

TEST_F(Download, SearchesPECLAndXdebug) {
  // Holds only gd, which is not asked for, so all four names go on to the later sources.
  https.route(kRelease, {.body = makeZip({{"php-8.3.9/ext/php_gd.dll", "gd"}})});
  // redis: 6.1.0 has no build for 8.3, 6.0.2 lacks the DLL itself (its
  // library still arrives), 5.3.7 has it.
  https.route(kPecl + "redis/", {.body = R"(<a href="5.3.7/">5.3.7</a> <a href="6.0.2/">)"
                                         R"(</a><a href="6.1.0/"></a><a href="6.0.2/"></a>)"});
  https.route(kPecl + "redis/6.1.0/",
              {.body = R"(<a href="php_redis-6.1.0-8.2-nts-vs16-x64.zip">)"});
  https.route(kPecl + "redis/6.0.2/",
              {.body = R"(<a href="php_redis-6.0.2-8.3-nts-vs16-x64.zip">)"});
  // Libraries beside the extension go to the php folder, not ext. An extension nobody asked for
  // and the device name nul.dll are left out.
  https.route(kPecl + "redis/6.0.2/php_redis-6.0.2-8.3-nts-vs16-x64.zip",
              {.body = makeZip({{"libhelper.dll", "helper"},
                                {"README", "x"},
                                {"php_other.dll", "no"},
                                {"..\\nul.dll", "dev"}})});
  https.route(kPecl + "redis/5.3.7/",
              {.body = R"(<a href="php_redis-5.3.7-8.3-nts-vs16-x64.zip">)"});
  // Reached last although the index lists 5.3.7 first: versions are tried from newest to oldest.
  https.route(kPecl + "redis/5.3.7/php_redis-5.3.7-8.3-nts-vs16-x64.zip",
              {.body = makeZip({{"x/php_redis.dll", "redis-5.3.7"}})});
  // xdebug: 3.5.0 missing, 3.4.7 too small, 3.4.6 just large enough.
  https.route("/files/php_xdebug-3.4.7-8.3-vs16-x86_64.dll", {.body = std::string(102399, 'x')});
  // The smallest accepted size is 102400 bytes (100 * 1024); the 3.4.7 file is one byte short.
  https.route("/files/php_xdebug-3.4.6-8.3-vs16-x86_64.dll", {.body = std::string(102400, 'y')});

  auto res = download(R"(["redis","apcu","xdebug","foo"])");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["downloaded"], json::Value::parse(R"(["redis","xdebug"])"));
  // The version list of apcu has no route here, hence the 404 in its reason. Names that fail do
  // not turn the answer into an error while others succeed.
  EXPECT_EQ(
      j["notFound"],
      json::Value::parse(
          R"(["apcu（获取 PECL 版本列表失败: HTTP 404）","foo（官方包与 PECL 均无此扩展）"])"));
  EXPECT_EQ(j["message"],
            "已下载扩展：redis、xdebug；未能下载：apcu（获取 PECL 版本列表失败: HTTP 404）、"
            "foo（官方包与 PECL 均无此扩展）");
  EXPECT_EQ(readAll(ext / "php_redis.dll"), "redis-5.3.7");
  EXPECT_EQ(readAll(svc / "php" / "libhelper.dll"), "helper");
  EXPECT_FALSE(fs::exists(svc / "php" / "nul.dll"));
  EXPECT_FALSE(fs::exists(ext / "php_other.dll"));
  EXPECT_EQ(readAll(ext / "php_xdebug.dll"), std::string(102400, 'y'));
  EXPECT_EQ(fileMode(ext / "php_xdebug.dll"), 0644u);
  EXPECT_EQ(fileMode(svc / "php" / "libhelper.dll"), 0644u);
  EXPECT_FALSE(https.wasHit("/files/php_xdebug-3.4.5"));
  EXPECT_FALSE(https.wasHit(kPecl + "redis/6.1.0/php_redis"));
}

TEST_F(Download, AFailureHalfwayLeavesTheFolderAsItWas) {
  writeAll(ext / "php_gd.dll", "old gd");
  const auto before = snapshot(ext);
  const std::string zip = makeZip({{"php_gd.dll", std::string(300000, 'n')}, {"php_zip.dll", "z"}});

  // The transfer breaks off.
  https.route(kRelease, {.body = zip, .cutAfter = zip.size() / 2});
  auto res = download(R"(["gd","zip"])");
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(std::string(res.json()["error"]).starts_with("下载失败: ")) << res.body;
  EXPECT_EQ(snapshot(ext), before);

  // A whole answer that holds a cut archive.
  https.route(kRelease, {.body = zip.substr(0, zip.size() - 40)});
  // The cut removes the zip's closing directory record, so the transfer completes but the archive
  // cannot be opened: 500 rather than 502.
  res = download(R"(["gd","zip"])");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(std::string(res.json()["error"]).starts_with("解压扩展包失败: ")) << res.body;
  EXPECT_EQ(snapshot(ext), before);

  // The time limit runs out.
  useSettings([](features::phpext::PHPDownloadSettings& s) { s.timeLimit = 1s; });
  https.route(kRelease, {.body = zip, .delay = 3s});
  res = download(R"(["gd"])");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.json()["error"], "下载 PHP 扩展包失败: 下载超时（时限 1 秒）");
  EXPECT_EQ(snapshot(ext), before);
}

TEST_F(Download, TheTimeLimitCoversTheWholeRequest) {
  useSettings([](features::phpext::PHPDownloadSettings& s) { s.timeLimit = 1s; });
  https.route(kRelease, {.body = makeZip({{"php_gd.dll", "gd"}})});
  https.route("/files/php_xdebug-3.5.0-8.3-vs16-x86_64.dll",
              {.body = std::string(200000, 'x'), .delay = 3s});
  // The release archive arrives at once and xdebug's first candidate uses up the rest of the
  // second. Running out of time here costs only xdebug, while gd stays installed.
  auto res = download(R"(["gd","xdebug"])");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已下载扩展：gd；未能下载：xdebug（下载超时（时限 1 秒））");
  EXPECT_FALSE(https.wasHit("/files/php_xdebug-3.4.7")) << "the search stops when time is up";
  EXPECT_FALSE(fs::exists(ext / "php_xdebug.dll"));
}

TEST_F(Download, TrustsOnlyVerifiedHTTPS) {
  https.route(kRelease, {.body = makeZip({{"php_gd.dll", "gd"}})});
  useSettings([](features::phpext::PHPDownloadSettings& s) { s.extraCAFile.clear(); });
  auto res = download(R"(["gd"])");
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(std::string(res.json()["error"]).starts_with("下载 PHP 扩展包失败: ")) << res.body;
  EXPECT_FALSE(fs::exists(ext / "php_gd.dll"));

  // A redirect is followed to HTTPS only.
  useSettings([](features::phpext::PHPDownloadSettings&) {});
  https.route(kRelease, {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x.zip"}}});
  // The message names the scheme, so the refusal is not merely a failed connection to port 1.
  res = download(R"(["gd"])");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.json()["error"], "下载 PHP 扩展包失败: 拒绝跳转到非 HTTPS 地址") << res.body;
  // A relative Location stays on the HTTPS origin and is followed.
  https.route(kRelease, {.status = 302, .headers = {{"Location", "/moved.zip"}}});
  https.route("/moved.zip", {.body = makeZip({{"php_gd.dll", "gd"}})});
  res = download(R"(["gd"])");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readAll(ext / "php_gd.dll"), "gd");
}

TEST_F(Download, RunsOneAtATime) {
  // The delay keeps the first transfer open long enough for an unserialised second one to overlap
  // it and raise maxInFlight to 2.
  https.route(kRelease, {.body = makeZip({{"php_gd.dll", "gd"}}), .delay = 400ms});
  auto first = std::async(std::launch::async, [&] { return download(R"(["gd"])"); });
  auto second = std::async(std::launch::async, [&] { return download(R"(["gd"])"); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(https.maxInFlight(), 1);
  // The second request waits and then fetches the archive again; it does not reuse the first
  // result.
  EXPECT_EQ(https.hits().size(), 2u);
}

TEST(DownloadSettings, ComeFromTheEnvironment) {
  ::setenv("VQ_PHP_DOWNLOAD_ORIGIN", "https://mirror.example/", 1);
  ::setenv("VQ_XDEBUG_ORIGIN", "http://plain.example", 1);
  ::setenv("VQ_DOWNLOAD_CA_FILE", "/tmp/ca.pem", 1);
  ::setenv("VQ_DOWNLOAD_TIME_LIMIT", "30", 1);
  // Read before the variables are unset, so that the second read below sees the defaults.
  auto s = features::phpext::phpDownloadSettingsFromEnv();
  ::unsetenv("VQ_PHP_DOWNLOAD_ORIGIN");
  ::unsetenv("VQ_XDEBUG_ORIGIN");
  ::unsetenv("VQ_DOWNLOAD_CA_FILE");
  ::unsetenv("VQ_DOWNLOAD_TIME_LIMIT");
  // The trailing slash is dropped, and the one PHP variable sets both the release and the PECL
  // origin.
  EXPECT_EQ(s.releaseOrigin, "https://mirror.example");
  EXPECT_EQ(s.peclOrigin, "https://mirror.example");
  EXPECT_EQ(s.xdebugOrigin, "https://xdebug.org");  // not HTTPS: ignored
  EXPECT_EQ(s.extraCAFile, "/tmp/ca.pem");
  EXPECT_EQ(s.timeLimit, 30s);
  auto d = features::phpext::phpDownloadSettingsFromEnv();
  EXPECT_EQ(d.releaseOrigin, "https://windows.php.net");
  EXPECT_EQ(d.timeLimit, 50s);
}

}  // namespace
}  // namespace vq::test
