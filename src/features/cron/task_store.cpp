/*
 * Keeps scheduled tasks, their scripts and their run logs as files below one root folder, and
 * checks a task's fields. Store's methods put an id through plainElement before a path is built
 * from it, and reading, paging and pruning logs go through confinedLogsDir, which also refuses
 * links out of the root. writeRunLog joins a JSON header line and the raw output with two markers;
 * parseRunBytes takes them apart again for every reader here. Run ids sort as text in time order,
 * so the age of a log comes from its file name alone. Tasks are loaded and saved as a whole list,
 * so a change means load, edit and save with no other writer in between.
 */
#include "features/cron/task_store.h"

#include <fmt/chrono.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "config/config.h"
#include "features/cron/cron_expr.h"
#include "features/cron/preset_clean_cache.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "platform/path_text.h"
#include "platform/script_shell.h"
#include "util/text.h"

namespace vq::features::cron {

namespace {

constexpr std::array<std::string_view, 4> kScriptTypes = {"backup_db", "backup_site", "clean_cache",
                                                          "script_cmd"};
// Both markers are part of the format of logs already on disk. If this one changed, parseRunBytes
// would take an older file, header and all, for plain output.
constexpr std::string_view kMeta = "#RUN_META#\n";
constexpr std::string_view kBody = "#RUN_BODY#\n";
constexpr std::string_view kPresetStem = "_preset_clean_cache";
constexpr std::string_view kBadId = "任务 ID 无效";

// What a script file of each language looks like on disk.
struct ScriptDialect {
  platform::ScriptLanguage language;
  std::string_view extension;
  std::string_view mark;
};
// The order matters: dialect falls back to the first entry when no language matches. deleteScript
// walks the whole table, so an entry added here is cleaned up as well.
constexpr std::array<ScriptDialect, 2> kDialects = {{
    {platform::ScriptLanguage::kPowerShell, ".ps1", "\xEF\xBB\xBF"},
    {platform::ScriptLanguage::kPosixShell, ".sh", ""},
}};

const ScriptDialect& dialect() {
  const auto language = platform::scriptLanguage();
  for (const auto& d : kDialects) {
    if (d.language == language) return d;
  }
  return kDialects.front();
}

std::string fileError(const std::error_code& ec, std::string_view op,
                      const std::filesystem::path& p) {
  return platform::sysErrorText(op, p, ec);
}

}  // namespace

// One member list serves both directions: save encodes through it and load reads through it. The
// keys are therefore the format of cron.json, and a renamed key no longer finds the values stored
// under the old one.
void fields(json::Fields& f, Task& t) {
  f("id", t.id)("name", t.name)("type", t.type)("cron", t.cron)("enabled", t.enabled);
  f.omitEmpty("scriptContent", t.scriptContent).omitEmpty("command", t.command);
  f.omitEmpty("workDir", t.workDir).omitEmpty("method", t.method).omitEmpty("url", t.url);
  f.omitEmpty("headers", t.headers).omitEmpty("body", t.body).omitEmpty("timeout", t.timeout);
  f.omitEmpty("note", t.note);
  f("createdAt", t.createdAt)("updatedAt", t.updatedAt);
  f.omitEmpty("lastRun", t.lastRun).omitEmpty("lastState", t.lastState);
}

void fields(json::Fields& f, RunInfo& r) {
  f("id", r.id)("startAt", r.startAt)("endAt", r.endAt)("exitCode", r.exitCode)("state", r.state);
}

// The base members come first and output joins them in the same flat object, so a RunLog reads
// like a RunInfo with one member more.
void fields(json::Fields& f, RunLog& r) {
  fields(f, static_cast<RunInfo&>(r));
  f("output", r.output);
}

bool isScriptType(std::string_view type) {
  return std::find(kScriptTypes.begin(), kScriptTypes.end(), type) != kScriptTypes.end();
}

bool isTaskType(std::string_view type) {
  return isScriptType(type) || type == kTypeHTTP;
}

// The checks run in order and the first failure is returned, so a task with several faults reports
// one at a time. The id is not looked at here; the path functions refuse a bad one.
Status validate(const Task& t) {
  // Compiled once, on the first call. RE2 reads UTF-8, so the limit counts characters and not
  // bytes: 64 Han characters pass although they take 192 bytes.
  static const re2::RE2 kName(R"(^[\p{Han}A-Za-z0-9_\- .]{1,64}$)");
  if (!re2::RE2::FullMatch(t.name, kName)) {
    return fail("任务名称仅支持中文、字母、数字、下划线、点、空格、中划线，1-64 字符");
  }
  if (!isTaskType(t.type)) return fail("任务类型无效：" + t.type);
  if (t.cron.empty()) return fail("请填写 cron 表达式");
  if (auto s = parseSchedule(t.cron, platform::localTimeZone()); !s) {
    return fail("cron 表达式不正确：" + s.error().message);
  }
  if (t.type == kTypeHTTP) {
    if (trimSpace(t.url).empty()) return fail("HTTP 访问 URL 不能为空");
    const std::string lower = lowerAscii(t.url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return fail("URL 需以 http:// 或 https:// 开头");
    }
  } else if (trimSpace(t.scriptContent).empty() && trimSpace(t.command).empty()) {
    return fail("脚本内容不能为空");
  }
  if (t.timeout < 0) return fail("超时不能为负");
  return ok();
}

std::string newId() {
  return vq::config::newHexId(8);
}

// Fixed-width fields from year down to second make text order equal time order: "20240501_093000"
// sorts before "20240501_100000". The newest-first sorts and pruneRunLogs depend on this, so a new
// format must keep it.
std::string runIdText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y%m%d_%H%M%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

bool plainElement(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The byte has to be unsigned. Where char is signed, the bytes of a Chinese character would be
  // negative, fall below 0x20 and be refused as control bytes.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return platform::storedAsNamed(id);
}

std::string_view scriptExtension() {
  return dialect().extension;
}

std::string_view scriptMark() {
  return dialect().mark;
}

std::string scriptText(const Task& t) {
  return t.scriptContent.empty() ? t.command : t.scriptContent;
}

std::filesystem::path Store::configPath() const {
  return root_ / "panel" / "config" / "cron.json";
}

std::filesystem::path Store::scriptsDir() const {
  return root_ / "panel" / "scripts" / "cron";
}

std::filesystem::path Store::presetPath() const {
  return scriptsDir() / (std::string(kPresetStem) + std::string(scriptExtension()));
}

// The id is checked before the extension is added, since "." and ".." would no longer be
// recognised once they had one.
Result<std::filesystem::path> Store::scriptPath(std::string_view id) const {
  if (!plainElement(id)) return fail(std::string(kBadId));
  return scriptsDir() / platform::pathFromUtf8(std::string(id) + std::string(scriptExtension()));
}

Result<std::filesystem::path> Store::logsDir(std::string_view id) const {
  if (!plainElement(id)) return fail(std::string(kBadId));
  return root_ / "panel" / "logs" / "cron" / platform::pathFromUtf8(id);
}

// Returns the folder's path as named, not the place a link resolves to. It covers the folder
// alone: a file inside can be a link of its own, so readers check each file again.
Result<std::filesystem::path> Store::confinedLogsDir(std::string_view id) const {
  auto dir = logsDir(id);
  if (!dir) return dir;
  if (auto confined = fileops::confineToRoot(root_, *dir); !confined) return fail(confined.error());
  return dir;
}

// A missing or empty file is an empty list, but any other read or parse failure is an error. A
// caller must not treat that error as no tasks, because the next save would then replace the whole
// file.
Result<std::vector<Task>> Store::load() const {
  auto text = platform::readFile(configPath());
  if (!text) {
    if (text.error().is(platform::kNotFound)) return std::vector<Task>{};
    return fail(text.error());
  }
  std::vector<Task> tasks;
  if (text->empty()) return tasks;
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error().wrap("解析 cron.json 失败: "));
  if (auto st = json::Fields::read(*doc, tasks, ""); !st) {
    return fail(st.error().wrap("解析 cron.json 失败: "));
  }
  return tasks;
}

