// The PHP extension picker: the list of extensions (catalogue, extension
// folder, compiled-in modules, php.ini) and the save that writes the chosen
// set into php.ini and restarts a running PHP, and the download of missing
// extensions (php_ext_download.cpp does the work).

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "features/phpext/php_ext.h"
#include "features/phpext/php_ext_download.h"
#include "gen/gen.h"
#include "http/envelope.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"
#include "services/manager.h"

namespace vq::features::phpext {

namespace {

json::Value extRow(std::string_view name, std::string_view title, std::string_view group,
                   bool enabled, bool available, bool builtin, const std::filesystem::path* file) {
  json::Value row = json::Value::object();
  row["name"] = name;
  row["title"] = title;
  row["group"] = group;
  row["enabled"] = enabled;
  row["available"] = available;
  row["builtin"] = builtin;
  // The key is left out, not set to null, when no file is passed, so a row without "file" means
  // that the extension has no file in the folder.
  if (file) row["file"] = platform::pathToUtf8(*file);
  return row;
}

// An empty list becomes JSON null rather than [], so readers of "missing", "downloaded" and
// "notFound" must accept both null and an array.
json::Value nullOrList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& i : items) list.push_back(i);
  return list;
}

std::string joinNames(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, "、"));
}

// Merges three sources into one table: php.ini says what is enabled, the folder says which files
// exist, and PHP itself reports its loaded modules. Catalogue rows come first in catalogue order,
// then the folder's remaining files.
void handlePHPExtensions(server::Server& s, http::Request&, http::ResponseWriter& w) {
  std::filesystem::path extDir;
  std::set<std::string> enabled;
  {
    // The lock covers just the folder path and the php.ini reading. Asking PHP for its modules can
    // be slow and happens after the release, on the copies taken here.
    std::lock_guard lock(s.cfg.mu);
    extDir = gen::phpExtDir(s.root, s.cfg.cfg);
    // When php.ini cannot be read the set stays empty and the list is still answered, with nothing
    // but the built-in modules shown as enabled.
    if (auto got = gen::phpEnabledExtensions(s.cfg.cfg.phpIni(s.root))) enabled = *got;
  }
  const vq::services::StartSpec php = phpLaunch(s);
  const auto files = phpScanExtDir(extDir);
  std::set<std::string> builtin;
  for (const auto& m : phpBuiltinModules(php)) {
    // PHP reports modules it loaded from a file along with those compiled in. A name that has a
    // file is therefore not counted as built in, and its state comes from php.ini alone.
    if (files.contains(m)) continue;
    builtin.insert(m);
    enabled.insert(m);
  }

  json::Value rows = json::Value::array();
  for (const auto& e : phpExtCatalog()) {
    const std::string name(e.name);
    auto f = files.find(name);
    const bool on = enabled.contains(name), inner = builtin.contains(name);
    // An extension that php.ini enables counts as available even without a file. With neither file
    // nor module, on = true still gives available = true, and the row then has no "file".
    rows.push_back(extRow(e.name, e.title, e.group, on, f != files.end() || inner || on, inner,
                          f != files.end() ? &f->second : nullptr));
  }
  // std::map keeps the folder's other DLLs in byte order of their names.
  for (const auto& [name, file] : files) {
    // Catalogue names already got their row above; without this skip they would appear twice.
    if (inPHPExtCatalog(name)) continue;
    rows.push_back(extRow(name, name, kOtherExtGroup, enabled.contains(name), true,
                          builtin.contains(name), &file));
  }

  const PHPExtSystem& system = phpExtSystem();
  const std::string version = phpVersion(php);
  http::writeOK(w, {{"platform", platform::osName()},
                    {"extDir", platform::pathToUtf8(extDir.make_preferred())},
                    {"phpVersion", version},
                    {"extensions", std::move(rows)},
                    {"note", phpExtNote(system, version)},
                    {"canDownload", system.canDownload}});
}

// The complete wanted set, not a change to the present one: the save switches off each name it
// manages that is left out here, so an empty list switches them all off.
struct SaveBody {
  std::vector<std::string> enable;
};

void fields(json::Fields& f, SaveBody& b) {
  f("enable", b.enable);
}

void handlePHPExtensionsSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  SaveBody body;
  auto value = http::readBodyValue(r);
  if (!value || !value->is_object() || !json::decode(*value, body)) {
    return http::writeErr(w, 400, "请求格式错误");
  }

  // The probe runs before the configuration lock: it may take 15 seconds.
  const vq::services::StartSpec php = phpLaunch(s);
  std::filesystem::path extDir;
  {
    std::lock_guard lock(s.cfg.mu);
    extDir = gen::phpExtDir(s.root, s.cfg.cfg);
  }
  const auto files = phpScanExtDir(extDir);
  std::set<std::string> builtin;
  for (const auto& m : phpBuiltinModules(php)) {
    // Same rule as in the list: a module with a file in the folder can be switched, one without is
    // compiled in.
    if (!files.contains(m)) builtin.insert(m);
  }

  std::set<std::string> on;
  std::vector<std::string> missing;
  for (const auto& requested : body.enable) {
    const std::string name = gen::normalizePhpExt(requested);
    // Invalid names and compiled-in modules are dropped without a word; they show up neither in
    // the count nor in "missing".
    if (!validExtName(name) || builtin.contains(name)) continue;
    if (files.contains(name)) {
      on.insert(name);
    } else {
      missing.push_back(name);
    }
  }

  // Names to write: the catalogue plus the folder's other files. Whatever gets into the chosen set
  // has a file, so it is covered here; php.ini entries outside both sources are not touched.
  std::vector<std::string> names;
  for (const auto& e : phpExtCatalog()) names.emplace_back(e.name);
  for (const auto& [name, file] : files) {
    if (!inPHPExtCatalog(name)) names.push_back(name);
  }

  // php.ini is a generated file: its edits and the restart that picks them
  // up run under the configuration lock, though the configuration stays.
  const size_t chosen = on.size();
  // What a chosen extension needs loaded before it stays on, ticked or not.
  for (const auto& name : std::set<std::string>(on)) {
    // The loop walks a copy because the body inserts into the set; names added here are not
    // visited in turn. A prerequisite without a file is passed over and not listed as missing.
    for (const auto& need : gen::phpExtPrerequisites(name)) {
      if (files.contains(need)) on.insert(need);
    }
  }
  // Held until the handler returns, so a second save cannot mix its edits or its restart with this
  // one.
  std::lock_guard lock(s.cfg.mu);
  const std::filesystem::path ini = s.cfg.cfg.phpIni(s.root);
  for (const auto& name : names) {
    auto st = on.contains(name) ? gen::enablePhpExtension(ini, extDir, name)
                                : gen::setPhpExtension(ini, name, false);
    // The first failed write ends the save: later names are not handled and PHP is not restarted.
    if (!st) return http::writeErr(w, 500, "写入 php.ini 失败: " + st.error().message);
  }
  std::string message = fmt::format("PHP 扩展设置已保存，启用 {} 个", chosen);
  if (!missing.empty()) message += std::string(phpExtSystem().missingFiles) + joinNames(missing);
  // A PHP that is not running is left stopped. A failed restart is told in the message of a
  // successful answer, since php.ini has been written by then.
  if (s.mgr && s.mgr->statusOf("php").running) {
    if (auto st = s.mgr->restart("php")) {
      message += "，PHP 已重启";
    } else {
      message += "，但重启 PHP 失败: " + st.error().message;
    }
  }
  http::writeOK(w, {{"message", message}, {"missing", nullOrList(missing)}});
}

struct DownloadBody {
  std::vector<std::string> names;
};
void fields(json::Fields& f, DownloadBody& b) {
  f("names", b.names);
}

// The answer's status by the kind of a download that fetched nothing.
constexpr std::pair<std::string_view, int> kDownloadStatus[] = {
    {kPHPUnknown, 400},       {kPHPDownloadUnsupported, 400}, {kPHPDownloadBusy, 503},
    {kPHPDownloadLocal, 500}, {kPHPDownloadFailed, 502},
};

// A kind that is not in the table counts as an internal error; for example, kPHPDownloadBusy gives
// 503 and an unlisted kind 500.
int downloadStatus(const Error& e) {
  for (const auto& [kind, status] : kDownloadStatus) {
    if (e.is(kind)) return status;
  }
  return 500;
}

void handlePHPExtDownload(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  DownloadBody body;
  auto value = http::readBodyValue(r);
  if (!value || !value->is_object() || !json::decode(*value, body)) {
    return http::writeErr(w, 400, "请求格式错误");
  }
  // downloadPHPExts expects normalized, valid names, so the filtering has to happen before the
  // call. A list with nothing valid in it is refused like an empty one.
  std::vector<std::string> kept;
  for (const auto& n : body.names) {
    std::string name = gen::normalizePhpExt(n);
    if (validExtName(name)) kept.push_back(std::move(name));
  }
  if (kept.empty()) return http::writeErr(w, 400, "没有需要下载的扩展");

  // The callback keeps its own copy of the context pointer instead of referring to the request,
  // and lets a cancelled request end the transfers early.
  auto done = downloadPHPExts(s, kept, [ctx = r.context] { return ctx->cancelled(); });
  if (!done) return http::writeErr(w, downloadStatus(done.error()), done.error().message);
  // A partial result is still a success: names that could not be fetched follow with their
  // reasons, and an error status is used just when downloadPHPExts itself fails.
  std::string message = done->downloaded.empty() ? std::string("扩展下载完成")
                                                 : "已下载扩展：" + joinNames(done->downloaded);
  if (!done->notFound.empty()) message += "；未能下载：" + joinNames(done->notFound);
  http::writeOK(w, {{"message", message},
                    {"downloaded", nullOrList(done->downloaded)},
                    {"notFound", nullOrList(done->notFound)}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/php/extensions", handlePHPExtensions);
  r.handle("POST", "/api/php/extensions", handlePHPExtensionsSave);
  r.handle("POST", "/api/php/extensions/download", handlePHPExtDownload);
}

}  // namespace vq::features::phpext
