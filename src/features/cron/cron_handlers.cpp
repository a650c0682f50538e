// The scheduled-task endpoints: the tasks, their runs and their run logs.

#include <algorithm>
#include <memory>

#include "features/cron/clock_notes.h"
#include "features/cron/scheduler.h"
#include "http/envelope.h"
#include "server/router.h"
#include "server/server.h"
#include "util/log.h"

namespace vq::features::cron {

namespace {

using vq::features::cron::Scheduler;
using SchedulerPtr = std::shared_ptr<Scheduler>;

struct ToggleBody {
  bool enabled = false;
};

void fields(json::Fields& f, ToggleBody& b) {
  f("enabled", b.enabled);
}

constexpr std::string_view kNoId = "缺少任务 ID";
constexpr std::string_view kBadBody = "请求格式错误";
constexpr std::string_view kNotFound = "任务不存在";

void handleCronList(Scheduler& c, http::Request&, http::ResponseWriter& w) {
  auto tasks = c.list();
  if (!tasks) return http::writeErr(w, 500, tasks.error().message);
  // Moved, not copied: a thousand tasks make the answer's largest value.
  json::Value fields = json::Value::object();
  fields["clockNotes"] = features::cron::clockNotes(
      *tasks, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fields["tasks"] = json::encode(*tasks);
  http::writeOK(w, std::move(fields));
}

void handleCronGet(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  auto t = c.get(id);
  if (!t) return http::writeErr(w, 404, kNotFound);
  http::writeOK(w, {{"task", json::encode(*t)}});
}

void handleCronCreate(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  features::cron::Task in;
  if (!decodeBody(r, in)) return http::writeErr(w, 400, kBadBody);
  auto t = c.create(std::move(in));
  if (!t) return http::writeErr(w, 400, t.error().message);
  http::writeOK(w, {{"message", "任务已创建"}, {"task", json::encode(*t)}});
}

void handleCronUpdate(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  features::cron::Task in;
  if (!decodeBody(r, in)) return http::writeErr(w, 400, kBadBody);
  auto t = c.update(id, in);
  if (!t) {
    return http::writeErr(w, t.error().is(features::cron::kTaskNotFound) ? 404 : 400,
                          t.error().message);
  }
  http::writeOK(w, {{"message", "任务已更新"}, {"task", json::encode(*t)}});
}

void handleCronDelete(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  if (auto st = c.remove(id); !st) return http::writeErr(w, 404, st.error().message);
  http::writeOK(w, {{"message", "任务及其日志已删除"}});
}

void handleCronToggle(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  ToggleBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  if (auto st = c.toggleEnabled(id, body.enabled); !st) {
    return http::writeErr(w, 404, st.error().message);
  }
  http::writeOK(w, {{"message", "任务已更新"}});
}

void handleCronRun(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  auto run = c.runNow(id);
  if (!run) return http::writeErr(w, 500, run.error().message);
  http::writeOK(w, {{"run", *run ? json::encode(**run) : json::Value(nullptr)}});
}

void handleCronRuns(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  if (!c.get(id)) return http::writeErr(w, 404, kNotFound);
  auto runs = c.runLogs(id);
  if (!runs) return http::writeErr(w, 500, runs.error().message);
  std::int64_t size = http::atoiDefault(r.queryValue("size"), 10);
  if (size < 1 || size > 200) size = 10;
  const std::int64_t page = std::max<std::int64_t>(1, http::atoiDefault(r.queryValue("page"), 1));
  const auto total = static_cast<std::int64_t>(runs->size());
  // page * size cannot overflow: a page past the end is cut to the end.
  const std::int64_t start = std::min(total, (std::min(page, total + 1) - 1) * size);
  const std::int64_t end = std::min(total, start + size);
  json::Value list = json::Value::array();
  for (std::int64_t i = start; i < end; ++i) list.push_back(json::encode((*runs)[i]));
  http::writeOK(w, {{"runs", std::move(list)}, {"total", total}, {"page", page}, {"size", size}});
}

// A run id names a .log file directly inside the task's folder.
bool acceptableRunId(std::string_view runId) {
  return runId.find('/') == std::string_view::npos && runId.find('\\') == std::string_view::npos &&
         runId != "." && runId != "..";
}

void handleCronRunLog(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  const std::string runId = r.pathValue("runId");
  if (id.empty() || runId.empty()) return http::writeErr(w, 400, "缺少任务 ID 或执行 ID");
  if (!c.get(id)) return http::writeErr(w, 404, kNotFound);
  if (!acceptableRunId(runId)) return http::writeErr(w, 404, "日志不存在");
  auto log = c.readRunLog(id, runId);
  if (!log) return http::writeErr(w, 404, "日志不存在");
  http::writeOK(w, {{"log", json::encode(*log)}});
}

void handleCronClearLogs(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  if (!c.get(id)) return http::writeErr(w, 404, kNotFound);
  if (auto st = c.clearLogs(id); !st) return http::writeErr(w, 500, st.error().message);
  http::writeOK(w, {{"message", "日志已清空"}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  SchedulerPtr sched = features::cron::Scheduler::create(s.root, s.background());
  if (auto st = sched->loadAndStart(); !st) logf("定时任务调度器启动失败：{}", st.error().message);
  using Handler =
      void (*)(vq::features::cron::Scheduler&, vq::http::Request&, vq::http::ResponseWriter&);
  auto add = [&](std::string_view method, std::string_view pattern, Handler h) {
    r.handle(method, pattern,
             [sched, h](server::Server&, http::Request& req, http::ResponseWriter& w) {
               h(*sched, req, w);
             });
  };
  add("GET", "/api/cron/tasks", handleCronList);
  add("POST", "/api/cron/tasks", handleCronCreate);
  add("GET", "/api/cron/tasks/{id}", handleCronGet);
  add("PUT", "/api/cron/tasks/{id}", handleCronUpdate);
  add("DELETE", "/api/cron/tasks/{id}", handleCronDelete);
  add("POST", "/api/cron/tasks/{id}/toggle", handleCronToggle);
  add("POST", "/api/cron/tasks/{id}/run", handleCronRun);
  add("GET", "/api/cron/tasks/{id}/runs", handleCronRuns);
  add("GET", "/api/cron/tasks/{id}/runs/{runId}", handleCronRunLog);
  add("DELETE", "/api/cron/tasks/{id}/logs", handleCronClearLogs);
}

}  // namespace vq::features::cron
