#include "features/cron/job_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/os.h"
#include "platform/thread_priority.h"
#include "platform/timezone.h"
#include "util/log.h"

namespace vq::features::cron {

namespace {

using ::std::chrono::sys_seconds;
using Duration = std::chrono::system_clock::duration;

// The longest sleep: how soon a wall clock set forward is noticed.
constexpr auto kMaxWait = std::chrono::seconds(1);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// How long before its moment a firing's task is started: enough for a
// thousand threads, and the processes of a thousand runs a few at a time,
// on a busy machine (about seven seconds on a shared virtual machine of
// eight processors, where a process costs ten milliseconds or more).
constexpr auto kStartAhead = std::chrono::seconds(10);
// A wall clock that moved this much more or less than the steady clock was
// set: every firing is computed again by it. Smaller steps (a clock
// disciplined by a time server) change nothing.
constexpr auto kClockStep = std::chrono::seconds(2);
// A clock set back by less than this (a correction) fires no moment again
// that it fired already; set back further, the moments of the new clock
// come as they are.
constexpr auto kRepeatAfter = std::chrono::minutes(5);
// A clock set forward by less than this fires each fixed-time entry it went
// over, once (classic cron's rule: a step of a time server, a suspended
// virtual machine catching up); set further, nothing is made up.
constexpr auto kCatchUpLimit = std::chrono::hours(3);
// Skipped firings counted for the log, at most, per entry.
constexpr int kSkippedCounted = 100;
// Entries named in the log line of one step, at most.
constexpr std::size_t kSkippedNamed = 10;

std::string durationText(std::chrono::seconds d) {
  const auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  const auto s = d - h - m;
  if (h.count() > 0) return fmt::format("{} 小时 {} 分 {} 秒", h.count(), m.count(), s.count());
  if (m.count() > 0) return fmt::format("{} 分 {} 秒", m.count(), s.count());
  return fmt::format("{} 秒", s.count());
}

// A firing whose task starts at or after its moment.
class FiringNow final : public JobScheduler::Firing {
 public:
  bool pending() override { return false; }
  bool atMoment(std::function<void()>) override { return false; }
  bool awaitMoment() override { return true; }
};

class SystemTime final : public SchedulerTime {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  // The time since boot, suspensions counted: a firing that came due while
  // the machine slept fires at the wake-up, as for a thread that woke late.
  SteadyPoint steadyNow() override {
    return SteadyPoint(
        std::chrono::duration_cast<SteadyPoint::duration>(platform::timeSinceBoot()));
  }
  TimePoint waitUntil(std::unique_lock<std::mutex>& lock, TimePoint at) override {
    // The stop token is polled in short slices rather than waited on: a
    // stop callback leaves the waiter on a semaphore whose wake-up the
    // Windows build's C++ library can lose (as in sleepFor).
    const Duration left = at - now();
    cv_.wait_for(lock, std::clamp<Duration>(left, Duration::zero(), kStopPoll));
    return now();
  }
  void wake() override { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace

std::unique_ptr<SchedulerTime> systemSchedulerTime() {
  return std::make_unique<SystemTime>();
}

void JobScheduler::Waiting::set(State s) {
  {
    std::lock_guard lock(mu);
    if (state != State::kWaiting) return;
    state = s;
    // Under the lock, so that the task sees the moment only after it.
    if (s == State::kGo && start) {
      start();
      started = true;
    }
    start = nullptr;
  }
  cv.notify_one();
}

bool JobScheduler::Waiting::keepStart(std::function<void()> f) {
  std::lock_guard lock(mu);
  if (state != State::kWaiting) return false;
  start = std::move(f);
  return true;
}

bool JobScheduler::Waiting::pending(const std::stop_token& stop) {
  std::lock_guard lock(mu);
  return state == State::kWaiting && !stop.stop_requested();
}

bool JobScheduler::Waiting::await(const std::stop_token& stop) {
  std::unique_lock lock(mu);
  while (state == State::kWaiting && !stop.stop_requested()) cv.wait_for(lock, kStopPoll);
  if (state == State::kWaiting) {
    // Stopped: a moment that comes now finds the firing gone.
    state = State::kCancelled;
    start = nullptr;
  }
  // What began at the moment goes on, as a run in progress does.
  return state == State::kGo && (started || !stop.stop_requested());
}

std::shared_ptr<JobScheduler> JobScheduler::create(BackgroundTasks& tasks,
                                                   std::shared_ptr<SchedulerTime> time) {
  if (!time) time = systemSchedulerTime();
  return std::shared_ptr<JobScheduler>(new JobScheduler(tasks, std::move(time)));
}

std::chrono::sys_seconds JobScheduler::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(time_->now());
}

Result<int> JobScheduler::add(std::string_view spec, Job job, std::string label) {
  return addPreparing(
      spec,
      [job = std::move(job)](Firing& firing) {
        if (firing.awaitMoment()) job();
      },
      std::move(label));
}

Result<int> JobScheduler::addPreparing(std::string_view spec, PreparingJob job, std::string label) {
  auto schedule = parseSchedule(spec, platform::localTimeZone());
  if (!schedule) return fail(schedule.error());
  std::lock_guard lock(mu_);
  const int id = ++lastId_;
  Entry e{std::move(*schedule), std::move(job), std::move(label), std::nullopt, {}, nullptr};
  if (started_) {
    e.from = nowSeconds();
    e.next = e.schedule.next(e.from);
  }
  entries_.emplace(id, std::move(e));
  time_->wake();
  return id;
}

void JobScheduler::cancel(Entry& e) {
  if (e.waiting) e.waiting->set(Waiting::State::kCancelled);
  e.waiting.reset();
}

void JobScheduler::remove(int id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    cancel(it->second);
    entries_.erase(it);
  }
  time_->wake();
}

Status JobScheduler::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return ok();
  // The loop begins from the readings the first firings were computed
  // from, so that a clock set before its thread runs is seen as set.
  (void)platform::refreshLocalTimeZone();
  zoneGeneration_ = platform::localTimeZoneGeneration();
  startedAt_ = {time_->now(), time_->steadyNow()};
  const auto now = std::chrono::floor<std::chrono::seconds>(startedAt_.first);
  for (auto& [id, e] : entries_) {
    e.from = now;
    e.next = e.schedule.next(now);
  }
  started_ = true;
  if (!tasks_.start("cron scheduler",
                    [self = shared_from_this()](std::stop_token st) { self->loop(st); })) {
    started_ = false;
    return fail("后台任务已停止");
  }
  return ok();
}

void JobScheduler::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [id, e] : entries_) cancel(e);
  time_->wake();
}