// Replaces the stored list with the one given: a task left out of it is gone from cron.json. Its
// script and logs are separate files and stay until deleteScript and clearLogs are called.
Status Store::save(const std::vector<Task>& tasks) const {
  const std::filesystem::path path = configPath();
  if (auto st = platform::makeDirs(path.parent_path()); !st) return st;
  return platform::writeFileAtomic(path, json::write(json::encode(tasks), {.indent = true}),
                                   std::filesystem::perms(0600));
}

// Empty content leaves a script written earlier in place, so emptying a task's script does not
// remove the file; that takes deleteScript.
Status Store::writeScript(std::string_view id, std::string_view content) const {
  if (content.empty()) return ok();
  auto path = scriptPath(id);
  if (!path) return fail(path.error());
  // Task scripts often hold tokens and passwords: the panel's alone.
  if (auto st = platform::makePrivateDirs(scriptsDir()); !st) return st;
  std::string data(scriptMark());
  data.append(content);
  return platform::writeFileAtomic(*path, data, std::filesystem::perms(0600));
}

void Store::deleteScript(std::string_view id) const {
  if (!plainElement(id)) return;
  // Every language's name: a panel of an earlier version wrote .ps1 files
  // on POSIX too.
  for (const auto& d : kDialects) {
    // The result is ignored on purpose: usually just one of the names exists, and a missing file
    // is no failure.
    std::error_code ec;
    std::filesystem::remove(
        scriptsDir() / platform::pathFromUtf8(std::string(id) + std::string(d.extension)), ec);
  }
}

