#include "features/cron/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "auditlog/audit.h"
#include "features/cron/script_upgrade.h"
#include "platform/file.h"
#include "platform/links.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "platform/settings.h"
#include "util/log.h"

namespace vq::features::cron {

namespace {

constexpr int kRunLogRetries = 3;
constexpr auto kRunLogRetryPause = std::chrono::milliseconds(200);
// How long a delete waits for the runs it ended: a script gets
// platform::kStopRequestGrace, then its tree is killed.
constexpr auto kDeleteWait = std::chrono::seconds(10);
// How long the panel's stop waits for them: within its own few seconds.
constexpr auto kStopWait = std::chrono::milliseconds(2000);
// Runs that would begin after the stop's hook are not begun for this long:
// the process ends meanwhile, or its restart failed and it serves on.
constexpr auto kStopPause = std::chrono::seconds(30);
constexpr std::string_view kPausedMessage = "面板正在停止或重启，请稍后再试";
// A task's run logs are pruned by one run in this many: the bounds are
// passed by this many logs at most.
constexpr int kPruneEvery = 16;

// A run's time limit: the task's own, or the default. A time-out beyond a
// year would overflow the clock's arithmetic; no run needs one.
std::chrono::seconds runLimit(const Task& t) {
  constexpr std::int64_t kLongest = 366LL * 24 * 3600;
  return t.timeout > 0 ? std::chrono::seconds(std::min(t.timeout, kLongest)) : kDefaultTimeout;
}

std::uintmax_t numberSetting(platform::Setting s, std::uintmax_t low, std::uintmax_t high) {
  const std::string text = platform::settingText(s);
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0')
    return static_cast<std::uintmax_t>(platform::settingDefaultNumber(s));
  return std::clamp<std::uintmax_t>(n, low, high);
}

RunLogBounds boundsFromSettings() {
  RunLogBounds b;
  b.count = static_cast<std::size_t>(numberSetting(platform::Setting::kCronKeepRuns, 1, 1000000));
  b.bytes = numberSetting(platform::Setting::kCronKeepRunMB, 1, 1048576) << 20;
  return b;
}

std::unexpected<Error> notFound() {
  return fail("任务不存在", std::string(kTaskNotFound));
}

std::string nowText() {
  return auditlog::localTimeText(std::chrono::system_clock::now());
}

template <class List>
auto findTask(List& tasks, std::string_view id) {
  return std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
}

}  // namespace

Scheduler::Scheduler(std::filesystem::path root, BackgroundTasks& tasks,
                     std::shared_ptr<SchedulerTime> time)
    : root_(root),
      store_(root),
      tasks_(tasks),
      cron_(JobScheduler::create(tasks, std::move(time))),
      bounds_(boundsFromSettings()) {}

Scheduler::~Scheduler() {
  saveResults();
}

Scheduler::FileStamp Scheduler::stampOfFile() const {
  FileStamp stamp;
  std::error_code ec;
  const std::filesystem::path path = store_.configPath();
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return FileStamp{};
  stamp.time = std::filesystem::last_write_time(path, ec);
  if (ec) return FileStamp{};
  stamp.exists = true;
  return stamp;
}

Result<std::vector<Task>*> Scheduler::tasksLocked() {
  if (currentLocked()) return &*loaded_;
  const FileStamp stamp = stampOfFile();
  loaded_.reset();
  auto tasks = store_.load();
  if (!tasks) return fail(tasks.error());
  for (auto& t : *tasks) {
    if (auto it = unsaved_.find(t.id); it != unsaved_.end()) {
      t.lastRun = it->second.lastRun;
      t.lastState = it->second.lastState;
    }
  }
  loaded_ = std::move(*tasks);
  loadedStamp_ = stamp;
  return &*loaded_;
}

Status Scheduler::saveLocked(std::vector<Task> tasks) {
  if (auto st = store_.save(tasks); !st) return st;
  loaded_ = std::move(tasks);
  loadedStamp_ = stampOfFile();
  unsaved_.clear();
  return ok();
}

void Scheduler::recordResultLocked(const std::string& id, RunResult result) {
  auto tasks = tasksLocked();
  // A task file that does not read shows no results anyway.
  if (!tasks) return;
  auto it = findTask(**tasks, id);
  // The task may have been deleted meanwhile: then nothing is changed.
  if (it == (*tasks)->end()) return;
  it->lastRun = result.lastRun;
  it->lastState = result.lastState;
  unsaved_[id] = std::move(result);
  if (saveQueued_) return;
  // One task per batch of results: it waits the gap, so the results of
  // runs that end close together go to the file in one write.
  std::weak_ptr<Scheduler> weak = weak_from_this();
  saveQueued_ = tasks_.start("cron results", [weak](std::stop_token stop) {
    (void)sleepFor(stop, kResultSaveGap);
    if (auto self = weak.lock()) self->saveResults();
  });
}

void Scheduler::saveResults() {
  std::lock_guard save(saveMu_);
  // Once the runs whose results are saved here have freed their output (up
  // to 16 MB each, and runs go side by side), its pages go back to the
  // system: once per batch, as each trim costs every processor a flush.
  struct GiveMemoryBack {
    ~GiveMemoryBack() { platform::releaseFreeMemory(); }
  } giveMemoryBack;
  std::vector<Task> snapshot;
  std::map<std::string, RunResult, std::less<>> saving;
  {
    std::lock_guard lock(mu_);
    saveQueued_ = false;
    if (unsaved_.empty()) return;
    auto tasks = tasksLocked();
    if (!tasks) {
      unsaved_.clear();
      return;
    }
    snapshot = **tasks;
    saving = unsaved_;
    savingResults_ = true;
  }
  // Written outside mu_, so that lists and runs never wait for the disk;
  // every other writer of the file waits for saveMu_. On failure the
  // results stay in memory and the next save tries again.
  const bool saved = store_.save(snapshot).has_value();
  std::lock_guard lock(mu_);
  savingResults_ = false;
  if (!saved) return;
  loadedStamp_ = stampOfFile();
  // Results that came during the write are saved the next time.
  for (const auto& [id, result] : saving) {
    if (auto it = unsaved_.find(id); it != unsaved_.end() && it->second == result) {
      unsaved_.erase(it);
    }
  }
}

std::shared_ptr<Scheduler> Scheduler::create(std::filesystem::path root, BackgroundTasks& tasks,
                                             std::shared_ptr<SchedulerTime> time) {
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(root), tasks, std::move(time)));
}

