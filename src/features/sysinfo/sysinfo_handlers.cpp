// Processes, disks and the system record of the overview's widget.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "features/sysinfo/disk_list.h"
#include "features/sysinfo/kill_rules.h"
#include "features/sysinfo/process_list.h"
#include "features/sysinfo/system_info.h"
#include "http/envelope.h"
#include "platform/host_metrics.h"
#include "platform/os.h"
#include "platform/process_extra.h"
#include "server/router.h"
#include "server/server.h"
#include "services/manager.h"

namespace vq::features::sysinfo {

namespace {

// What the routes keep for the life of the panel: the per-process samples
// and the machine's previous CPU reading.
struct SysinfoState {
  // Both members lock for themselves, so requests can share this state without a lock of its own.
  features::sysinfo::ProcessSampler sampler;
  features::sysinfo::CpuShare cpu;
};

// Applied after sorting, so the cut keeps the rows that come first in the requested order.
constexpr std::size_t kMaxProcessRows = 100;

void handleProcessList(SysinfoState& st, http::Request& r, http::ResponseWriter& w) {
  auto rows = st.sampler.list();
  if (!rows) return http::writeErr(w, 500, "读取进程列表失败: " + rows.error().message);
  features::sysinfo::sortRows(*rows, r.queryValue("sort"), r.queryValue("order") == "asc");
  if (rows->size() > kMaxProcessRows) rows->resize(kMaxProcessRows);
  // Stamps are read only for the rows that survived the cut, at most 100 lookups per request, and
  // must be filled in before toJson writes them. A failed lookup leaves 0.
  for (auto& row : *rows) {
    if (auto started = platform::processStartTime(row.pid)) row.started = *started;
  }
  json::Value list = json::Value::array();
  for (const auto& row : *rows) list.push_back(features::sysinfo::toJson(row));
  http::writeOK(w, {{"processes", std::move(list)},
                    {"count", rows->size()},
                    {"os", std::string(platform::osName())}});
}

// The component whose master has the pid, when the panel runs one.
std::optional<std::string> componentWithPid(server::Server& s, int pid) {
  if (!s.mgr) return std::nullopt;
  for (const auto& key : vq::services::serviceNames()) {
    if (s.mgr->pidOf(key) == pid) return key;
  }
  return std::nullopt;
}

constexpr auto kKillWait = std::chrono::seconds(3);

// Checks run from the cheapest facts to the kill itself: the id's form, the process it belongs to,
// the refusals, then the name and start stamp the page sent back. Only a process that passes all
// of them is ended, either by stopping its component or by a direct kill.
void handleProcessKill(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto id = features::sysinfo::parseKillPid(r.pathValue("pid"));
  if (!id) return http::writeErr(w, 400, "进程 ID 不合法");
  // A signal to a thread's id ends its whole process: every check is made
  // on the process the id belongs to.
  const auto pid = platform::processOfId(*id);
  if (pid) {
    // Comes before the check that the id is the process's own, so the id of one of the panel's
    // threads gets the refusal and not a 404.
    if (auto why = features::sysinfo::refusedKill(*pid, platform::currentProcessId())) {
      return http::writeErr(w, 400, *why);
    }
  }
  // An id that resolves to another process is a thread's. With process 500 owning thread 507, a
  // request for 507 ends here.
  if (!pid || *pid != *id) return http::writeErr(w, 404, "进程不存在");
  std::string name = platform::processName(*pid);
  if (platform::processIsSystemCritical(*pid)) {
    return http::writeErr(w, 400, fmt::format("不能结束系统关键进程 {} (PID {})", name, *pid));
  }
  features::sysinfo::ListedProcess listed;
  if (!http::decodeBody(r, listed)) return http::writeErr(w, 400, "请求格式错误");
  const auto started = features::sysinfo::parseStartStamp(listed.start);
  // The stamp is required, while the name below may be empty and is then not compared.
  if (!started) return http::writeErr(w, 400, "缺少进程的启动时间，请刷新进程列表后再结束");
  if (!listed.name.empty() && listed.name != name) {
    return http::writeErr(w, 409, features::sysinfo::kProcessChanged);
  }
  // A component's master leaves its workers serving when it alone ends:
  // the whole component goes, as its stop does.
  if (auto key = componentWithPid(s, *pid)) {
    // Stopping goes by component key and carries no stamp, so the stamp has to be compared here
    // first. A stamp that cannot be read now also counts as changed.
    if (platform::processStartTime(*pid) != *started) {
      return http::writeErr(w, 409, features::sysinfo::kProcessChanged);
    }
    if (auto stopped = s.mgr->stop(*key); !stopped) {
      return http::writeErr(w, 500, "停止组件失败: " + stopped.error().message);
    }
    return http::writeOK(
        w, {{"message", fmt::format("进程已结束: {} (PID {})", name, *pid)}, {"pid", *pid}});
  }
  // The stamp goes along with the pid, so that the outcome can report a changed process.
  auto outcome = platform::killListedProcess(*pid, *started, kKillWait);
  if (!outcome) return http::writeErr(w, 400, "结束进程失败: " + outcome.error().message);
  auto answer = features::sysinfo::killAnswer(*outcome, name, *pid);
  // Any outcome but ended becomes an error answer with the status killAnswer chose.
  if (answer.status != 200) return http::writeErr(w, answer.status, answer.message);
  http::writeOK(w, {{"message", std::move(answer.message)}, {"pid", *pid}});
}

void handleDiskList(server::Server& s, http::Request&, http::ResponseWriter& w) {
  auto rows = features::sysinfo::listDisks(s.root);
  if (!rows) return http::writeErr(w, 500, "读取磁盘分区失败: " + rows.error().message);
  json::Value list = json::Value::array();
  for (const auto& row : *rows) list.push_back(features::sysinfo::toJson(row));
  http::writeOK(w, {{"disks", std::move(list)}, {"os", std::string(platform::osName())}});
}

// Each call moves the shared CPU reading on, so with several pages open the percentage covers the
// time since the last request of any of them.
void handleSysInfo(SysinfoState& st, server::Server& s, http::ResponseWriter& w) {
  http::writeOK(w, {{"sys", features::sysinfo::readSystemInfo(s.root, st.cpu)}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  // Shared by the two handlers that capture it, which keep it alive as long as the router holds
  // them. Creating it here also takes the first CPU reading, so the first request already has
  // something to measure against.
  auto st = std::make_shared<SysinfoState>();
  r.handle("GET", "/api/system/processes",
           [st](server::Server&, http::Request& req, http::ResponseWriter& w) {
             handleProcessList(*st, req, w);
           });
  r.handle("POST", "/api/system/processes/{pid}/kill", handleProcessKill);
  r.handle("GET", "/api/system/disks", handleDiskList);
  r.handle("GET", "/api/sysinfo", [st](server::Server& s, http::Request&, http::ResponseWriter& w) {
    handleSysInfo(*st, s, w);
  });
}

}  // namespace vq::features::sysinfo