Status Store::writePresetCacheClean() const {
  if (auto st = platform::makePrivateDirs(scriptsDir()); !st) return st;
  const std::filesystem::path path = presetPath();
  // An existing file is left as it is, so edits to it survive, and a changed built-in text reaches
  // only roots where the file is absent.
  if (platform::entryExists(path)) return ok();
  std::string data(scriptMark());
  data.append(presetCacheCleanScript(platform::scriptLanguage()));
  return platform::writeFileAtomic(path, data, std::filesystem::perms(0600));
}

// Opens and parses every log in full, so its cost grows with the number of runs and the size of
// their output; runLogPage reads just one page's files. A log that cannot be read is left out
// here, while runLogPage still shows its id.
Result<std::vector<RunInfo>> Store::listRunLogs(std::string_view id) const {
  auto dir = confinedLogsDir(id);
  if (!dir) return fail(dir.error());
  std::vector<RunInfo> runs;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return runs;
    return fail(fileError(ec, "open", *dir));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fileError(ec, "readdir", *dir));
    std::error_code typeEc;
    // This test follows links, so a link to a file inside the root is still listed. runFiles
    // differs: it passes over every link.
    if (it->is_directory(typeEc)) continue;
    const std::string name = platform::pathToUtf8(it->path().filename());
    if (!name.ends_with(".log")) continue;
    // A run log that a link leads out of the root is none of this task's.
    if (!fileops::confineToRoot(root_, it->path())) continue;
    auto info = parseRunFile(it->path(), std::string_view(name).substr(0, name.size() - 4));
    if (info) runs.push_back(std::move(*info));
  }
  std::sort(runs.begin(), runs.end(),
            [](const RunInfo& a, const RunInfo& b) { return a.id > b.id; });
  return runs;
}

