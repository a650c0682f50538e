#pragma once
// Starts jobs at the times their schedule expressions name. One thread (a
// task of the owner's BackgroundTasks) keeps the entries; every firing runs
// its job in a task of its own, so runs of one entry may overlap and a slow
// job delays nothing. The thread never sleeps longer than a second at a
// time and reads the wall clock each time it wakes, so a clock that is set
// forward or back moves the firings with it; missed firings are not made up.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "features/cron/cron_expr.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::cron {

class JobScheduler : public std::enable_shared_from_this<JobScheduler> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Job = std::function<void()>;

  // tasks runs the thread and the jobs; it must outlive the scheduler's
  // use. clock is the wall clock (a test's own one when given).
  static std::shared_ptr<JobScheduler> create(BackgroundTasks& tasks, Clock clock = {});

  // Parses spec in the host's zone and adds an entry: its identifier (1 and
  // up) or the parser's error. Entries added before start fire after it.
  Result<int> add(std::string_view spec, Job job);
  // The entry fires no more; a run in progress goes on.
  void remove(int id);
  // Begins firing; a second call does nothing.
  Status start();
  // Nothing fires after it; runs in progress are not waited for.
  void stop();

  std::size_t entryCountForTest() const;

 private:
  JobScheduler(BackgroundTasks& tasks, Clock clock) : tasks_(tasks), clock_(std::move(clock)) {}
  void loop(std::stop_token stop);
  std::chrono::sys_seconds nowSeconds() const;

  struct Entry {
    Schedule schedule;
    Job job;
    std::optional<std::chrono::sys_seconds> next;
  };

  BackgroundTasks& tasks_;
  const Clock clock_;
  // Guards everything below. A leaf below the task scheduler's lock: taken
  // inside it, and nothing is taken inside this one (BackgroundTasks::start
  // may be called under any lock).
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Entry> entries_;
  int lastId_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool changed_ = false;  // an entry came or went: the wait starts over
};

}  // namespace vq::cron
