/*
 * Asks the installed PHP about itself, scans its extension folder and picks the extension page's
 * texts for the system the panel runs on. phpLaunch builds the start description under the
 * configuration lock; the probes then work on that copy without the lock, so a slow PHP does not
 * hold up others waiting for the configuration. Running and reading are kept apart: runProbe
 * fetches the text, and parsePHPBuildInfo and parsePHPModules accept any text. Module names and
 * file keys are brought to lower case, which is what lets them be compared with the catalogue's
 * names. The one changeable piece of state is the atomic pointer systemInUse.
 */
#include "features/phpext/php_ext.h"
#include "platform/os.h"

#include <atomic>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "server/server.h"
#include "services/launch.h"
#include "util/text.h"

namespace vq::features::phpext {

namespace {

constexpr std::chrono::seconds kProbeLimit{15};

// Asks PHP with one flag under the probe limit, without window settings;
// nothing when it cannot be examined or started.
std::string runProbe(const vq::services::StartSpec& php, std::string_view flag) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined counts as absent instead of
  // throwing.
  if (php.exe.empty() || !std::filesystem::exists(php.exe, ec)) return {};
  auto out = platform::runCommand(vq::services::commandSpec(
      vq::services::phpQueryCommand(php, flag), platform::WindowMode::kDefault, kProbeLimit));
  // Just a failure of the run itself gives nothing. The exit status is not looked at, so PHP that
  // printed its answer and then ended badly still counts.
  if (!out) return {};
  return out->output;
}

}  // namespace

const std::vector<PHPExtCatalogEntry>& phpExtCatalog() {
  // Built on the first call and then shared. The entries are views of string literals, so copies
  // of them stay valid.
  static const std::vector<PHPExtCatalogEntry> kCatalog = {
      {"gd", "GD 图像处理", "图像处理"},
      {"imagick", "ImageMagick 图像处理", "图像处理"},
      {"exif", "图片 EXIF 信息", "图像处理"},
      {"zip", "ZIP 压缩", "文件处理"},
      {"bz2", "Bzip2 压缩", "文件处理"},
      {"fileinfo", "文件类型检测", "文件处理"},
      {"phar", "PHAR 归档", "文件处理"},
      {"curl", "HTTP 客户端", "网络通信"},
      {"openssl", "加密 / HTTPS", "网络通信"},
      {"sockets", "Socket 通信", "网络通信"},
      {"ftp", "FTP 客户端", "网络通信"},
      {"soap", "SOAP 服务", "网络通信"},
      {"mysqli", "MySQLi 数据库", "数据库连接"},
      {"pdo_mysql", "PDO MySQL", "数据库连接"},
      {"pdo_sqlite", "PDO SQLite", "数据库连接"},
      {"sqlite3", "SQLite3", "数据库连接"},
      {"pdo_pgsql", "PDO PostgreSQL", "数据库连接"},
      {"pgsql", "PostgreSQL", "数据库连接"},
      {"pdo_odbc", "PDO ODBC", "数据库连接"},
      {"odbc", "ODBC", "数据库连接"},
      {"mbstring", "多字节字符串", "字符编码"},
      {"iconv", "编码转换", "字符编码"},
      {"intl", "国际化", "字符编码"},
      {"gmp", "大整数运算", "数学与数据"},
      {"bcmath", "任意精度数学", "数学与数据"},
      {"calendar", "日历转换", "数学与数据"},
      {"opcache", "字节码缓存", "性能与其他"},
      {"redis", "Redis 客户端", "性能与其他"},
      {"memcached", "Memcached 客户端", "性能与其他"},
      {"apcu", "APCu 缓存", "性能与其他"},
      {"xdebug", "调试器", "性能与其他"},
  };
  return kCatalog;
}

bool inPHPExtCatalog(std::string_view name) {
  const auto& c = phpExtCatalog();
  // The comparison is exact, so callers pass lower case: "gd" is found, "GD" is not.
  return std::any_of(c.begin(), c.end(), [&](const auto& e) { return e.name == name; });
}

// Reads "PHP Version => 8.3.9" first and takes "PHP 8.3.9 (" as the second choice. For the build,
// "API20230831,NTS,VS16" after "PHP Extension Build" gives NTS.
PHPBuild parsePHPBuildInfo(std::string_view output) {
  static const re2::RE2 kVersion(R"(PHP Version[^0-9]{0,80}([0-9]+\.[0-9]+\.[0-9]+))");
  static const re2::RE2 kBuild(R"(PHP Extension Build[\s\S]{0,100}?,\s*(NTS|TS))");
  static const re2::RE2 kThreadSafe(R"(Thread Safety[\s\S]{0,40}enabled)");
  static const re2::RE2 kShortVersion(R"(PHP\s+([0-9]+\.[0-9]+\.[0-9]+)\s*\()");
  PHPBuild b;
  const re2::StringPiece text(output.data(), output.size());
  re2::RE2::PartialMatch(text, kVersion, &b.version);
  std::string build;
  if (re2::RE2::PartialMatch(text, kBuild, &build)) {
    b.nonThreadSafe = build == "NTS";
  } else {
    // Without a build line, "Thread Safety" with "enabled" close behind it decides. Text with
    // neither gives true, so the flag means something only beside a version that is not empty.
    b.nonThreadSafe = !re2::RE2::PartialMatch(text, kThreadSafe);
  }
  if (b.version.empty()) re2::RE2::PartialMatch(text, kShortVersion, &b.version);
  return b;
}