namespace {

struct RunFile {
  std::string id;  // the name less ".log"
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
};

// The run logs of a folder, newest first; sizes only when asked for (a stat
// each).
Result<std::vector<RunFile>> runFiles(const std::filesystem::path& dir, bool sizes) {
  std::vector<RunFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return files;
    return fail(fileError(ec, "open", dir));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fileError(ec, "readdir", dir));
    std::error_code typeEc;
    // The type comes with the folder's listing: no look at the file. The
    // panel writes each run log as a plain file: a link in its place (one
    // that leads out of the root, say) is none of this task's runs.
    if (it->symlink_status(typeEc).type() != std::filesystem::file_type::regular) continue;
    std::string name = platform::pathToUtf8(it->path().filename());
    if (!name.ends_with(".log")) continue;
    name.resize(name.size() - 4);
    RunFile f{std::move(name), it->path(), 0};
    if (sizes) {
      std::error_code sizeEc;
      f.bytes = it->file_size(sizeEc);
      // On failure file_size gives the largest possible value, not 0. Left in, it would wreck the
      // byte totals and make pruneRunLogs count the folder as full.
      if (sizeEc) f.bytes = 0;
    }
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [](const RunFile& a, const RunFile& b) { return a.id > b.id; });
  return files;
}

}  // namespace

Result<RunPage> Store::runLogPage(std::string_view id, std::int64_t page, std::int64_t size,
                                  std::map<std::string, std::uintmax_t>* known) const {
  auto dir = confinedLogsDir(id);
  if (!dir) return fail(dir.error());
  // A look at each file costs more than the listing itself: the sizes of
  // the files seen before are taken as they were (a run log is written
  // once, whole).
  auto files = runFiles(*dir, known == nullptr);
  if (!files) return fail(files.error());
  RunPage out;
  out.total = static_cast<std::int64_t>(files->size());
  if (known) {
    // Built afresh from the folder's present files, so sizes of logs removed since the last call
    // drop out of known instead of piling up.
    std::map<std::string, std::uintmax_t> now;
    for (auto& f : *files) {
      auto it = known->find(f.id);
      if (it != known->end()) {
        f.bytes = it->second;
      } else {
        std::error_code ec;
        f.bytes = std::filesystem::file_size(f.path, ec);
        if (ec) f.bytes = 0;
      }
      now.emplace(f.id, f.bytes);
    }
    *known = std::move(now);
  }
  // The total covers every run log of the task, not just the page's.
  for (const auto& f : *files) out.bytes += f.bytes;
  // page * size cannot overflow: a page past the end is cut to the end.
  const std::int64_t start = std::min(out.total, (std::min(page, out.total + 1) - 1) * size);
  // With 45 runs and size 20, page 3 starts at (3 - 1) * 20 = 40 and ends at 45, giving five runs.
  // Page 9 would start at 160, is cut to 45 and comes out empty.
  const std::int64_t end = std::min(out.total, start + size);
  for (std::int64_t i = start; i < end; ++i) {
    const RunFile& f = (*files)[static_cast<std::size_t>(i)];
    // A run log that a link leads out of the root is none of this task's:
    // it shows as a run with its id alone.
    RunInfo info;
    info.id = f.id;
    if (fileops::confineToRoot(root_, f.path)) {
      if (auto read = parseRunFile(f.path, f.id)) info = std::move(*read);
    }
    out.runs.push_back(std::move(info));
  }
  return out;
}

// Walks from newest to oldest, adding up what stays. A folder that is refused or cannot be listed
// counts as nothing removed, not as an error.
std::size_t Store::pruneRunLogs(std::string_view id, const RunLogBounds& bounds) const {
  auto dir = confinedLogsDir(id);
  if (!dir) return 0;
  auto files = runFiles(*dir, true);
  if (!files) return 0;
  std::size_t removed = 0;
  std::uintmax_t kept = 0;
  bool full = false;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const RunFile& f = (*files)[i];
    // The newest always stays, whatever its size; past the first that does
    // not fit, every older one goes.
    full = full || (i > 0 && (i >= bounds.count || kept + f.bytes > bounds.bytes));
    // Once full is set it stays set. With a bound of 100 bytes and sizes 60, 30, 20 and 5, the
    // first two stay (90), the third would make 110 and goes, and the fourth goes too although it
    // would fit, so the kept runs have no gap.
    if (!full) {
      kept += f.bytes;
      continue;
    }
    std::error_code ec;
    // Only files really removed are counted. One that could not be removed is still in the folder
    // and is tried again at the next call.
    if (std::filesystem::remove(f.path, ec)) ++removed;
  }
  return removed;
}

