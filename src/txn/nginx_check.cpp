// Nginx's configuration test over the files on disk, whole or with some of
// the site files left out.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/path_rules.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "services/launch.h"
#include "txn/save_plan.h"

namespace vq::txn {

using vq::config::Config;

namespace {

// Answers the text of a refusal, or nothing. A run that could not be carried out gives its error
// as the text too, so callers handle it like a refusal.
std::optional<std::string> runTest(const std::filesystem::path& root, const Config& c,
                                   const std::filesystem::path& conf) {
  using namespace std::chrono_literals;
  const std::filesystem::path exe = gen::nginxExe(root, c);
  // Without the program there is no test, yet the answer reads like a pass; a caller that must
  // tell them apart checks for the program itself, as tryGeneratedNginx does.
  if (!gen::fileExists(exe)) return std::nullopt;
  const auto run = platform::runCommand(services::commandSpec(
      services::nginxTestCommand(root, c, exe, conf), platform::WindowMode::kHiddenNoWindow, 10s));
  if (!run) return run.error().message;
  // The output comes before the bare failure message because nginxFault reads the failing file
  // from its lines.
  if (auto bad = run->failure()) return run->output.empty() ? bad->message : run->output;
  return std::nullopt;
}

}  // namespace

// The site files directly in the folder, sorted by name so that the order does not depend on how
// the system lists them. A folder that cannot be opened gives an empty list.
std::vector<std::filesystem::path> nginxSiteFiles(const std::filesystem::path& vhost) {
  constexpr std::string_view kSuffix = ".conf";
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(vhost, ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own: an entry whose type cannot be read must not set ec and end the
    // loop.
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    const std::string name = platform::pathToUtf8(it->path().filename());
    // The length check also keeps the subtraction below from wrapping: "a.conf" (6) passes,
    // ".conf" (5) does not. Names with a leading dot are skipped, as the "*.conf" pattern does not
    // match them.
    if (name.size() <= kSuffix.size() || name.front() == '.') continue;
    // Spelled as written here, or as the system compares names.
    if (!name.ends_with(kSuffix) && !platform::samePathElement(platform::pathFromUtf8(name.substr(
                                                                   name.size() - kSuffix.size())),
                                                               platform::pathFromUtf8(kSuffix))) {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  for (const auto& n : names) out.push_back(vhost / platform::pathFromUtf8(n));
  return out;
}

std::optional<std::string> nginxRefusal(const std::filesystem::path& root, const Config& c) {
  return runTest(root, c, c.nginxConf(root));
}

// Leads from the file of a fault to the site files behind it: the site file itself, or those whose
// text holds its path, such as the sites using a certificate. A site file that cannot be read is
// passed over.
std::vector<std::filesystem::path> siteFilesNaming(const std::filesystem::path& root,
                                                   const Config& c,
                                                   const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  const std::string named = gen::fwd(platform::pathToUtf8(file));
  for (const auto& site : nginxSiteFiles(c.nginxVhostDir(root))) {
    if (namesOneOf(file, {site})) {
      out.push_back(site);
      continue;
    }
    auto text = platform::readFile(site);
    if (text && text->find(named) != std::string::npos) out.push_back(site);
  }
  return out;
}

namespace {

// Replaces the line that includes the whole site folder with one include per site file. The text
// comes as a Result so that a failed read passes straight through to the caller.
Result<std::string> mainSwapping(const std::filesystem::path& root, const Config& c,
                                 Result<std::string> text, const std::vector<SiteSwap>& swaps) {
  if (!text) return fail(text.error());
  const std::string glob = gen::quotedPath(c.nginxVhostDir(root) / "*.conf");
  const size_t at = text->find(glob);
  if (at == std::string::npos) return fail("Nginx 主配置文件中没有站点目录的 include 行");
  // With the glob on the first line rfind gives npos, and adding 1 wraps to 0, the start of the
  // text. In "a\nb G;\nc" with G as the glob, at is 4, from is 2 and to is 6, so "a\n" and "c" are
  // kept.
  const size_t from = text->rfind('\n', at) + 1;
  const size_t to = text->find('\n', at);
  // All on the line of the glob: the main file's other lines keep their
  // numbers, which Nginx's lines about them quote.
  std::string includes = "   ";
  for (const auto& site : nginxSiteFiles(c.nginxVhostDir(root))) {
    // A site without a swap is included as it is, one with a replacement through that file, and
    // one whose swap holds none is left out.
    const auto swap = std::find_if(swaps.begin(), swaps.end(),
                                   [&](const SiteSwap& s) { return namesOneOf(site, {s.site}); });
    if (swap == swaps.end()) {
      includes += fmt::format(" include {};", gen::quotedPath(site));
    } else if (swap->with) {
      includes += fmt::format(" include {};", gen::quotedPath(*swap->with));
    }
  }
  return text->substr(0, from) + includes + "\n" +
         (to == std::string::npos ? "" : text->substr(to + 1));
}

}  // namespace

// Starts from the main file on disk, so it fails once that file no longer has the folder's include
// line, as after a fallback was written.
Result<std::string> nginxMainSwapping(const std::filesystem::path& root, const Config& c,
                                      const std::vector<SiteSwap>& swaps) {
  return mainSwapping(root, c, platform::readFile(c.nginxConf(root)), swaps);
}

// Starts from freshly generated text instead, so a fallback main file on disk does not matter
// here.
std::optional<std::string> nginxRefusalSwapping(const std::filesystem::path& root, const Config& c,
                                                const std::vector<SiteSwap>& swaps) {
  auto trial = mainSwapping(root, c, gen::nginxMainText(root, c), swaps);
  if (!trial) return trial.error().message;
  return nginxRefusalOf(root, c, *trial);
}

// Tests a main text without touching the real main file. Failing to write the trial file is
// answered as a refusal as well.
std::optional<std::string> nginxRefusalOf(const std::filesystem::path& root, const Config& c,
                                          std::string_view mainText) {
  const std::filesystem::path trialFile = c.runDir(root) / "nginx-test.conf";
  if (auto st = platform::makeDirs(trialFile.parent_path()); !st) return st.error().message;
  if (auto st = platform::writeFileAtomic(trialFile, mainText, std::filesystem::perms(0644)); !st) {
    return st.error().message;
  }
  auto out = runTest(root, c, trialFile);
  std::error_code ec;
  // A failed removal is ignored: the test's answer stands, and the next trial writes the same name
  // again.
  std::filesystem::remove(trialFile, ec);
  // A fault in the trial file is one in the main file it stands for.
  for (const auto form :
       {+[](std::string p) { return p; }, +[](std::string p) { return gen::fwd(p); }}) {
    if (!out) break;
    const std::string trialName = form(platform::pathToUtf8(trialFile));
    const std::string mainName = form(platform::pathToUtf8(c.nginxConf(root)));
    // The search resumes behind the inserted name: after a match at 10 and a main name of 20
    // characters it goes on at 30, so inserted text is not searched again.
    for (size_t at = out->find(trialName); at != std::string::npos;
         at = out->find(trialName, at + mainName.size())) {
      out->replace(at, trialName.size(), mainName);
    }
  }
  return out;
}

std::optional<std::string> nginxRefusalWithout(const std::filesystem::path& root, const Config& c,
                                               const std::vector<std::filesystem::path>& left) {
  std::vector<SiteSwap> swaps;
  // No replacement means the file is left out of the trial.
  for (const auto& f : left) swaps.push_back({f, std::nullopt});
  auto trial = nginxMainSwapping(root, c, swaps);
  // When no trial text can be built, the main file is tested as it stands, with nothing left out.
  if (!trial) return nginxRefusal(root, c);
  return nginxRefusalOf(root, c, *trial);
}

}  // namespace vq::txn
