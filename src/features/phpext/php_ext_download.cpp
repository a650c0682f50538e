/*
 * Fetches the extensions a caller names into PHP's extension folder, first from the PHP release
 * archive and then, for names it did not yield, from Xdebug's or PECL's downloads. downloadPHPExts
 * settles the build, folders, settings and deadline once and hands them to the helpers as a Job.
 * That one deadline covers the wait for extLock and each fetch. Archive entries are staged first
 * and moved into place by commitAll, whose answer decides what counts as downloaded. Failures up
 * to the unpacking of the release archive end the request with a kind; later ones are noted beside
 * the extension's name.
 */
#include "features/phpext/php_ext_download.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "archive/zip_extract.h"
#include "features/phpext/php_ext.h"
#include "fetch/http_fetch.h"
#include "fileops/staged_file.h"
#include "gen/gen.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/settings.h"
#include "server/server.h"
#include "util/log.h"

namespace vq::features::phpext {

namespace {

constexpr std::size_t kReleaseLimit = 524288000;  // 500 MiB, to a temporary file
constexpr std::size_t kListingLimit = 20971520;   // 20 MiB
constexpr std::size_t kPackageLimit = 209715200;  // 200 MiB, in memory
constexpr std::size_t kXdebugLimit = 52428800;    // 50 MiB, in memory
constexpr std::size_t kXdebugMinimum = 102400;    // smaller answers are error pages
// One archive entry on disk; an extension's DLL is a few MiB.
constexpr std::uint64_t kEntryLimit = 256ull << 20;

// The extensions looked for at PECL; another name missing from the release archive is refused
// without a request.
const std::set<std::string>& peclExts() {
  static const std::set<std::string> kExts = {"redis", "apcu", "imagick", "memcached"};
  return kExts;
}

// Newest first, because downloadXdebug takes the first one that answers. A new release must be
// added at the front to be preferred.
constexpr std::array<std::string_view, 9> kXdebugVersions = {
    "3.5.0", "3.4.7", "3.4.6", "3.4.5", "3.4.4", "3.4.3", "3.4.2", "3.4.1", "3.4.0"};

// The two sources name the same build differently: "php-8.3.9-nts-Win32-vs16-x64.zip" against
// "php_redis-6.0.2-8.3-nts-vs16-x64.zip". For thread-safe builds the release name carries no mark,
// while PECL writes "ts".
struct BuildNames {
  std::string_view release;
  std::string_view pecl;
};
BuildNames buildNames(bool nonThreadSafe) {
  if (nonThreadSafe) return {"nts-Win32-vs16-x64", "nts-vs16-x64"};
  return {"Win32-vs16-x64", "ts-vs16-x64"};
}

// ---- settings ---------------------------------------------------------------

std::mutex settingsMu;                             // guards settingsValue
std::optional<PHPDownloadSettings> settingsValue;  // GUARDED_BY(settingsMu)

using platform::Setting;

std::string originSetting(Setting setting, const std::string& fallback) {
  std::string v = platform::settingFromEnv(setting).value_or("");
  while (v.ends_with("/")) v.pop_back();
  // Paths are appended with their own leading slash, so the trailing ones are gone by now. A value
  // of slashes alone counts as unset.
  if (v.empty()) return fallback;
  if (!v.starts_with("https://")) {
    logf("{} 不是 HTTPS 地址，已忽略: {}", platform::settingName(setting), v);
    return fallback;
  }
  return v;
}

// ---- one download request ---------------------------------------------------

std::timed_mutex extLock;  // one download at a time: guards the downloads'
                           // writes into the extension and PHP folders

std::string lower(std::string_view s) {
  // Changes ASCII letters only, whatever the locale; the bytes of UTF-8 names pass unchanged.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A library's file name from a package that may go into the PHP folder:
// plain characters only, not hidden, no device name of Windows.
bool safeLibraryName(std::string_view base) {
  if (base.empty() || base.size() > 200 || base.front() == '.') return false;
  for (char c : base) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul"};
  // Windows takes a device name for the device even with an ending, so the text before the first
  // dot is what counts: "aux.x.dll" is refused as "aux".
  const std::string stem = lower(base.substr(0, base.find('.')));
  for (auto d : kDevices) {
    if (stem == d) return false;
  }
  // Covers com0 to com9 and lpt0 to lpt9; a longer stem such as "com10" passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

// What stays the same for the whole request. The helpers take it as const, and the views in build
// point at literals, so it can be copied freely.
struct Job {
  std::filesystem::path extDir;
  std::filesystem::path phpDir;
  std::string mm;  // major.minor of the PHP version
  BuildNames build;
  PHPDownloadSettings settings;
  fetch::FetchSettings fetch;
};

// Moves the staged entries into place; answers the base names that arrived.
std::vector<std::string> commitAll(std::vector<archive::StagedEntry>& staged) {
  std::vector<std::string> done;
  for (auto& e : staged) {
    // An entry that cannot be put in place is logged and left out of the answer, and the others
    // still go ahead. Callers must therefore look in the answer for the file they need.
    if (auto st = e.file.commit(); st) {
      done.push_back(e.base);
    } else {
      logf("写入扩展文件失败: {}", st.error().message);
    }
  }
  return done;
}

// A search stops at once when the time is up or the client has gone;
// other failures only move it on to the next candidate.
bool endsSearch(const Error& e) {
  return e.kind == fetch::kFetchTimeout || e.kind == fetch::kFetchCancelled;
}

// "6.0.2" > "5.3.7", comparing the numbers.
std::tuple<long, long, long> versionKey(const std::string& v) {
  // Parts that are missing stay 0. As text "5.3.10" would sort below "5.3.7"; as numbers 10 is
  // above 7.
  long a = 0, b = 0, c = 0;
  std::sscanf(v.c_str(), "%ld.%ld.%ld", &a, &b, &c);
  return {a, b, c};
}

// Tries the released versions from the newest down until one has a package for this PHP and its
// own DLL has been written. A failed version list ends the search, since there is nothing to try
// without it; a failed version page or package moves it on to the next version.
Status downloadPECLExt(const Job& job, const std::string& name) {
  const std::string base = job.settings.peclOrigin + "/downloads/pecl/releases/" + name + "/";
  auto listing = fetch::fetchText(base, kListingLimit, job.fetch);
  if (listing && listing->status != 200) {
    return fail(fmt::format("获取 PECL 版本列表失败: HTTP {}", listing->status));
  }
  if (!listing) return fail(listing.error().wrap("获取 PECL 版本列表失败: "));

  // Takes links made of exactly three numbers and a slash: "6.0.2/" matches, "6.0.2RC1/" does not.
  static const re2::RE2 kHref(R"re(href="(\d+\.\d+\.\d+)/")re");
  std::vector<std::string> versions;
  re2::StringPiece text(listing->body);
  std::string v;
  // Each match moves text past itself, which ends the loop. A version linked twice is kept once,
  // so it is not tried twice.
  while (re2::RE2::FindAndConsume(&text, kHref, &v)) {
    if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
  }
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return versionKey(a) > versionKey(b);
  });

  const std::string own = "php_" + name + ".dll";
  for (const auto& ver : versions) {
    auto page = fetch::fetchText(base + ver + "/", kListingLimit, job.fetch);
    if (!page && endsSearch(page.error())) return fail(page.error());
    if (!page || page->status != 200) continue;
    const std::string file = fmt::format("php_{}-{}-{}-{}.zip", name, ver, job.mm, job.build.pecl);
    // A version without this build costs just its page. The quotes make the whole file name match,
    // not a part of a longer one.
    if (page->body.find("href=\"" + file + "\"") == std::string::npos) continue;
    auto pkg = fetch::fetchText(base + ver + "/" + file, kPackageLimit, job.fetch);
    if (!pkg && endsSearch(pkg.error())) return fail(pkg.error());
    if (!pkg || pkg->status != 200) continue;
    // The extension's own DLL goes to the extension folder. Other DLLs are libraries it may depend
    // on, and Windows looks for those beside the program, hence the PHP folder. Further "php_"
    // DLLs and files of other types get no target. The comparison ignores case, but the file keeps
    // the entry's spelling.
    archive::EntryRoute route = [&](std::string_view entry) -> std::optional<fs::path> {
      const std::string low = lower(entry);
      if (low == own) return job.extDir / platform::pathFromUtf8(entry);
      if (low.ends_with(".dll") && !low.starts_with("php_") && safeLibraryName(entry)) {
        return job.phpDir / platform::pathFromUtf8(entry);
      }
      return std::nullopt;
    };
    auto staged = archive::stageZipEntries(archive::ZipInput{.file = {}, .memory = pkg->body},
                                           route, kEntryLimit);
    if (!staged) continue;
    // Libraries alone are no success: unless the extension's own DLL arrived, the next older
    // version is tried.
    bool gotOwn = false;
    for (const auto& b : commitAll(*staged)) gotOwn = gotOwn || lower(b) == own;
    if (gotOwn) return ok();
  }
  return failf("PECL 未找到匹配 PHP {}/{} 的预编译包", job.mm, job.build.pecl);
}

// No listing is read: the address is built from each known version in turn, for example
// "php_xdebug-3.5.0-8.3-vs16-x86_64.dll".
Status downloadXdebug(const Job& job) {
  for (auto ver : kXdebugVersions) {
    const std::string url = fmt::format("{}/files/php_xdebug-{}-{}-vs16-x86_64.dll",
                                        job.settings.xdebugOrigin, ver, job.mm);
    auto got = fetch::fetchText(url, kXdebugLimit, job.fetch);
    if (!got && endsSearch(got.error())) return fail(got.error());
    if (!got || got->status != 200 || got->body.size() < kXdebugMinimum) continue;
    // Saved without the version, so that phpScanExtDir finds it under "xdebug" and a later
    // download replaces it. A failed write is answered as it is, without trying older versions.
    return platform::writeFileAtomic(job.extDir / "php_xdebug.dll", got->body,
                                     std::filesystem::perms(0644));
  }
  return failf("Xdebug 下载站未找到匹配 PHP {} 的构建", job.mm);
}

// The error of a download, tagged with its kind.
std::unexpected<Error> refused(std::string_view kind, std::string message) {
  return fail(std::move(message), std::string(kind));
}

}  // namespace

Result<PHPExtDownload> downloadPHPExts(server::Server& s, const std::vector<std::string>& names,
                                       std::function<bool()> cancelled) {
  if (!phpExtSystem().canDownload) {
    return refused(kPHPDownloadUnsupported,
                   "本机 PHP 的扩展来自系统软件包，请用系统的包管理器安装；面板只为 Windows 版 PHP "
                   "下载扩展");
  }
  // One copy serves the whole request, and the clock starts before PHP is asked, so the probe's
  // time counts too.
  const PHPDownloadSettings settings = phpDownloadSettings();
  const auto deadline = std::chrono::steady_clock::now() + settings.timeLimit;

  // phpLaunch takes the configuration lock and lets it go, so this must stay outside the block
  // below that holds it.
  const PHPBuild build = phpBuildInfo(phpLaunch(s));
  if (build.version.empty()) {
    return refused(kPHPUnknown, "无法识别当前 PHP 版本，请手动将扩展 DLL 放入 php/ext");
  }

  Job job;
  {
    std::lock_guard lock(s.cfg.mu);
    job.extDir = gen::phpExtDir(s.root, s.cfg.cfg);
  }
  // With the extension folder at "php/ext" this is "php".
  job.phpDir = job.extDir.parent_path();
  job.mm = majorMinor(build.version);
  job.build = buildNames(build.nonThreadSafe);
  job.settings = settings;
  job.fetch.extraCAFile = settings.extraCAFile;
  job.fetch.deadline = deadline;
  job.fetch.deadlineText = fmt::format("{} 秒", settings.timeLimit.count());
  job.fetch.cancelled = std::move(cancelled);

  // Taken after the configuration lock was let go: the system's order puts
  // that lock first.
  std::unique_lock one(extLock, std::defer_lock);
  // Time spent waiting here is taken from the time left for the downloads. Once taken, the lock is
  // held until the function returns.
  if (!one.try_lock_until(deadline)) {
    return refused(kPHPDownloadBusy, "另一个扩展下载任务正在进行，请稍后再试");
  }

  if (auto st = platform::makeDirs(job.extDir); !st) {
    return refused(kPHPDownloadLocal, "创建扩展目录失败: " + st.error().message);
  }
  std::error_code ec;
  const std::filesystem::path tmpDir = std::filesystem::temp_directory_path(ec);
  // A missing temporary folder is turned into the same kind of result as a failed creation, so one
  // check answers both.
  auto tmp = ec ? Result<fileops::TempFile>(fail(ec.message()))
                : fileops::TempFile::create(tmpDir, "vqphp-", ".zip");
  if (!tmp) return refused(kPHPDownloadLocal, "创建临时文件失败: " + tmp.error().message);

  const std::string url = fmt::format("{}/downloads/releases/php-{}-{}.zip", settings.releaseOrigin,
                                      build.version, job.build.release);
  {
    // The block ends the stream's life before the archive is opened by its path.
    std::ofstream out(tmp->path(), std::ios::binary | std::ios::trunc);
    fetch::BodySink sink = [&out](std::string_view d) {
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
      return static_cast<bool>(out);
    };
    auto got = fetch::fetchURL(url, kReleaseLimit, sink, job.fetch);
    if (!got && got.error().kind == fetch::kFetchBody) {
      return refused(kPHPDownloadFailed, "下载失败: " + got.error().message);
    }
    if (!got) return refused(kPHPDownloadFailed, "下载 PHP 扩展包失败: " + got.error().message);
    if (got->status != 200) {
      return refused(kPHPDownloadFailed, fmt::format("下载 PHP 扩展包失败: HTTP {}", got->status));
    }
    // The last buffered bytes are written by close, so a full disk may show only now; testing
    // before it would let a cut archive through.
    out.close();
    if (out.fail()) return refused(kPHPDownloadFailed, "下载失败: 写入临时文件失败");
  }

  // Entry names are compared in lower case, so the names must come in lower case to be found.
  const std::set<std::string> wanted(names.begin(), names.end());
  archive::EntryRoute route = [&](std::string_view entry) -> std::optional<fs::path> {
    const std::string low = lower(entry);
    if (!low.starts_with("php_") || !low.ends_with(".dll")) return std::nullopt;
    // "php_gd.dll" is reduced to "gd", as in phpScanExtDir. Extensions nobody asked for get no
    // target.
    if (!wanted.contains(low.substr(4, low.size() - 8))) return std::nullopt;
    return job.extDir / platform::pathFromUtf8(entry);
  };
  auto staged = archive::stageZipEntries(archive::ZipInput{.file = tmp->path(), .memory = {}},
                                         route, kEntryLimit);
  if (!staged) return refused(kPHPDownloadLocal, "解压扩展包失败: " + staged.error().message);
  // Filled from what was put in place, not from what the archive held, so a DLL that could not be
  // written is tried at the other sources.
  std::set<std::string> found;
  for (const auto& b : commitAll(*staged)) {
    const std::string low = lower(b);
    found.insert(low.substr(4, low.size() - 8));
  }

  PHPExtDownload done;
  std::vector<std::string> rest;
  // Walks names rather than the set, which keeps the caller's order; a name given twice is
  // answered twice.
  for (const auto& n : names) (found.contains(n) ? done.downloaded : rest).push_back(n);
  for (const auto& n : rest) {
    Status st = n == "xdebug"            ? downloadXdebug(job)
                : peclExts().contains(n) ? downloadPECLExt(job, n)
                                         : Status(fail("官方包与 PECL 均无此扩展"));
    // One extension's failure, a timeout included, does not undo the others: its reason goes
    // beside its name and the reply still lists what arrived.
    if (st) {
      done.downloaded.push_back(n);
    } else {
      done.notFound.push_back(n + "（" + st.error().message + "）");
    }
  }
  return done;
}

PHPDownloadSettings phpDownloadSettingsFromEnv() {
  PHPDownloadSettings s;
  s.releaseOrigin = originSetting(platform::Setting::kPHPDownloadOrigin, s.releaseOrigin);
  // Falls back to the release origin settled just above, so setting that one alone moves both
  // sources to a mirror. The order of these two lines matters.
  s.peclOrigin = originSetting(platform::Setting::kPECLDownloadOrigin, s.releaseOrigin);
  s.xdebugOrigin = originSetting(platform::Setting::kXdebugOrigin, s.xdebugOrigin);
  s.extraCAFile = platform::pathFromUtf8(platform::settingText(platform::Setting::kDownloadCAFile));
  const long secs = std::strtol(
      platform::settingText(platform::Setting::kDownloadTimeLimit).c_str(), nullptr, 10);
  // Text without a leading number reads as 0 and keeps the default. So does a value above 600: 900
  // is ignored, not cut to 600.
  if (secs > 0 && secs <= 600) s.timeLimit = std::chrono::seconds(secs);
  return s;
}

PHPDownloadSettings phpDownloadSettings() {
  std::lock_guard lock(settingsMu);
  // The environment is read at the first use only; later changes to it are not seen. Callers get a
  // copy and need no lock to use it.
  if (!settingsValue) settingsValue = phpDownloadSettingsFromEnv();
  return *settingsValue;
}

void setPHPDownloadSettingsForTest(const PHPDownloadSettings& s) {
  std::lock_guard lock(settingsMu);
  // Set before the first use, this also keeps the environment from being read.
  settingsValue = s;
}

}  // namespace vq::features::phpext
