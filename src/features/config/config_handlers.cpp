// The configuration endpoints: the configuration query, the theme save, the
// section saves and the raw configuration-file editor.
//
// A section save is all or nothing for what lies on disk (txn/save_plan.h):
// the section is replaced in memory, its generated files are written, and
// only then is config.json saved. When a generator or the save fails, the
// previous configuration comes back in memory and every file already
// written is put back, so config.json always describes the files beside it.
// Restarts and reloads come after the save; their failures are told in the
// message.

#include "features/config/config_handlers.h"
#include "features/config/config_sections.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "autostart/autostart.h"
#include "config/config_json.h"
#include "fileops/files_paths.h"
#include "gen/text.h"
#include "http/envelope.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "server/restart.h"
#include "server/router.h"
#include "server/server.h"
#include "services/manager.h"
#include "txn/save_plan.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::features::config {

namespace {

using namespace std::chrono_literals;
using vq::config::Config;

constexpr std::string_view kBadBody = "请求格式错误";
constexpr std::string_view kBadParams = "参数错误";
// Time left for the answer to reach the browser before the listener goes down.
constexpr auto kListenRestartDelay = 900ms;

// The accepted theme names, matched exactly. Keep the 11 in step with the list: with fewer names
// than that, the array fills up with empty entries and validTheme would accept an empty theme.
constexpr std::array<std::string_view, 11> kThemes = {"indigo", "midnight", "forest", "sunset",
                                                      "ocean",  "rose",     "dark",   "light",
                                                      "blue",   "red",      "orange"};

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// False without a service manager too, so a true answer also tells the caller that s.mgr may be
// dereferenced.
bool running(server::Server& s, std::string_view key) {
  return s.mgr && s.mgr->statusOf(key).running;
}

// ---- section saves
// ------------------------------------------------------------------

// Runs a plan under the configuration lock and answers. The lock is held
// through the follow-up, as restarts read the configuration.
void commitSection(server::Server& s, http::ResponseWriter& w, const SectionPlan& plan) {
  std::lock_guard lock(s.cfg.mu);
  Config& cfg = s.cfg.cfg;
  // Guards against overwriting a change made since the page was loaded: the page sends back the
  // version it was shown, and a mismatch answers 409 with the current one. The check is skipped
  // when the section has no version or the page sent none. It has to happen under the same lock as
  // the commit, or another save could slip in between.
  if (plan.version && !plan.shownVersion.empty()) {
    if (std::string now = plan.version(cfg); now != plan.shownVersion) {
      return http::writeJSON(w, 409,
                             {{"error", std::string(plan.staleMessage)},
                              {"ok", false},
                              {"conflict", true},
                              {"version", std::move(now)}});
    }
  }
  // The plan is const and knows no running server, so a copy is made to take the service manager.
  txn::SavePlan save = plan.save;
  save.liveNginx = s.mgr;
  auto saved = txn::commitPlan(s.root, cfg, save);
  if (!saved)
    return http::writeJSON(w, saved.error().status(), txn::saveFailureBody(saved.error()));
  // followUp restarts or reloads only after the commit succeeded; trouble there ends up in the
  // message and does not turn the answer into a failure.
  json::Value out = {{"message", plan.followUp(s, *saved)}, {"config", publicConfigJson(cfg)}};
  if (auto output = txn::heldOutput(*saved)) out["output"] = std::move(*output);
  // Computed anew from the saved configuration, so the page can save again without reloading.
  if (plan.version) out["version"] = plan.version(cfg);
  http::writeOK(w, out);
}

// The panel section has its own path because it reaches beyond files: it may switch autostart in
// the system and restart the panel. Checks that can refuse come first, then the autostart switch,
// then the save, and last the effects on the running server; a failed save undoes the switch.
void savePanelSection(server::Server& s, const json::Value& body, http::ResponseWriter& w) {
  auto rec = readPanelSection(body);
  if (!rec) return http::writeErr(w, 400, rec.error().message);
  // A body without the list keeps the stored one.
  const bool hostsSent = body.is_object() && body.contains("allowedHosts");

  // Declared outside the locked block because the restart decision is read after the lock is gone.
  bool restart = false;
  std::string message = "面板设置已保存";
  {
    std::lock_guard lock(s.cfg.mu);
    Config& cfg = s.cfg.cfg;
    // A full copy of the old section, needed both to spot changes and to put everything back when
    // the save fails.
    const vq::config::Panel before = cfg.panel;
    const bool bindChanged = rec->bind != before.bind;
    if (!hostsSent) rec->allowedHosts = before.allowedHosts;
    // The panel's own port is held by this copy: the address is tried alone.
    if (bindChanged) {
      // Asked before anything is changed: an address that needs a restart is not stored when the
      // panel could not restart itself.
      if (auto st = server::checkRestart(s.root); !st)
        return http::writeErr(w, 500, st.error().message);
      // Port 0 lets the system pick a free port, so only the address is put to the test. A failure
      // answers 400 with memory, file and autostart still as they were.
      if (auto st = server::tryListen(rec->bind, 0); !st) {
        return http::writeErr(
            w, 400, fmt::format("监听地址 {} 无法使用: {}", rec->bind, st.error().message));
      }
    }
    bool autostartSwitched = false;
    std::filesystem::path exe;
    if (rec->autoStart != before.autoStart) {
      // The switch is stored as it now stands, so the page never shows a
      // state the system does not have.
      auto self = platform::executablePath();
      // A failure to find the panel's own executable takes the same way as a failed switch.
      Status st = self ? autostart::setAutostart(rec->autoStart, *self, s.root)
                       : Status(fail(self.error()));
      if (!st) {
        message += "，但开机启动设置失败: " + st.error().message;
        // A failed switch does not stop the save: the other panel settings are stored, autostart
        // keeps its old value and the message tells why.
        rec->autoStart = before.autoStart;
      } else {
        autostartSwitched = true;
        // Kept for the rollback below, as self ends with this block.
        exe = *self;
        message += rec->autoStart ? "，已设置开机自启动并自动拉起全部服务" : "，已取消开机自启动";
      }
    }
    cfg.panel = *rec;
    if (auto st = cfg.save(s.root); !st) {
      cfg.panel = before;
      // Undone only if this request switched it. A failed undo is just logged, since the answer
      // already reports the failed save.
      if (autostartSwitched) {
        if (auto undo = autostart::setAutostart(before.autoStart, exe, s.root); !undo) {
          logf("恢复开机启动设置失败: {}", undo.error().message);
        }
      }
      return http::writeErr(w, 500, "保存失败: " + st.error().message);
    }
    // The running server learns the new hosts only once they are on disk, so a failed save leaves
    // the old list in force.
    s.setAllowedHosts(cfg.panel.allowedHosts);
    if (bindChanged) {
      message += "，监听地址已改为 " + rec->bind + "，面板正在重启";
      restart = true;
    }
    http::writeOK(w, {{"message", std::move(message)}, {"config", publicConfigJson(cfg)}});
  }
  // The answer goes out before the restart, which takes the lock itself.
  if (restart) server::restartPanelAsync(s, kListenRestartDelay);
}

// ---- handlers
// ------------------------------------------------------------------------

void handleConfigSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto body = http::readBodyValue(r);
  if (!body) return http::writeErr(w, 400, kBadBody);
  const std::string section = r.pathValue("section");
  // Must be caught before planSection, as the panel does not go through a SectionPlan.
  if (section == "panel") return savePanelSection(s, *body, w);
  auto plan = planSection(section, *body);
  if (!plan) return http::writeErr(w, 400, plan.error().message);
  commitSection(s, w, *plan);
}

