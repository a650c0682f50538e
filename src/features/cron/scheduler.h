#pragma once
// The task scheduler: one job-scheduler entry per enabled task, the
// operations of the endpoints on top of the store, and the runs.
//
// The task file is read once and served from memory; it is read again only
// when someone else changed it (its size or time differs from the last
// read or write). A run's result (lastRun, lastState) goes into memory at
// once and reaches the file with the next save, at most kResultSaveGap
// later, so a thousand runs a minute cost a few writes of the file, not one
// each.
//
// A scheduled script run's process is made before its moment, a few at a
// time, and let go by the job scheduler's own pass at the moment (see
// platform::PreparedCommand): a thousand runs due at one minute then start
// together instead of one after another behind the panel's own threads.
// A firing called off meanwhile ends its process; a run's log, outcome,
// time limit and process group are those of a run started at the moment.
//
// Every run ends with its run log, within its time limit, whatever the
// panel does meanwhile: deleting its task ends the run (its log is written
// before the task's logs go, and the delete's answer carries it), and a
// stop or restart of the panel ends every run in progress with its log
// before the process ends.
//
// Lock: mu_ guards the tasks in memory, entries_, running_, the unsaved
// results, every access to the task file and every write of a script file;
// it is held from an operation's read of the tasks to the end of its work
// on them, and never while a script runs, an HTTP request is under way or a
// run log is written. A firing takes it shared, so that a thousand firings
// at one moment do not queue for it one by one. The job scheduler's lock is
// taken inside it.
// saveMu_ is taken before mu_ by every writer of the task file, so that
// the save of the results can write outside mu_ without an older list
// overtaking a newer one. Each RunIds::mu is a leaf that guards only the run
// ids being written; PrepareSlots::mu is one but for the firing's lock;
// Each OngoingShare::mu is a leaf that guards its share of the runs in
// progress; endedMu_ is a leaf too.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/cron/job_scheduler.h"
#include "features/cron/task_runners.h"
#include "features/cron/task_store.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::features::cron {

// Error kind of the one not-found error ("任务不存在").
inline constexpr std::string_view kTaskNotFound = "task_not_found";