Status Scheduler::loadAndStart() {
  (void)store_.writePresetCacheClean();
  std::lock_guard lock(mu_);
  auto tasks = tasksLocked();
  if (!tasks) return fail(tasks.error());
  // Backup scripts an older page generated made dumps and archives that
  // site code could read: they run in today's form from now on.
  std::vector<Task> upgraded = **tasks;
  bool changed = false;
  for (auto& t : upgraded) {
    if (auto text = upgradedBackupScript(t.scriptContent)) {
      t.scriptContent = std::move(*text);
      changed = true;
    }
  }
  // One that cannot be saved runs on as it was, and is upgraded next time.
  if (changed) {
    if (auto st = saveLocked(std::move(upgraded)); !st)
      logf("升级备份脚本失败: {}", st.error().message);
    tasks = tasksLocked();
    if (!tasks) return fail(tasks.error());
  }
  for (const auto& t : **tasks) {
    if (isScriptType(t.type)) (void)store_.writeScript(t.id, scriptText(t));
  }
  if (auto st = cron_->start(); !st) return st;
  for (const auto& t : **tasks) {
    if (t.enabled) addEntryLocked(t);
  }
  return ok();
}

void Scheduler::stop() {
  cron_->stop();
  saveResults();
}

void Scheduler::addEntryLocked(const Task& t) {
  if (entries_.count(t.id)) return;
  std::weak_ptr<Scheduler> weak = weak_from_this();
  RunningCount& running = running_[t.id];
  if (!running) running = std::make_shared<std::atomic<int>>(0);
  auto id = cron_->addPreparing(
      t.cron,
      [weak, copy = t, running](JobScheduler::Firing& firing) {
        // The run's process is made while the moment is still to come, and let
        // go by the moment itself; a firing cancelled meanwhile ends it with
        // the prepared run.
        // An HTTP task's request is sent at the moment by the driver's one
        // thread; a run whose moment passed first sends its own.
        Prepared prepared;
        if (auto self = weak.lock()) {
          prepared.script = self->prepareRun(copy, firing);
          prepared.request = self->prepareRequest(copy);
          if (prepared.request &&
              !firing.atMoment([&request = *prepared.request, driver = self->driver(),
                                limit = runLimit(copy)] { sendPrepared(request, *driver, limit); }))
            prepared.request.reset();
        } else {
          return;
        }
        if (prepared.script) firing.atMoment([&prepared] { prepared.script->command.release(); });
        if (!firing.awaitMoment()) return;
        if (auto self = weak.lock()) self->scheduledRun(copy, running, std::move(prepared));
      },
      t.name + "（" + t.id + "）");
  // A task file edited by hand may hold an expression that does not parse:
  // that task is simply not scheduled.
  if (id) entries_[t.id] = *id;
}

