#include "features/cron/job_scheduler.h"

#include <algorithm>

#include "platform/timezone.h"

namespace vq::cron {

namespace {
// The longest sleep: how soon a wall clock set forward is noticed.
constexpr auto kMaxWait = std::chrono::seconds(1);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
}  // namespace

std::shared_ptr<JobScheduler> JobScheduler::create(BackgroundTasks& tasks, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<JobScheduler>(new JobScheduler(tasks, std::move(clock)));
}

std::chrono::sys_seconds JobScheduler::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_());
}

Result<int> JobScheduler::add(std::string_view spec, Job job) {
  auto schedule = parseSchedule(spec, platform::localTimeZone());
  if (!schedule) return fail(schedule.error());
  std::lock_guard lock(mu_);
  const int id = ++lastId_;
  Entry e{std::move(*schedule), std::move(job), std::nullopt};
  if (started_) e.next = e.schedule.next(nowSeconds());
  entries_.emplace(id, std::move(e));
  changed_ = true;
  cv_.notify_all();
  return id;
}

void JobScheduler::remove(int id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
  changed_ = true;
  cv_.notify_all();
}

Status JobScheduler::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return ok();
  const auto now = nowSeconds();
  for (auto& [id, e] : entries_) e.next = e.schedule.next(now);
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
  cv_.notify_all();
}

std::size_t JobScheduler::entryCountForTest() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void JobScheduler::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !stopped_) {
    const auto now = clock_();
    const auto nowSec = std::chrono::floor<std::chrono::seconds>(now);
    std::chrono::system_clock::duration wait = kMaxWait;
    // A firing is compared in whole seconds before it meets the clock's own
    // unit: "@every 2100000h" lies beyond what nanoseconds since 1970 hold.
    const auto soon = [&](const std::optional<std::chrono::sys_seconds>& at) {
      return at && *at <= nowSec + kMaxWait;
    };
    for (auto& [id, e] : entries_) {
      if (soon(e.next) && *e.next <= now) {
        tasks_.start("cron job", [job = e.job](std::stop_token) { job(); });
        e.next = e.schedule.next(nowSec);
      }
      if (soon(e.next)) {
        wait = std::min<std::chrono::system_clock::duration>(wait, *e.next - now);
      }
    }
    changed_ = false;
    // The stop token is polled in short slices rather than waited on: a
    // stop callback leaves the waiter on a semaphore whose wake-up the
    // Windows build's C++ library can lose (as in sleepFor).
    cv_.wait_for(lock, std::min<std::chrono::system_clock::duration>(wait, kStopPoll),
                 [this] { return changed_ || stopped_; });
  }
}

}  // namespace vq::cron