// Collects names line by line while inside a module section. "[PHP Modules]", "Core", "[Zend
// Modules]", "Zend OPcache" gives "core" and "opcache". A name listed in both sections appears
// twice.
std::vector<std::string> parsePHPModules(std::string_view output) {
  std::vector<std::string> names;
  bool counting = false;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line may lack a newline. Then nl + 1 would wrap to 0 and the loop would read the
    // same line forever, so the rest is emptied instead.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = trimSpace(line);
    if (line.starts_with("[")) {
      // Another bracketed heading switches collecting off again, and lines before the first
      // heading, such as startup warnings, are passed over.
      counting = line.starts_with("[PHP Modules]") || line.starts_with("[Zend Modules]");
      continue;
    }
    if (!counting || line.empty()) continue;
    std::string name = lowerAscii(line);
    if (name.starts_with("zend ")) name.erase(0, 5);
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; });
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

PHPBuild phpBuildInfo(const vq::services::StartSpec& php) {
  std::error_code ec;
  // Checked here although runProbe checks too: parsing its empty answer would set nonThreadSafe to
  // true, while this return leaves it false.
  if (php.exe.empty() || !std::filesystem::exists(php.exe, ec)) return PHPBuild{};
  return parsePHPBuildInfo(runProbe(php, "-i"));
}

std::string phpVersion(const vq::services::StartSpec& php) {
  // Runs PHP afresh, so a caller that also needs the thread safety should call phpBuildInfo once
  // instead.
  return phpBuildInfo(php).version;
}

std::vector<std::string> phpBuiltinModules(const vq::services::StartSpec& php) {
  return parsePHPModules(runProbe(php, "-m"));
}

std::map<std::string, std::filesystem::path> phpScanExtDir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // An error while opening or advancing ends the loop without throwing, and the files gathered so
  // far are kept.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Has its own error code, so that one entry that cannot be examined does not end the scan.
    std::error_code fec;
    if (it->is_directory(fec)) continue;
    files.push_back(it->path());
  }
  // Later names in the folder's order win a shared key.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, std::filesystem::path> out;
  for (const auto& f : files) {
    const std::string name = lowerAscii(platform::pathToUtf8(f.filename()));
    std::string key;
    if (name.starts_with("php_") && name.ends_with(".dll")) {
      // "php_gd.dll" has 10 characters; dropping 4 in front and 4 behind leaves the 2 of "gd".
      // Prefix and ending cannot overlap, so the length is at least 8.
      key = name.substr(4, name.size() - 8);
    } else if (name.ends_with(".so")) {
      key = name.substr(0, name.size() - 3);
      // "gd.so" and "php_gd.so" thus share the key "gd", and the second wins because it sorts
      // later.
      if (key.starts_with("php_")) key.erase(0, 4);
    } else {
      continue;
    }
    // "php_.dll" and ".so" leave no name.
    if (key.empty()) continue;
    out[key] = f;
  }
  return out;
}

bool validExtName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

vq::services::StartSpec phpLaunch(server::Server& s) {
  std::lock_guard lock(s.cfg.mu);
  // PHP's row of the launch table needs none of the disk facts.
  return vq::services::buildStartSpec("php", s.root, s.cfg.cfg, vq::services::LaunchFacts{},
                                      vq::services::hostOS());
}

std::string majorMinor(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  const size_t second = version.find('.', first + 1);
  // In "8.3.9" the second dot is at 3, so three characters are kept. "8.3" has no second dot, and
  // the npos length keeps it whole.
  return std::string(version.substr(0, second));
}

namespace {

constexpr PHPExtSystem kWindowsBuilds = {
    .windowsBuilds = true, .canDownload = true, .missingFiles = "；以下扩展未找到 DLL："};
constexpr PHPExtSystem kSystemPackages = {
    .windowsBuilds = false,
    .canDownload = false,
    .missingFiles = "；以下扩展未安装（请用系统的包管理器安装）："};

// Points at one of two constants, so a switch swaps the whole description at once and references
// already handed out stay valid.
std::atomic<const PHPExtSystem*> systemInUse{platform::isWindows() ? &kWindowsBuilds
                                                                   : &kSystemPackages};

}  // namespace

const PHPExtSystem& phpExtSystem() {
  return *systemInUse.load();
}

std::string phpExtNote(const PHPExtSystem& system, std::string_view version) {
  if (system.windowsBuilds) {
    return "Windows 版 PHP 以动态库方式加载扩展，勾选后会写入 php.ini 并重启 PHP；"
           "标记“内置”的扩展已编译进 PHP 核心，无需管理。";
  }
  // "8.2.36" gives "php8.2-gd"; an unknown version gives the name without a number.
  const std::string package =
      version.empty() ? std::string("php-gd") : "php" + majorMinor(version) + "-gd";
  return "本机 PHP 的扩展来自系统软件包（扩展目录中的 .so 文件），勾选后会写入 php.ini 并重启 "
         "PHP；未安装的扩展请用系统的包管理器安装（例如 apt-get install " +
         package + "），面板不会下载 Windows 版扩展；标记“内置”的扩展已编译进 PHP 核心，无需管理。";
}

void useWindowsBuildsForTest(bool windows) {
  systemInUse = windows ? &kWindowsBuilds : &kSystemPackages;
}

}  // namespace vq::features::phpext