void Scheduler::removeEntryLocked(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  cron_->remove(it->second);
  entries_.erase(it);
}

bool Scheduler::PrepareSlots::take(JobScheduler::Firing& firing) {
  std::unique_lock lock(mu);
  while (free == 0) {
    if (!firing.pending()) return false;
    cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  --free;
  return true;
}

void Scheduler::PrepareSlots::give() {
  {
    std::lock_guard lock(mu);
    ++free;
  }
  cv.notify_one();
}

std::optional<PreparedScript> Scheduler::prepareRun(const Task& t, JobScheduler::Firing& firing) {
  if (!isScriptType(t.type)) return std::nullopt;
  auto path = store_.scriptPath(t.id);
  std::error_code ec;
  // A missing script is written at the moment, as by any run.
  if (!path || !std::filesystem::exists(*path, ec)) return std::nullopt;
  // A firing whose moment comes before a slot starts its run then.
  if (!prepareSlots_.take(firing)) return std::nullopt;
  auto prepared =
      prepareScriptFile(*path, t.workDir.empty() ? root_ : platform::pathFromUtf8(t.workDir));
  prepareSlots_.give();
  return prepared;
}

std::optional<std::chrono::steady_clock::time_point> Scheduler::Prepared::begunAt() const {
  if (script) return script->command.releasedAt();
  if (request) return request->sentAt;
  return std::nullopt;
}

void Scheduler::Prepared::cancel() {
  if (script) script->command.cancel();
  if (request) request->stop.request_stop();
}

std::shared_ptr<fetch::OutboundDriver> Scheduler::driver() {
  std::call_once(driverMade_,
                 [this] { driver_ = std::make_shared<fetch::OutboundDriver>(tasks_); });
  return driver_;
}

std::optional<PreparedRequest> Scheduler::prepareRequest(const Task& t) {
  if (t.type != kTypeHTTP) return std::nullopt;
  {
    // The run's log folder is made now, as the run would before its
    // request; under the lock, so that a delete under way cannot see it
    // made again behind it.
    std::shared_lock lock(mu_);
    if (deleted_.count(t.id) || !entries_.count(t.id)) return std::nullopt;
    auto dir = store_.confinedLogsDir(t.id);
    if (!dir || !platform::makePrivateDirs(*dir)) return std::nullopt;
  }
  return prepareHTTP(t);
}

void Scheduler::scheduledRun(const Task& t, const RunningCount& running, Prepared prepared) {
  OngoingPtr ongoing;
  {
    std::shared_lock lock(mu_);
    // Fired, but overtaken by a switch-off or a delete before its run
    // began: their answer said the task fires no more. A process let go
    // or a request sent at the moment had begun.
    const bool begun = prepared.begunAt().has_value();
    if (!begun && !entries_.count(t.id)) return;
    ongoing = beginRunLocked(t.id, prepared.request ? &prepared.request->stop : nullptr);
    if (!ongoing) {
      // Let go at the moment of a delete or of the panel's stop, which
      // waited for the runs they knew: ended at once, it did nothing yet.
      prepared.cancel();
      if (!deleted_.count(t.id)) logf("面板正在停止或重启，定时任务 {} 本次未运行", t.id);
      return;
    }
    ++*running;
  }
  struct Unmark {
    std::atomic<int>& count;
    ~Unmark() { --count; }
  } unmark{*running};
  // A scheduled run has no one to report to: its run log is its trace, and
  // the panel's log the trace of a run that could leave none.
  if (auto done = runOnce(t, ongoing, &prepared); !done)
    logf("定时任务 {} 的运行记录无法写入: {}", t.id, done.error().message);
}

void Scheduler::markRunningLocked(Task& t) const {
  if (auto it = running_.find(t.id); it != running_.end() && *it->second > 0) {
    t.lastState = "running";
  }
}

bool Scheduler::currentLocked() const {
  return loaded_ && (savingResults_ || stampOfFile() == loadedStamp_);
}

Result<std::vector<Task>> Scheduler::list() {
  {
    // Shared while memory holds the file, so that a list does not wait in
    // line behind the results of a thousand runs.
    std::shared_lock lock(mu_);
    if (currentLocked()) {
      std::vector<Task> out = *loaded_;
      for (auto& t : out) markRunningLocked(t);
      return out;
    }
  }
  std::lock_guard lock(mu_);
  auto tasks = tasksLocked();
  if (!tasks) return fail(tasks.error());
  std::vector<Task> out = **tasks;
  for (auto& t : out) markRunningLocked(t);
  return out;
}

Result<Task> Scheduler::get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto tasks = tasksLocked();
  if (!tasks) return fail(tasks.error());
  auto it = findTask(**tasks, id);
  if (it == (*tasks)->end()) return notFound();
  Task out = *it;
  markRunningLocked(out);
  return out;
}