std::size_t JobScheduler::entryCountForTest() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void JobScheduler::fire(Entry& e, std::chrono::sys_seconds now) {
  if (e.waiting) {
    e.waiting->set(Waiting::State::kGo);
    e.waiting.reset();
  } else {
    tasks_.start("cron job", [job = e.job](std::stop_token) {
      FiringNow now;
      job(now);
    });
  }
  e.from = now;
  e.next = e.schedule.next(now);
}

void JobScheduler::clockSet(SchedulerTime::TimePoint::duration set, std::chrono::sys_seconds now) {
  // Set back, a firing computed before would come only once the clock is
  // back where it was, hours away perhaps; set forward, the ones it stepped
  // over are not due by the new clock, but for the fixed times of a short
  // step.
  const bool correction = set < Duration::zero() && -set < kRepeatAfter;
  const bool catchUp = set > Duration::zero() && set < kCatchUpLimit;
  std::vector<std::string> skipped;
  std::size_t skippedEntries = 0;
  for (auto& [id, e] : entries_) {
    if (!e.next) continue;
    if (set > Duration::zero() && *e.next <= now) {
      if (catchUp && e.schedule.isFixedTime()) {
        fire(e, now);
        continue;
      }
      int count = 0;
      for (auto t = e.next; t && *t <= now && count < kSkippedCounted; t = e.schedule.next(*t))
        ++count;
      ++skippedEntries;
      if (skipped.size() < kSkippedNamed)
        skipped.push_back(fmt::format("{}（{} 次{}）",
                                      e.label.empty() ? "#" + std::to_string(id) : e.label, count,
                                      count >= kSkippedCounted ? "以上" : ""));
    }
    cancel(e);
    e.from = correction ? std::max(now, e.from) : now;
    e.next = e.schedule.next(e.from);
  }
  if (skippedEntries > 0) {
    logf("系统时钟向前调整了 {}，{} 个定时任务跳过的运行不再补执行：{}{}",
         durationText(std::chrono::duration_cast<std::chrono::seconds>(set)), skippedEntries,
         fmt::join(skipped, "、"), skippedEntries > skipped.size() ? " 等" : "");
  }
}