// A run that ends at the time-out of a task with none of its own.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// How long a run's result may wait in memory before the task file holds it.
inline constexpr std::chrono::milliseconds kResultSaveGap{500};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Not started. tasks runs the job scheduler's thread and every scheduled
  // run; time is the job scheduler's (a test's own when given).
  static std::shared_ptr<Scheduler> create(std::filesystem::path root, BackgroundTasks& tasks,
                                           std::shared_ptr<SchedulerTime> time = {});

  // Writes the preset script and every script file, starts the job
  // scheduler and adds the enabled tasks. Fails when the task file cannot
  // be loaded; nothing is scheduled then.
  Status loadAndStart();
  // Nothing fires after it; unsaved results are written.
  void stop();
  ~Scheduler();

  // Tasks with lastState "running" while a scheduled run of theirs goes on.
  Result<std::vector<Task>> list();
  Result<Task> get(std::string_view id);
  Result<Task> create(Task t);
  Result<Task> update(std::string_view id, const Task& in);
  // A task deleted or switched off fires no more: a firing whose run has
  // not begun by the answer does not run. A delete ends the task's runs in
  // progress and answers their run logs (they go with the task's others);
  // a switch-off lets them go on.
  Result<std::vector<RunLog>> remove(std::string_view id);
  Status toggleEnabled(std::string_view id, bool enabled);
  // Runs the task in the caller's thread; its run afterwards, once the
  // task file holds its result.
  Result<std::optional<RunLog>> runNow(std::string_view id);

  Result<std::vector<RunInfo>> runLogs(std::string_view id) const;
  // One page of them, reading about what the page shows.
  Result<RunPage> runLogPage(std::string_view id, std::int64_t page, std::int64_t size) const;
  // What each task keeps of its run logs (VQ_CRON_KEEP_RUNS, VQ_CRON_KEEP_RUN_MB).
  const RunLogBounds& runLogBounds() const { return bounds_; }
  void setRunLogBoundsForTest(RunLogBounds b) { bounds_ = b; }
  Result<RunLog> readRunLog(std::string_view id, std::string_view runId) const;
  Status clearLogs(std::string_view id);

  // One run: the run log and the task's last state. Runs of one task that
  // start within one second get distinct run ids (a suffix _2, _3, ...).
  Status run(const Task& t);

  // Writes the results that wait in memory to the task file.
  void saveResults();

  // For the panel's stop or restart: ends every run in progress, each with
  // its run log saying why, waits for them (a few seconds at most) and
  // saves the results. Runs due in the next half minute do not begin: a
  // restart that fails leaves the panel serving, and the scheduler goes on.
  void endRunsForStop();
  // How many runs are in progress, scheduled or by hand.
  std::size_t runsInProgress();

  const Store& store() const { return store_; }
  std::size_t entryCountForTest() const { return cron_->entryCountForTest(); }

 private:
  Scheduler(std::filesystem::path root, BackgroundTasks& tasks,
            std::shared_ptr<SchedulerTime> time);
  using RunningCount = std::shared_ptr<std::atomic<int>>;

  // Identifies one version of the task file on disk.
  struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    bool operator==(const FileStamp&) const = default;
  };
  struct RunResult {
    std::string lastRun;
    std::string lastState;
    bool operator==(const RunResult&) const = default;
  };

  FileStamp stampOfFile() const;
  // Whether memory holds what the file does. The file changes under a save
  // of the results before its new stamp is known: memory is what it holds
  // then. REQUIRES mu_, shared or alone.
  bool currentLocked() const;
  // The tasks as the file holds them, with the unsaved results applied.
  Result<std::vector<Task>*> tasksLocked();
  // Writes tasks to the file; memory holds them once the write succeeded.
  // REQUIRES saveMu_ and mu_.
  Status saveLocked(std::vector<Task> tasks);
  // A run in progress: how to end it, and its log once it has ended.
  struct Ongoing {
    std::string taskId;
    std::stop_source stop;
    std::string reason;              // why it was ended, before stop is asked
    std::atomic<bool> ended{false};  // also read by endRuns without the share's lock
    bool abandoned = false;          // its delete no longer waits: it leaves no run log
    std::optional<RunLog> log;
  };
  using OngoingPtr = std::shared_ptr<Ongoing>;
  // Registers a run of the task that is about to begin; nothing while the
  // panel stops, or once the task was deleted. REQUIRES mu_, shared or alone.
  // stop, when given, is the run's own already (a request sent at the
  // moment watches it).
  OngoingPtr beginRunLocked(const std::string& taskId, const std::stop_source* stop = nullptr);
  void endRun(const OngoingPtr& run, std::optional<RunLog> log);
  // Asks the runs to end, saying why, and waits up to limit for them; those
  // still going then are abandoned.
  void endRuns(const std::vector<OngoingPtr>& runs, std::string_view reason,
               std::chrono::milliseconds limit);

  // What a scheduled run made ready before its moment: a script's process,
  // or an HTTP task's request (sent at the moment).
  struct Prepared {
    std::optional<PreparedScript> script;
    std::optional<PreparedRequest> request;
    // When the process was let go or the request sent, if it was.
    std::optional<std::chrono::steady_clock::time_point> begunAt() const;
    // Ends what was made ready, or what it began.
    void cancel();
  };
  // prepared, when given, is what was made ready for the run; ongoing the
  // run's registration, which it ends.
  Result<RunLog> runOnce(const Task& t, const OngoingPtr& ongoing, Prepared* prepared = nullptr);
  std::string claimRunId(const std::filesystem::path& dir,
                         std::chrono::system_clock::time_point started, const std::string& taskId);
  void releaseRunId(const std::string& taskId, const std::string& runId);
  void recordResultLocked(const std::string& id, RunResult result);

  void addEntryLocked(const Task& t);
  void removeEntryLocked(const std::string& id);
  // A script task's run made ready before its moment; nothing for other
  // tasks, or when the run is better started at its moment.
  std::optional<PreparedScript> prepareRun(const Task& t, JobScheduler::Firing& firing);
  // An HTTP task's request made ready, its log folder made; nothing for
  // other tasks, a deleted one, or when the run is better begun at its moment.
  std::optional<PreparedRequest> prepareRequest(const Task& t);
  // The one thread that sends the requests made ready, made at first use.
  std::shared_ptr<fetch::OutboundDriver> driver();
  void scheduledRun(const Task& t, const RunningCount& running, Prepared prepared);
  RunOutcome runTask(const Task& t, Deadline deadline, Prepared* prepared, std::stop_token stop);
  void markRunningLocked(Task& t) const;

  const std::filesystem::path root_;
  const Store store_;
  BackgroundTasks& tasks_;
  const std::shared_ptr<JobScheduler> cron_;
  std::mutex saveMu_;
  mutable std::shared_mutex mu_;
  std::optional<std::vector<Task>> loaded_;  // nothing until read, or after a failed read
  FileStamp loadedStamp_;
  std::map<std::string, RunResult, std::less<>> unsaved_;
  bool saveQueued_ = false;     // a task will save unsaved_
  bool savingResults_ = false;  // SaveResults writes the file outside mu_
  // The run ids being written, in shares by task, so that runs of many
  // tasks that start at once do not queue for one lock.
  struct RunIds {
    std::mutex mu;
    std::set<std::string> inUse;                         // "<task id>/<run id>"
    std::map<std::string, int, std::less<>> sincePrune;  // runs since the last pruning
  };
  // Whether this run of the task prunes its old logs: the first after the
  // start and every few after, so that a run seldom lists its folder.
  bool pruneDue(const std::string& taskId);
  RunLogBounds bounds_;
  // The sizes of each task's run logs as the history last saw them, so a
  // page looks only at the files written since. A leaf lock.
  mutable std::mutex logSizesMu_;
  mutable std::map<std::string, std::map<std::string, std::uintmax_t>, std::less<>> logSizes_;
  RunIds& runIdsOf(const std::string& taskId);
  std::array<RunIds, 64> runIds_;
  std::map<std::string, int, std::less<>> entries_;  // task id -> entry id
  std::set<std::string, std::less<>> deleted_;       // tasks deleted while the panel ran
  // The runs in progress, in shares by task as the run ids are: a
  // thousand runs that begin at one moment queue for no common lock. mu
  // guards runs and the fields of each of their Ongoing records.
  struct OngoingShare {
    std::mutex mu;
    std::multimap<std::string, OngoingPtr, std::less<>> runs;
  };
  OngoingShare& ongoingOf(const std::string& taskId);
  std::array<OngoingShare, 64> ongoing_;
  // No run begins before this moment of the steady clock (a stop's pause).
  std::atomic<std::chrono::steady_clock::rep> pausedUntil_{
      std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
  // endRuns waits here for the runs it ended; endWaiters_ counts it.
  std::mutex endedMu_;
  std::condition_variable ongoingEnded_;
  std::atomic<int> endWaiters_{0};
  // Scheduled runs in progress per task: a count, so that of two runs that
  // overlap the first to end does not hide the other. The map changes
  // under mu_ held alone; a count changes under mu_ shared, or without it
  // at a run's end.
  std::map<std::string, RunningCount, std::less<>> running_;
  // Runs being made ready at once, at most: each costs a processor a few
  // milliseconds, and a thousand at one time would take the processors
  // from everything else (the list among them) for seconds. mu is a leaf
  // but for the firing's own lock, which pending() takes.
  struct PrepareSlots {
    std::mutex mu;
    std::condition_variable cv;
    int free = static_cast<int>(std::max(1U, std::thread::hardware_concurrency() / 2));
    // False when the firing's moment came (or it was cancelled) first.
    bool take(JobScheduler::Firing& firing);
    void give();
  };
  PrepareSlots prepareSlots_;
  std::once_flag driverMade_;
  std::shared_ptr<fetch::OutboundDriver> driver_;
};

}  // namespace vq::features::cron