Result<Task> Scheduler::create(Task t) {
  if (auto st = validate(t); !st) return fail(st.error());
  const std::string now = nowText();
  t.id = newId();
  t.createdAt = now;
  t.updatedAt = now;
  const bool script = isScriptType(t.type);
  if (script && t.scriptContent.empty()) t.scriptContent = t.command;
  std::lock_guard save(saveMu_);
  std::lock_guard lock(mu_);
  if (script) {
    if (auto st = store_.writeScript(t.id, t.scriptContent); !st) {
      return fail(st.error().wrap("写入临时脚本失败: "));
    }
  }
  auto loaded = tasksLocked();
  if (!loaded) return fail(loaded.error());
  std::vector<Task> tasks = **loaded;
  tasks.push_back(t);
  if (auto st = saveLocked(std::move(tasks)); !st) return fail(st.error());
  if (t.enabled) addEntryLocked(t);
  return t;
}

Result<Task> Scheduler::update(std::string_view id, const Task& in) {
  std::lock_guard save(saveMu_);
  std::lock_guard lock(mu_);
  auto loaded = tasksLocked();
  if (!loaded) return fail(loaded.error());
  std::vector<Task> tasks = **loaded;
  auto it = findTask(tasks, id);
  if (it == tasks.end()) return notFound();
  const Task& old = *it;
  Task t = old;
  t.name = in.name;
  t.type = in.type;
  t.cron = in.cron;
  t.enabled = in.enabled;
  t.workDir = in.workDir;
  t.method = in.method;
  t.url = in.url;
  t.headers = in.headers;
  t.body = in.body;
  t.timeout = in.timeout;
  t.note = in.note;
  t.updatedAt = nowText();
  // A request without a script keeps the stored one, also for an http task.
  if (!in.scriptContent.empty()) {
    t.scriptContent = in.scriptContent;
    t.command.clear();
  } else if (!in.command.empty() && old.scriptContent.empty()) {
    t.scriptContent = in.command;
    t.command.clear();
  }
  if (auto st = validate(t); !st) return fail(st.error());
  if (isScriptType(old.type) && !isScriptType(t.type)) store_.deleteScript(t.id);
  if (isScriptType(t.type)) {
    if (auto st = store_.writeScript(t.id, scriptText(t)); !st) {
      return fail(st.error().wrap("写入临时脚本失败: "));
    }
  }
  *it = t;
  if (auto st = saveLocked(std::move(tasks)); !st) return fail(st.error());
  removeEntryLocked(t.id);
  if (t.enabled) addEntryLocked(t);
  return t;
}

Result<std::vector<RunLog>> Scheduler::remove(std::string_view id) {
  std::string taskId;
  std::vector<OngoingPtr> runs;
  {
    std::lock_guard save(saveMu_);
    std::lock_guard lock(mu_);
    auto loaded = tasksLocked();
    if (!loaded) return fail(loaded.error());
    std::vector<Task> tasks = **loaded;
    auto it = findTask(tasks, id);
    if (it == tasks.end()) return notFound();
    taskId = it->id;
    tasks.erase(it);
    // A task file that could not be saved keeps the task, so its schedule stays too.
    if (auto st = saveLocked(std::move(tasks)); !st) return fail(st.error());
    removeEntryLocked(taskId);
    running_.erase(taskId);
    // No run of the task begins from here on; the ones under way end.
    deleted_.insert(taskId);
    OngoingShare& share = ongoingOf(taskId);
    std::lock_guard og(share.mu);
    auto [from, to] = share.runs.equal_range(taskId);
    for (auto r = from; r != to; ++r) runs.push_back(r->second);
  }
  // Outside the locks: an ending run takes them to record its result.
  endRuns(runs, "任务已删除", kDeleteWait);
  std::vector<RunLog> ended;
  {
    std::lock_guard og(ongoingOf(taskId).mu);
    for (const auto& r : runs) {
      if (r->log) ended.push_back(*r->log);
    }
  }
  std::lock_guard lock(mu_);
  (void)store_.clearLogs(taskId);
  store_.deleteScript(taskId);
  return ended;
}