void JobScheduler::zoneChanged(std::chrono::sys_seconds was) {
  // The times of the new zone from the last look on: a firing of the old
  // zone still waiting would come at the wrong wall-clock time.
  for (auto& [id, e] : entries_) {
    if (!e.next) continue;
    cancel(e);
    e.from = std::max(was, e.from);
    e.next = e.schedule.next(e.from);
  }
}

void JobScheduler::startAhead(Entry& e) {
  auto waiting = std::make_shared<Waiting>();
  // Without a thread now, the firing starts one at its moment.
  if (tasks_.start("cron job", [waiting, job = e.job](std::stop_token stop) {
        struct Ahead final : Firing {
          Waiting& waiting;
          const std::stop_token& stop;
          Ahead(Waiting& w, const std::stop_token& s) : waiting(w), stop(s) {}
          bool pending() override { return waiting.pending(stop); }
          bool atMoment(std::function<void()> start) override {
            return waiting.keepStart(std::move(start));
          }
          bool awaitMoment() override { return waiting.await(stop); }
        } ahead(*waiting, stop);
        job(ahead);
      })) {
    e.waiting = std::move(waiting);
  }
}

void JobScheduler::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto [now, steady] = startedAt_;
  while (!stop.stop_requested() && !stopped_) {
    const auto nowSec = std::chrono::floor<std::chrono::seconds>(now);
    auto until = now + kMaxWait;
    // A firing is compared in whole seconds before it meets the clock's own
    // unit: "@every 2100000h" lies beyond what nanoseconds since 1970 hold.
    const auto soon = [&](const std::optional<sys_seconds>& at) {
      return at && *at <= nowSec + kStartAhead;
    };
    {
      // The moment's pass, before anything else: every task waiting for
      // it is let go (and what it gave to do at the moment done) in one
      // go, ahead of the runs it lets go.
      std::optional<platform::UrgentScope> urgent;
      for (auto& [id, e] : entries_) {
        if (!e.waiting || !soon(e.next) || *e.next > now) continue;
        if (!urgent) urgent.emplace();
        fire(e, nowSec);
      }
    }
    for (auto& [id, e] : entries_) {
      if (soon(e.next) && *e.next <= now) fire(e, nowSec);
      if (!soon(e.next)) {
        // A clock set back: the started task would wait too long.
        cancel(e);
        continue;
      }
      // Started ahead by at most half the time between two firings, so
      // that an entry never has two firings waiting.
      const Duration ahead = std::min<Duration>(kStartAhead, (*e.next - e.from) / 2);
      const auto startAt = *e.next - ahead;
      if (!e.waiting && startAt <= now) startAhead(e);
      // Woken for the start ahead still to come, else for the moment.
      until = std::min(until, !e.waiting && startAt > now
                                  ? startAt
                                  : std::chrono::system_clock::time_point(*e.next));
    }
    const auto was = now;
    const auto steadyWas = steady;
    now = time_->waitUntil(lock, until);
    steady = time_->steadyNow();
    const auto set = (now - was) - (steady - steadyWas);
    (void)platform::refreshLocalTimeZone();
    const auto zone = platform::localTimeZoneGeneration();
    const bool zoneMoved = zone != zoneGeneration_;
    zoneGeneration_ = zone;
    if (set > kClockStep || set < -kClockStep) {
      clockSet(set, std::chrono::floor<std::chrono::seconds>(now));
    } else if (zoneMoved) {
      zoneChanged(std::chrono::floor<std::chrono::seconds>(was));
    }
  }
  for (auto& [id, e] : entries_) cancel(e);
}

}  // namespace vq::features::cron
