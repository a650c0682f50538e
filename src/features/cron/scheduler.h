#pragma once
// The task scheduler: one job-scheduler entry per enabled task, the
// operations of the endpoints on top of the store, and the runs.
//
// Lock: mu_ guards entries_, running_, every access to the task file and
// every write of a script file or run log; it is held from an operation's
// load of the task file to the end of its work on it, and never while a
// script runs or an HTTP request is under way. The job scheduler's lock is
// taken inside it.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/cron/job_scheduler.h"
#include "features/cron/task_runners.h"
#include "features/cron/task_store.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::cron {

// Error kind of the one not-found error ("任务不存在").
inline constexpr std::string_view kTaskNotFound = "task_not_found";

// A run that ends at the time-out of a task with none of its own.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Not started. tasks runs the job scheduler's thread and every scheduled
  // run; clock is the job scheduler's wall clock (a test's own when given).
  static std::shared_ptr<Scheduler> create(fs::path root, BackgroundTasks& tasks,
                                           JobScheduler::Clock clock = {});

  // Writes the preset script and every script file, starts the job
  // scheduler and adds the enabled tasks. Fails when the task file cannot
  // be loaded; nothing is scheduled then.
  Status LoadAndStart();
  void Stop();

  // Tasks with lastState "running" while a scheduled run of theirs goes on.
  Result<std::vector<Task>> List();
  Result<Task> Get(std::string_view id);
  Result<Task> Create(Task t);
  Result<Task> Update(std::string_view id, const Task& in);
  // A task deleted or switched off fires no more: a firing whose run has
  // not begun by the answer does not run (one under way goes on).
  Status Delete(std::string_view id);
  Status ToggleEnabled(std::string_view id, bool enabled);
  // Runs the task in the caller's thread; its newest run afterwards.
  Result<std::optional<RunLog>> RunNow(std::string_view id);

  Result<std::vector<RunInfo>> RunLogs(std::string_view id) const;
  Result<RunLog> ReadRunLog(std::string_view id, std::string_view runId) const;
  Status ClearLogs(std::string_view id);

  // One run: the run log and the task's last state.
  Status Run(const Task& t);

  const Store& store() const { return store_; }
  std::size_t entryCountForTest() const { return cron_->entryCountForTest(); }

 private:
  Scheduler(fs::path root, BackgroundTasks& tasks, JobScheduler::Clock clock);

  void addEntryLocked(const Task& t);
  void removeEntryLocked(const std::string& id);
  void scheduledRun(const Task& t);
  RunOutcome runTask(const Task& t, Deadline deadline);
  void markRunningLocked(Task& t) const;

  const fs::path root_;
  const Store store_;
  const std::shared_ptr<JobScheduler> cron_;
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> entries_;  // task id -> entry id
  // Scheduled runs in progress per task: a count, so that of two runs that
  // overlap the first to end does not hide the other.
  std::map<std::string, int, std::less<>> running_;
};

}  // namespace vq::cron