Status Scheduler::toggleEnabled(std::string_view id, bool enabled) {
  std::lock_guard save(saveMu_);
  std::lock_guard lock(mu_);
  auto loaded = tasksLocked();
  if (!loaded) return fail(loaded.error());
  std::vector<Task> tasks = **loaded;
  auto it = findTask(tasks, id);
  if (it == tasks.end()) return notFound();
  it->enabled = enabled;
  it->updatedAt = nowText();
  const Task changed = *it;
  if (auto st = saveLocked(std::move(tasks)); !st) return st;
  removeEntryLocked(changed.id);
  if (enabled) addEntryLocked(changed);
  return ok();
}

Result<std::optional<RunLog>> Scheduler::runNow(std::string_view id) {
  Task copy;
  OngoingPtr ongoing;
  {
    std::lock_guard lock(mu_);
    auto tasks = tasksLocked();
    if (!tasks) return fail(tasks.error());
    auto it = findTask(**tasks, id);
    if (it == (*tasks)->end()) return notFound();
    copy = *it;
    ongoing = beginRunLocked(copy.id);
    if (!ongoing) return fail(std::string(kPausedMessage));
  }
  auto run = runOnce(copy, ongoing);
  if (!run) return fail(run.error());
  saveResults();
  // Read back, as another run may have replaced it; the task deleted
  // meanwhile took the file, and the run is answered as it ended.
  auto log = store_.readRunLog(copy.id, run->id);
  if (!log) return std::optional<RunLog>(std::move(*run));
  return std::optional<RunLog>(std::move(*log));
}

Result<std::vector<RunInfo>> Scheduler::runLogs(std::string_view id) const {
  return store_.listRunLogs(id);
}

Result<RunPage> Scheduler::runLogPage(std::string_view id, std::int64_t page,
                                      std::int64_t size) const {
  std::lock_guard lock(logSizesMu_);
  auto& known = logSizes_[std::string(id)];
  auto out = store_.runLogPage(id, page, size, &known);
  // Kept only for the tasks that have run logs.
  if (known.empty()) logSizes_.erase(std::string(id));
  return out;
}

bool Scheduler::pruneDue(const std::string& taskId) {
  RunIds& ids = runIdsOf(taskId);
  std::lock_guard lock(ids.mu);
  int& since = ids.sincePrune[taskId];
  const bool due = since == 0;
  since = (since + 1) % kPruneEvery;
  return due;
}

Result<RunLog> Scheduler::readRunLog(std::string_view id, std::string_view runId) const {
  return store_.readRunLog(id, runId);
}

Status Scheduler::clearLogs(std::string_view id) {
  std::lock_guard lock(mu_);
  return store_.clearLogs(id);
}

RunOutcome Scheduler::runTask(const Task& t, Deadline deadline, Prepared* prepared,
                              std::stop_token stop) {
  if (t.type == kTypeHTTP) {
    if (prepared && prepared->request && prepared->request->sentAt)
      return awaitPreparedHTTP(*prepared->request, deadline);
    return runHTTP(t, deadline, std::move(stop));
  }
  if (!isScriptType(t.type)) {
    RunOutcome out;
    out.exitCode = -1;
    out.error = Error("未知任务类型: " + t.type);
    return out;
  }
  auto path = store_.scriptPath(t.id);
  if (!path) {
    RunOutcome out;
    out.exitCode = -2;
    out.error = path.error();
    return out;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    std::lock_guard lock(mu_);
    (void)store_.writeScript(t.id, scriptText(t));
  }
  // A prepared process let go at the moment may have opened the script
  // before this write; the text it read is the same, since an edit of the
  // task cancels the prepared run. The file is replaced whole, never read
  // half-written.
  if (prepared && prepared->script)
    return runPreparedScript(*prepared->script, deadline, std::move(stop));
  const std::filesystem::path dir = t.workDir.empty() ? root_ : platform::pathFromUtf8(t.workDir);
  return runScriptFile(*path, dir, deadline, std::move(stop));
}

