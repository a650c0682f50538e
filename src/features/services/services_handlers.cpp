// The service endpoints (component list and actions) and the log viewer.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "features/services/service_actions.h"
#include "fileops/files_paths.h"
#include "http/envelope.h"
#include "logtail/log_tail.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"
#include "services/manager.h"
#include "txn/nginx_last_good.h"

namespace vq::features::services {

namespace {

// Lists the components, starts, stops, restarts, reloads or tests them, and pages through their
// logs. An action is looked up in kActions and run under the configuration lock; then this counter
// is raised and the new states are answered. The overview's StatesCache compares the counter with
// the one it kept to learn that its states are out of date. It is atomic because that reader does
// not hold the configuration lock. A log request takes the lock only to turn a name into a path,
// and reads the file after releasing it.
std::atomic<uint64_t> serviceActions{0};

constexpr std::string_view kNoManager = "服务管理器未就绪";

// ---- component actions ------------------------------------------------------

// An action's outcome: the words its message adds after the verb (how a
// stop went), or its failure.
using Operation = Result<std::string> (*)(vq::services::Manager&, std::string_view);

// `verb` follows the service's title in the success message. The configuration test has no row
// here, because it answers in a form of its own.
struct ActionRow {
  std::string_view action;
  std::string_view verb;
  Operation op;  // null for reload, which takes no key
};

// A start has nothing to add to its message, so success is an empty note.
Result<std::string> startAction(vq::services::Manager& m, std::string_view key) {
  if (auto st = m.start(key); !st) return fail(st.error());
  return std::string();
}

Result<std::string> stopAction(vq::services::Manager& m, std::string_view key) {
  return vq::services::stopNote(*m.stop(key));
}

// The value is worded by the same stopNote as a plain stop, so the message also tells how the
// stopping half went.
Result<std::string> restartAction(vq::services::Manager& m, std::string_view key) {
  auto way = m.restart(key);
  if (!way) return fail(way.error());
  return vq::services::stopNote(*way);
}

constexpr ActionRow kActions[] = {
    {"start", "已启动", startAction},
    {"stop", "已停止", stopAction},
    {"restart", "已重启", restartAction},
    {"reload", "配置已重载", nullptr},
};

// Both callers hold s.cfg.mu while this runs; a new caller should do the same.
json::Value statusList(vq::services::Manager& mgr) {
  json::Value list = json::Value::array();
  for (const auto& info : mgr.statusAll()) list.push_back(vq::services::infoJson(info));
  return list;
}

void handleServices(server::Server& s, http::Request&, http::ResponseWriter& w) {
  if (!s.mgr) return http::writeErr(w, 500, kNoManager);
  json::Value list;
  {
    std::lock_guard lock(s.cfg.mu);
    list = statusList(*s.mgr);
  }
  http::writeOK(w, {{"services", std::move(list)}});
}

// The configuration test answers 200 either way: the page shows Nginx's
// output beside the verdict.
void answerNginxTest(vq::services::Manager& mgr, http::ResponseWriter& w) {
  vq::services::Outcome out = mgr.testNginx();
  json::Value v = json::Value::object();
  v["output"] = out.text;
  if (out.status) {
    v["ok"] = true;
    v["message"] = "配置检测通过";
  } else {
    v["ok"] = false;
    v["error"] = "配置检测未通过";
  }
  // Written with writeJSON because `ok` follows the verdict here; `output` is present in both
  // cases.
  http::writeJSON(w, 200, v);
}

void handleServiceAction(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = r.pathValue("name");
  const std::string action = r.pathValue("action");
  if (!vq::services::isServiceName(name)) return http::writeErr(w, 400, "未知服务: " + name);
  if (action == "test" && name != "nginx") return http::writeErr(w, 400, "只有 Nginx 支持配置检测");
  if (action == "reload" && name != "nginx")
    return http::writeErr(w, 400, "只有 Nginx 支持 reload");
  const ActionRow* row = nullptr;
  for (const auto& a : kActions) {
    if (a.action == action) row = &a;
  }
  // Past this check a null row can only mean "test", which the code below relies on.
  if (!row && action != "test") return http::writeErr(w, 400, "未知操作: " + action);
  if (!s.mgr) return http::writeErr(w, 500, kNoManager);
  vq::services::Manager& mgr = *s.mgr;

  // Starts, stops, reloads and tests read the configuration and regenerate
  // files from it.
  std::lock_guard lock(s.cfg.mu);
  // Returns before noteServiceAction: a test is not counted, so the overview goes on using the
  // states it has.
  if (!row) return answerNginxTest(mgr, w);
  Result<std::string> note = std::string();
  if (row->op) {
    note = row->op(mgr, name);
  } else if (auto st = mgr.reloadNginx(); !st) {
    // Only a refused reload gets the prefix; other errors keep their own text.
    note =
        fail(st.error().is(vq::services::kNginxReloadRefused) ? st.error().wrap("Nginx 重载失败: ")
                                                              : st.error());
  } else {
    // A site file broken on disk is loaded as its last good copy: the
    // answer says so rather than a plain reload.
    note = vq::txn::fallbackInPlaceText(s.root, s.cfg.cfg);
  }
  // Counted before the outcome is looked at, since a restart that fails may already have stopped
  // the component and the kept states would then be wrong.
  noteServiceAction();
  if (!note) return http::writeErr(w, 400, note.error().message);
  // The format has no space between verb and note, so a note that needs a separator must bring it
  // along.
  http::writeOK(
      w, {{"message", fmt::format("{} {}{}", vq::services::serviceTitle(name), row->verb, *note)},
          {"services", statusList(mgr)}});
}

// ---- log viewer
// --------------------------------------------------------------

struct LogRow {
  std::string_view name;
  std::string_view file;  // in LogsDir
};

// The request's name is only compared with these rows and kCatalinaLog, never joined into a path;
// any other name ends as a 404.
constexpr LogRow kLogs[] = {
    {"nginx", "nginx.log"},
    {"php", "php.log"},
    {"mysql", "mysql.log"},
    {"redis", "redis.log"},
    {"tomcat", "tomcat.log"},
    {"nginx-error", "nginx-error.log"},
    {"nginx-access", "nginx-access.log"},
    {"mysql-error", "mysql-error.log"},
};
constexpr std::string_view kCatalinaLog = "tomcat-catalina";

// Tomcat's own log: the catalina* file that sorts last, so the newest day
// of dated names wins and catalina.out, when present, beats them all.
std::optional<std::filesystem::path> newestCatalinaLog(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> best;
  std::string bestName;
  std::error_code ec;
  // A folder that can't be opened sets `ec`, the loop never runs and the result is empty; an error
  // midway ends the listing with the best name so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec)) continue;
    std::string fname = platform::pathToUtf8(it->path().filename());
    if (!fname.starts_with("catalina")) continue;
    // Names compare byte by byte, and digits sort below 'o', which is what puts catalina.out after
    // the dated names.
    if (!best || fname > bestName) {
      best = it->path();
      bestName = std::move(fname);
    }
  }
  return best;
}

// Reads the configuration, so the caller must hold s.cfg.mu.
std::optional<std::filesystem::path> logFile(const vq::config::Config& c,
                                             const std::filesystem::path& root,
                                             std::string_view name) {
  for (const auto& row : kLogs) {
    if (row.name == name) return c.logsDir(root) / platform::pathFromUtf8(row.file);
  }
  if (name == kCatalinaLog) return newestCatalinaLog(c.javaDir(root) / "logs");
  return std::nullopt;
}

// The whole text as a decimal integer (an optional sign allowed).
std::optional<int64_t> wholeInteger(std::string_view text) {
  // from_chars accepts a leading '-' but not a '+', so one '+' is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing characters such as "12a"; a number too large for int64 sets
  // `ec` and is refused as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void handleLog(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = r.pathValue("name");
  int64_t page = http::atoiDefault(r.queryValue("page"), 1);
  if (page <= 0) page = 1;
  int64_t size = http::atoiDefault(r.queryValue("size"), 200);
  // Out of range falls back to 200 instead of the nearest bound: size=1500 gives 200, not 1000.
  if (size < 1 || size > 1000) size = 200;
  int64_t lines = size;
  // `lines` counts only when no page is given, and may reach 2000 where `size` stops at 1000. With
  // lines=2500 or lines=abc the count stays at `size`.
  if (r.queryValue("page").empty()) {
    auto asked = wholeInteger(r.queryValue("lines"));
    if (asked && *asked >= 1 && *asked <= 2000) lines = *asked;
  }

  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(s.cfg.mu);
    file = logFile(s.cfg.cfg, s.root, name);
  }
  if (!file) return http::writeErr(w, 404, "未找到日志: " + name);
  // The log folders come from the configuration, so the path is checked against the root before
  // the log is read.
  auto confined = fileops::confineToRoot(s.root, *file);
  if (!confined) return http::writeErr(w, 400, confined.error().message);
  auto tail = logtail::readTailPage(*file, page, lines);
  // Whatever the read failure was, the page gets this one text and the underlying error is not
  // passed on.
  if (!tail) return http::writeErr(w, 404, "日志文件不存在或无法读取");
  // `size` reports the count in effect: a request with lines=500 and no page gets 500 back.
  http::writeOK(w, {{"name", name},
                    {"path", platform::pathToUtf8(*file)},
                    {"content", std::move(tail->text)},
                    {"page", page},
                    {"size", lines},
                    {"hasMore", tail->more}});
}

}  // namespace

// StatesCache takes this number before it reads the states, so an action counted during that
// reading leaves a mismatch and the next query can read again.
uint64_t serviceActionCount() {
  return serviceActions.load();
}

void noteServiceAction() {
  serviceActions.fetch_add(1);
}

// Defined in overview_handlers.cpp; registerRoutes below calls it, so the overview is registered
// along with these routes.
void registerOverviewRoutes(server::Router& r, server::Server& s);

void registerRoutes(server::Router& r, server::Server& s) {
  registerOverviewRoutes(r, s);
  r.handle("GET", "/api/services", handleServices);
  r.handle("POST", "/api/services/{name}/{action}", handleServiceAction);
  r.handle("GET", "/api/logs/{name}", handleLog);
}

}  // namespace vq::features::services
