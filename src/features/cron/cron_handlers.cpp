// The scheduled-task endpoints: the tasks, their runs and their run logs.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "features/cron/clock_notes.h"
#include "features/cron/scheduler.h"
#include "http/envelope.h"
#include "platform/timezone.h"
#include "server/router.h"
#include "server/server.h"
#include "util/log.h"

namespace vq::features::cron {

namespace {

using vq::features::cron::Scheduler;
using SchedulerPtr = std::shared_ptr<Scheduler>;

struct ToggleBody {
  // A new body starts as false, so that is what toggleEnabled is given unless decoding sets the
  // field.
  bool enabled = false;
};

void fields(json::Fields& f, ToggleBody& b) {
  f("enabled", b.enabled);
}

constexpr std::string_view kNoId = "缺少任务 ID";
constexpr std::string_view kBadBody = "请求格式错误";
constexpr std::string_view kNotFound = "任务不存在";

void handleCronList(Scheduler& c, http::Request&, http::ResponseWriter& w) {
  // The times shown and the notes follow a zone changed a moment ago.
  (void)platform::refreshLocalTimeZone();
  // One snapshot of the tasks serves both the notes and the list below, so the two parts of the
  // answer describe the same tasks.
  auto tasks = c.list();
  if (!tasks) return http::writeErr(w, 500, tasks.error().message);
  // Moved, not copied: a thousand tasks make the answer's largest value.
  json::Value fields = json::Value::object();
  // The clock is cut down to whole seconds, the unit schedules are computed in: 12:00:00.9 counts
  // as 12:00:00. The tasks are only lent here, since they are encoded right after.
  fields["clockNotes"] = features::cron::clockNotes(
      *tasks, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fields["tasks"] = json::encode(*tasks);
  http::writeOK(w, std::move(fields));
}

void handleCronGet(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  // An empty id is answered with 400 before the scheduler is asked, which keeps it apart from the
  // 404 for an id the scheduler doesn't have.
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  auto t = c.get(id);
  if (!t) return http::writeErr(w, 404, kNotFound);
  http::writeOK(w, {{"task", json::encode(*t)}});
}

void handleCronCreate(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  features::cron::Task in;
  if (!decodeBody(r, in)) return http::writeErr(w, 400, kBadBody);
  // The decoded task is handed over by move, so in must not be read after this call; the answer is
  // built from the task that create returns.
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
    // Only the scheduler's kTaskNotFound becomes 404. Any other refusal of the update counts as a
    // bad request and carries the scheduler's own message.
    return http::writeErr(w, t.error().is(features::cron::kTaskNotFound) ? 404 : 400,
                          t.error().message);
  }
  http::writeOK(w, {{"message", "任务已更新"}, {"task", json::encode(*t)}});
}

void handleCronDelete(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  auto ended = c.remove(id);
  if (!ended) return http::writeErr(w, 404, ended.error().message);
  // A run the delete ended is said, and its log shown: it went with the
  // task's other logs.
  const std::string message =
      ended->empty()
          ? std::string("任务及其日志已删除")
          : fmt::format("任务及其日志已删除（正在进行的 {} 次运行已结束）", ended->size());
  // endedRuns is part of the answer even when no run was ended, so a client can read it without
  // checking the message.
  http::writeOK(w, {{"message", message}, {"endedRuns", json::encode(*ended)}});
}

void handleCronToggle(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  ToggleBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  // The body carries the wanted state and nothing is flipped here, so sending the same request
  // twice asks for the same state both times.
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
  // There are two layers to unwrap: the result, checked above, and the run inside it, which may be
  // absent. A success without a run is answered with "run": null.
  http::writeOK(w, {{"run", *run ? json::encode(**run) : json::Value(nullptr)}});
}

void handleCronRuns(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  // The task is looked up first so that an unknown id gets a 404 instead of going on to the paging
  // below.
  if (!c.get(id)) return http::writeErr(w, 404, kNotFound);
  std::int64_t size = http::atoiDefault(r.queryValue("size"), 10);
  // A size out of range falls back to the default and is not clamped to the nearest bound: 500
  // gives 10, not 200.
  if (size < 1 || size > 200) size = 10;
  // The page is only bounded from below: 0 or -3 becomes 1, while a large number is passed on as
  // it is.
  const std::int64_t page = std::max<std::int64_t>(1, http::atoiDefault(r.queryValue("page"), 1));
  auto runs = c.runLogPage(id, page, size);
  if (!runs) return http::writeErr(w, 500, runs.error().message);
  const auto& bounds = c.runLogBounds();
  // page and size are the values used after the corrections above, which may differ from the ones
  // in the query.
  http::writeOK(w, {{"runs", json::encode(runs->runs)},
                    {"total", runs->total},
                    {"page", page},
                    {"size", size},
                    // What the logs take, and what the task keeps of them.
                    {"bytes", runs->bytes},
                    {"keepRuns", bounds.count},
                    {"keepBytes", bounds.bytes}});
}

// A run id names a .log file directly inside the task's folder.
bool acceptableRunId(std::string_view runId) {
  // Both separators are refused on every platform, and "." and ".." only as the whole name: "a/b"
  // fails, "a..b" passes. An empty id would pass too, so the caller has to turn it away
  // beforehand.
  return runId.find('/') == std::string_view::npos && runId.find('\\') == std::string_view::npos &&
         runId != "." && runId != "..";
}

void handleCronRunLog(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  const std::string runId = r.pathValue("runId");
  if (id.empty() || runId.empty()) return http::writeErr(w, 400, "缺少任务 ID 或执行 ID");
  if (!c.get(id)) return http::writeErr(w, 404, kNotFound);
  // This check has to come before readRunLog, which is given the id as it stands. A refused id and
  // a log that can't be read get the same answer.
  if (!acceptableRunId(runId)) return http::writeErr(w, 404, "日志不存在");
  auto log = c.readRunLog(id, runId);
  if (!log) return http::writeErr(w, 404, "日志不存在");
  http::writeOK(w, {{"log", json::encode(*log)}});
}

void handleCronClearLogs(Scheduler& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.pathValue("id");
  if (id.empty()) return http::writeErr(w, 400, kNoId);
  if (!c.get(id)) return http::writeErr(w, 404, kNotFound);
  // Reached only for a task that exists, so a failure here is reported as a server error with the
  // scheduler's message.
  if (auto st = c.clearLogs(id); !st) return http::writeErr(w, 500, st.error().message);
  http::writeOK(w, {{"message", "日志已清空"}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  // The scheduler is shared by the restart hook and every route handler below; their copies of the
  // pointer keep it alive after this function returns.
  SchedulerPtr sched = features::cron::Scheduler::create(s.root, s.background());
  // A failed start is logged and nothing more: the routes are still registered and answer through
  // the same scheduler object.
  if (auto st = sched->loadAndStart(); !st) logf("定时任务调度器启动失败：{}", st.error().message);
  // A stop or restart of the panel ends the runs in progress, each with its
  // run log, before the process ends.
  s.addBeforeRestart([sched] { sched->endRunsForStop(); });
  using Handler =
      void (*)(vq::features::cron::Scheduler&, vq::http::Request&, vq::http::ResponseWriter&);
  auto add = [&](std::string_view method, std::string_view pattern, Handler h) {
    r.handle(method, pattern,
             [sched, h](server::Server&, http::Request& req, http::ResponseWriter& w) {
               h(*sched, req, w);
             });
  };
  // The names in braces must match what the handlers pass to pathValue, "id" and "runId"; a
  // renamed placeholder would leave its handler without the value.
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