struct ThemeBody {
  std::string theme;
};
void fields(json::Fields& f, ThemeBody& b) {
  f("theme", b.theme);
}

void handleThemeSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  ThemeBody body;
  auto v = json::parseFirst(r.body);
  if (!v || !json::decode(*v, body)) return http::writeErr(w, 400, kBadParams);
  // Trimmed before the check, so " dark " is stored as "dark"; letter case counts, and "Dark" is
  // refused.
  const std::string theme = trimmed(body.theme);
  if (!validTheme(theme)) return http::writeErr(w, 400, "未知主题");
  std::lock_guard lock(s.cfg.mu);
  Config& cfg = s.cfg.cfg;
  const std::string before = cfg.panel.theme;
  cfg.panel.theme = theme;
  if (auto st = cfg.save(s.root); !st) {
    // Kept in step with the file, as every other save.
    cfg.panel.theme = before;
    return http::writeErr(w, 500, "保存失败: " + st.error().message);
  }
  http::writeOK(w, {{"message", "主体样式已保存"}, {"config", publicConfigJson(cfg)}});
}

// JDK folders of the service folder: what the Java tab offers for jdkDir.
json::Value jdkCandidates(const std::filesystem::path& serviceDir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(serviceDir, ec);
  // An unreadable or missing folder gives null, while a readable folder without a JDK gives an
  // empty list.
  if (ec) return nullptr;
  std::vector<std::string> names;
  // Advancing with an error code avoids an exception; an error ends the walk and the names found
  // so far are kept.
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // A separate error code for each entry, so one unreadable folder is skipped without ending the
    // walk through ec.
    std::error_code fec;
    if (!it->is_directory(fec)) continue;
    // A folder counts as a JDK when it holds the java program under bin; its name plays no part.
    if (!std::filesystem::exists(
            it->path() / "bin" / platform::pathFromUtf8(platform::programName("java")), fec))
      continue;
    names.push_back(platform::pathToUtf8(it->path().filename()));
  }
  // Directory order is unspecified; sorting keeps the list the same from one request to the next.
  std::sort(names.begin(), names.end());
  json::Value list = json::Value::array();
  for (const auto& name : names) {
    list.push_back({{"name", name},
                    {"path", platform::pathToUtf8(serviceDir / platform::pathFromUtf8(name))}});
  }
  return list;
}