Result<RunLog> Store::readRunLog(std::string_view id, std::string_view runId) const {
  auto dir = confinedLogsDir(id);
  if (!dir) return fail(dir.error());
  if (!plainElement(runId)) return fail("日志不存在");
  const std::filesystem::path file = *dir / platform::pathFromUtf8(std::string(runId) + ".log");
  if (auto confined = fileops::confineToRoot(root_, file); !confined) return fail(confined.error());
  // The qualified name is needed: inside the class, plain readRunLog finds the member and hides
  // the free function.
  return features::cron::readRunLog(file, runId);
}

Status Store::clearLogs(std::string_view id) const {
  auto dir = logsDir(id);
  if (!dir) return fail(dir.error());
  // A task that never ran has no folder, which counts as cleared.
  const auto info = platform::entryInfo(*dir);
  if (!info) return info.error().is(platform::kNotFound) ? ok() : fail(info.error());
  // A link inside (a junction on Windows too) goes, never what it leads to.
  return fileops::removeTree(*dir);
}

// dir and runId are used as given, so the caller must have checked both.
Status writeRunLog(const std::filesystem::path& dir, std::string_view runId,
                   std::string_view output, const RunInfo& info) {
  // A run's output may show what its script holds.
  if (auto st = platform::makePrivateDirs(dir); !st) return st;
  std::string data(kMeta);
  // Must stay on one line: parseRunBytes ends the header at the first line feed, and indented JSON
  // would be cut after its opening brace.
  data += json::write(json::encode(info));
  data += '\n';
  data += kBody;
  data += output;
  // The empty test comes first because back() on an empty string is undefined. The file always
  // ends in a line feed, so output "done" reads back as "done\n".
  if (output.empty() || output.back() != '\n') data += '\n';
  return platform::writeFileAtomic(dir / platform::pathFromUtf8(std::string(runId) + ".log"), data,
                                   std::filesystem::perms(0600));
}

RunLog parseRunBytes(std::string_view content, std::string_view runId) {
  RunLog log;
  log.id = std::string(runId);
  log.output = std::string(content);
  if (content.starts_with(kMeta)) {
    // The first body marker counts, and the header stands before the output, so output that prints
    // the marker itself is kept whole. Without a marker, head is the rest of the file and the
    // output is empty, but the header line is still read.
    const size_t marker = content.find(kBody);
    std::string_view head = content.substr(0, marker);
    log.output = marker == std::string_view::npos
                     ? std::string()
                     : std::string(content.substr(marker + kBody.size()));
    head.remove_prefix(kMeta.size());
    head = head.substr(0, head.find('\n'));
    if (auto doc = json::parse(head); doc && doc->is_object()) {
      // Member by member, so that one value of the wrong kind loses only
      // itself.
      for (auto it = doc->begin(); it != doc->end(); ++it) {
        json::Value one = json::Value::object();
        one[it.key()] = it.value();
        // Starts from the values read so far, so each good member adds to the earlier ones. If
        // exitCode holds text, its decode fails, this copy is dropped, and startAt and state still
        // arrive. Only the RunInfo part is copied back, which leaves log.output alone.
        RunInfo field = log;
        if (json::decode(one, field)) static_cast<RunInfo&>(log) = field;
      }
    }
  }
  // Set again because the header has an id member that may have replaced it. The file's name
  // decides, so a renamed or hand-edited log keeps the id it can be found by.
  log.id = std::string(runId);
  return log;
}

Result<RunLog> readRunLog(const std::filesystem::path& path, std::string_view runId) {
  auto data = platform::readFile(path);
  if (!data) return fail(data.error());
  return parseRunBytes(*data, runId);
}

// Reads the whole file, output included, and keeps only the header's part.
Result<RunInfo> parseRunFile(const std::filesystem::path& path, std::string_view runId) {
  auto log = readRunLog(path, runId);
  if (!log) return fail(log.error());
  return static_cast<RunInfo>(*log);
}

}  // namespace vq::features::cron