Scheduler::RunIds& Scheduler::runIdsOf(const std::string& taskId) {
  return runIds_[std::hash<std::string>{}(taskId) % runIds_.size()];
}

std::string Scheduler::claimRunId(const std::filesystem::path& dir,
                                  std::chrono::system_clock::time_point started,
                                  const std::string& taskId) {
  const std::string base = runIdText(started);
  RunIds& ids = runIdsOf(taskId);
  std::string id = base;
  for (int n = 2;; ++n) {
    bool claimed = false;
    {
      std::lock_guard lock(ids.mu);
      claimed = ids.inUse.insert(taskId + "/" + id).second;
    }
    // Looked at outside the lock: a run writes its log before it gives
    // its id back, so an id claimed here is either new or has its log.
    if (claimed && !platform::entryExists(dir / platform::pathFromUtf8(id + ".log"))) return id;
    if (claimed) releaseRunId(taskId, id);
    id = base + "_" + std::to_string(n);
  }
}

void Scheduler::releaseRunId(const std::string& taskId, const std::string& runId) {
  RunIds& ids = runIdsOf(taskId);
  std::lock_guard lock(ids.mu);
  ids.inUse.erase(taskId + "/" + runId);
}

Status Scheduler::run(const Task& t) {
  OngoingPtr ongoing;
  {
    std::shared_lock lock(mu_);
    ongoing = beginRunLocked(t.id);
  }
  if (!ongoing) return fail(std::string(kPausedMessage));
  auto log = runOnce(t, ongoing);
  if (!log) return fail(log.error());
  return ok();
}

Scheduler::OngoingShare& Scheduler::ongoingOf(const std::string& taskId) {
  return ongoing_[std::hash<std::string>{}(taskId) % ongoing_.size()];
}

Scheduler::OngoingPtr Scheduler::beginRunLocked(const std::string& taskId,
                                                const std::stop_source* stop) {
  if (deleted_.count(taskId)) return nullptr;
  OngoingShare& share = ongoingOf(taskId);
  std::lock_guard lock(share.mu);
  // Read under the share's lock, which the stop takes after setting it: a
  // run either is among those the stop ends or does not begin.
  if (std::chrono::steady_clock::now().time_since_epoch().count() < pausedUntil_.load())
    return nullptr;
  auto run = std::make_shared<Ongoing>();
  run->taskId = taskId;
  if (stop) run->stop = *stop;
  share.runs.emplace(taskId, run);
  return run;
}

void Scheduler::endRun(const OngoingPtr& run, std::optional<RunLog> log) {
  {
    OngoingShare& share = ongoingOf(run->taskId);
    std::lock_guard lock(share.mu);
    run->log = std::move(log);
    run->ended = true;
    auto [from, to] = share.runs.equal_range(run->taskId);
    for (auto it = from; it != to; ++it) {
      if (it->second == run) {
        share.runs.erase(it);
        break;
      }
    }
  }
  // Only a delete or a stop waits for runs to end: a thousand runs ending
  // together take no common lock otherwise.
  if (endWaiters_.load() > 0) {
    std::lock_guard lock(endedMu_);
    ongoingEnded_.notify_all();
  }
}

void Scheduler::endRuns(const std::vector<OngoingPtr>& runs, std::string_view reason,
                        std::chrono::milliseconds limit) {
  for (const auto& r : runs) {
    std::lock_guard lock(ongoingOf(r->taskId).mu);
    r->reason = std::string(reason);
  }
  for (const auto& r : runs) r->stop.request_stop();
  {
    // Counted before the runs are looked at: a run that ends after that
    // look sees the waiter and wakes it.
    ++endWaiters_;
    std::unique_lock lock(endedMu_);
    ongoingEnded_.wait_for(lock, limit, [&] {
      return std::all_of(runs.begin(), runs.end(),
                         [](const OngoingPtr& r) { return r->ended.load(); });
    });
    --endWaiters_;
  }
  for (const auto& r : runs) {
    std::lock_guard lock(ongoingOf(r->taskId).mu);
    if (!r->ended) r->abandoned = true;
  }
}