// ---- raw configuration files
// ---------------------------------------------------------

struct RawFile {
  std::string_view name;
  // The Config member that yields the path for a given root, so a path changed in the
  // configuration is followed at once.
  std::filesystem::path (Config::*place)(const std::filesystem::path&) const;
  const char* relative;  // below place, or null
};

// The only files the editor knows. A request picks a row by name and never supplies a path. For
// tomcat the member gives a folder, to which conf/server.xml is added; the other rows give the
// file itself.
constexpr RawFile kRawFiles[] = {
    {"php", &Config::phpIni, nullptr},      {"mysql", &Config::mySqlIni, nullptr},
    {"redis", &Config::redisConf, nullptr}, {"tomcat", &Config::javaDir, "conf/server.xml"},
    {"nginx", &Config::nginxConf, nullptr},
};

std::optional<std::filesystem::path> configFilePath(const Config& c,
                                                    const std::filesystem::path& root,
                                                    std::string_view name) {
  for (const auto& f : kRawFiles) {
    if (f.name != name) continue;
    std::filesystem::path p = (c.*f.place)(root);
    return f.relative ? p / f.relative : p;
  }
  return std::nullopt;
}

void handleConfigGet(server::Server& s, http::Request&, http::ResponseWriter& w) {
  // Held for the whole answer, so the configuration, the paths and the JDK list all describe one
  // state.
  std::lock_guard lock(s.cfg.mu);
  const Config& cfg = s.cfg.cfg;
  json::Value files = json::Value::object();
  // The names come from the table that configFilePath searches, so the optional is never empty
  // here.
  for (const auto& f : kRawFiles)
    files[std::string(f.name)] = platform::pathToUtf8(*configFilePath(cfg, s.root, f.name));
  http::writeOK(w, {{"config", publicConfigJson(cfg)},
                    {"jdkCandidates", jdkCandidates(cfg.serviceDir(s.root))},
                    {"files", json::sortedKeys(std::move(files))},
                    {"tomcatHome", platform::pathToUtf8(cfg.serviceDir(s.root) / "tomcat")}});
}

void handleConfigFileGet(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = r.queryValue("name");
  std::lock_guard lock(s.cfg.mu);
  auto path = configFilePath(s.cfg.cfg, s.root, name);
  if (!path) return http::writeErr(w, 400, "未知配置文件");
  // The name was looked up, but the path behind it depends on the configuration; one that leaves
  // the root is refused before it is read.
  if (auto confined = fileops::confineToRoot(s.root, *path); !confined)
    return http::writeErr(w, 400, confined.error().message);
  auto content = platform::readFile(*path);
  if (!content) return http::writeErr(w, 404, "读取失败: " + content.error().message);
  // The nginx file can be shown but not edited, matching the refusal in handleConfigFileSave.
  http::writeOK(w, {{"name", name},
                    {"path", platform::pathToUtf8(*path)},
                    {"content", std::move(*content)},
                    {"editable", name != "nginx"}});
}