void Scheduler::endRunsForStop() {
  pausedUntil_ = (std::chrono::steady_clock::now() + kStopPause).time_since_epoch().count();
  std::vector<OngoingPtr> runs;
  for (auto& share : ongoing_) {
    std::lock_guard lock(share.mu);
    for (const auto& [id, r] : share.runs) runs.push_back(r);
  }
  endRuns(runs, "面板停止或重启", kStopWait);
  saveResults();
}

std::size_t Scheduler::runsInProgress() {
  std::size_t n = 0;
  for (auto& share : ongoing_) {
    std::lock_guard lock(share.mu);
    n += share.runs.size();
  }
  return n;
}

Result<RunLog> Scheduler::runOnce(const Task& t, const OngoingPtr& ongoing, Prepared* prepared) {
  struct End {
    Scheduler* s;
    const OngoingPtr& run;
    std::optional<RunLog> log;
    ~End() { s->endRun(run, std::move(log)); }
  } end{this, ongoing, std::nullopt};
  // A run that cannot begin still ends as failed in the task's state.
  auto failedRun = [&](const Error& e) -> Result<RunLog> {
    std::lock_guard lock(mu_);
    recordResultLocked(t.id, RunResult{nowText(), "failed"});
    return fail(e);
  };
  // A request sent at the moment goes first: its run's file work waits
  // for the answer, so that two thousand runs woken at one moment leave the
  // processors to the thread that sends their requests.
  if (prepared && prepared->request && prepared->request->sentAt)
    prepared->request->answer.wait_until(*prepared->request->sentAt + runLimit(t) +
                                         kHTTPAnswerGrace);
  auto dir = store_.confinedLogsDir(t.id);
  if (!dir) return failedRun(dir.error());
  if (auto st = platform::makePrivateDirs(*dir); !st) return failedRun(st.error());
  // A process let go or a request sent at the moment began then, however
  // late this thread came to it.
  const auto steadyNow = std::chrono::steady_clock::now();
  const auto begun = prepared ? prepared->begunAt() : std::nullopt;
  const auto started =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          begun ? steadyNow - *begun : std::chrono::steady_clock::duration::zero());
  RunInfo info;
  info.id = claimRunId(*dir, started, t.id);
  struct Release {
    Scheduler* s;
    const std::string& task;
    const std::string& run;
    ~Release() { s->releaseRunId(task, run); }
  } release{this, t.id, info.id};
  info.startAt = auditlog::localTimeText(started);
  const auto limit = runLimit(t);
  auto outcome = runTask(t, begun.value_or(steadyNow) + limit, prepared, ongoing->stop.get_token());
  info.endAt = nowText();
  info.exitCode = outcome.exitCode;
  bool abandoned = false;
  {
    std::lock_guard lock(ongoingOf(t.id).mu);
    abandoned = ongoing->abandoned;
    // The run log is where the administrator looks for why.
    if (outcome.stopped)
      outcome.output += fmt::format("{}[已中止] {}，本次运行已被结束",
                                    outcome.output.empty() ? "" : "\n", ongoing->reason);
  }
  const bool failed = t.type == kTypeHTTP ? outcome.error.has_value()
                                          : outcome.error.has_value() || outcome.exitCode != 0;
  info.state = failed ? "failed" : "ok";
  if (abandoned) {
    // Its task's delete answered without it: a log now would lie in a
    // folder nothing lists.
    logf("定时任务 {} 删除后才结束的运行 {}：{}", t.id, info.id, info.state);
    return fail("任务已删除");
  }
  // Each run writes a file of its own: no lock is needed for it. A write
  // that finds no descriptor free (a thousand runs ending at once) is
  // tried again once others have ended.
  auto written = writeRunLog(*dir, info.id, outcome.output, info);
  for (int i = 0; !written && i < kRunLogRetries; ++i) {
    std::this_thread::sleep_for(kRunLogRetryPause);
    written = writeRunLog(*dir, info.id, outcome.output, info);
  }
  if (!written) return failedRun(written.error());
  if (pruneDue(t.id)) (void)store_.pruneRunLogs(t.id, bounds_);
  {
    std::lock_guard lock(mu_);
    recordResultLocked(t.id, RunResult{info.endAt, info.state});
  }
  RunLog log;
  static_cast<RunInfo&>(log) = info;
  log.output = std::move(outcome.output);
  if (log.output.empty() || log.output.back() != '\n') log.output += '\n';
  end.log = log;
  return log;
}

}  // namespace vq::features::cron