struct ContentBody {
  std::string content;
};
void fields(json::Fields& f, ContentBody& b) {
  f("content", b.content);
}

// What a raw edit's answer says, by file: php.ini and server.xml take effect
// at once when their component runs.
std::string afterRawSave(server::Server& s, std::string_view name) {
  // Only a running PHP is restarted; a stopped one is not started by an edit and gets the general
  // message at the end. A failed restart is told in the message, as the file is already written by
  // then.
  if (name == "php" && running(s, "php")) {
    auto st = s.mgr->restart("php");
    return st ? "php.ini 已保存，PHP 已重启"
              : "php.ini 已保存，但重启 PHP 失败: " + st.error().message;
  }
  if (name == "tomcat" && running(s, "tomcat")) {
    auto st = s.mgr->restart("tomcat");
    return st ? "server.xml 已保存，Tomcat 已重启"
              : "server.xml 已保存，但重启 Tomcat 失败: " + st.error().message;
  }
  if (name == "redis") return "redis.conf 已保存，请在 Redis 页重启服务";
  return fmt::format("{} 已保存，重启对应服务后生效", name);
}

void handleConfigFileSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = r.queryValue("name");
  // Name and body are checked before the lock is taken, so a bad request does not wait for a save
  // in progress.
  bool known = false;
  for (const auto& f : kRawFiles) known = known || f.name == name;
  if (!known) return http::writeErr(w, 400, "未知配置文件");
  if (name == "nginx")
    return http::writeErr(w, 400, "nginx.conf 由面板自动生成，请通过系统配置修改");
  ContentBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  // Content of nothing but white space is refused, so an editor left blank cannot wipe a
  // configuration file.
  if (!gen::hasNonSpace(body.content)) return http::writeErr(w, 400, "内容不能为空");

  std::lock_guard lock(s.cfg.mu);
  // Dereferenced without a check because the loop above has shown that the name is in the table.
  const std::filesystem::path path = *configFilePath(s.cfg.cfg, s.root, name);
  // The folder may not exist before the component's first configuration; the write needs it.
  if (auto st = platform::makeDirs(path.parent_path()); !st)
    return http::writeErr(w, 500, st.error().message);
  // An existing file keeps its permission bits.
  std::filesystem::perms mode = std::filesystem::perms(0644);
  std::error_code ec;
  // Without a regular file at the path, or when its status cannot be read, 0644 stands. An
  // existing file with 0640 is written again with 0640.
  if (auto st = std::filesystem::status(path, ec); !ec && std::filesystem::is_regular_file(st)) {
    mode = st.permissions() & std::filesystem::perms::mask;
  }
  if (auto st = platform::writeFileAtomic(path, body.content, mode); !st) {
    return http::writeErr(w, 500, "写入失败: " + st.error().message);
  }
  // The message is built after the write, so a restarted component reads the new file; the
  // configuration lock is held through the restart.
  http::writeOK(w, {{"message", afterRawSave(s, name)}});
}

}  // namespace

// Takes 64 bits so that a number such as 65537 is compared as sent, not cut down to port 1 first.
bool validPort(int64_t port) {
  return port >= 1 && port <= 65535;
}

bool validTheme(std::string_view theme) {
  return std::find(kThemes.begin(), kThemes.end(), theme) != kThemes.end();
}

// The configuration in this file's answers passes through here, so what publicConfig holds back
// stays out of each of them.
json::Value publicConfigJson(const vq::config::Config& c) {
  return json::encode(vq::config::publicConfig(c));
}

// The fixed names theme and file also fit the {section} pattern, so a new section should take
// neither name.
void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/config", handleConfigGet);
  r.handle("PUT", "/api/config/theme", handleThemeSave);
  r.handle("GET", "/api/config/file", handleConfigFileGet);
  r.handle("PUT", "/api/config/file", handleConfigFileSave);
  r.handle("PUT", "/api/config/{section}", handleConfigSave);
}

}  // namespace vq::features::config
