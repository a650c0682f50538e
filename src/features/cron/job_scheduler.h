#pragma once
// Starts jobs at the times their schedule expressions name. One thread (a
// task of the owner's BackgroundTasks) keeps the entries; every firing runs
// its job in a task of its own, so runs of one entry may overlap and a slow
// job delays nothing. The thread never sleeps longer than a second at a
// time and reads the wall clock each time it wakes, so a clock that is set
// forward or back moves the firings with it; missed firings are not made up.
//
// A firing's task is started shortly before its moment and waits for it,
// so that a thousand entries due at one minute find their threads ready:
// starting a thread takes the scheduler's one thread a while, and once the
// first runs have begun it competes with all of them.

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

// The job scheduler's sense of time: the wall clock, and how its thread
// waits for a moment of it. The system's reads the real clock; a test gives
// one whose time moves only when the test says so.
class SchedulerTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~SchedulerTime() = default;
  virtual TimePoint now() = 0;
  // Called by the scheduler's thread with lock (the scheduler's own) held,
  // and returns with it held: once at has come, after wake(), or sooner;
  // the time it returns at. The thread looks at its entries and its stop
  // token after every return, so the wait may end early but not much later
  // than 50 ms.
  virtual TimePoint waitUntil(std::unique_lock<std::mutex>& lock, TimePoint at) = 0;
  // Ends the wait under way; called with the scheduler's lock held.
  virtual void wake() = 0;
};

// The real clock, for one scheduler.
std::unique_ptr<SchedulerTime> systemSchedulerTime();

class JobScheduler : public std::enable_shared_from_this<JobScheduler> {
 public:
  using Job = std::function<void()>;

  // tasks runs the thread and the jobs; it must outlive the scheduler's
  // use. time is the system's unless given.
  static std::shared_ptr<JobScheduler> create(BackgroundTasks& tasks,
                                              std::shared_ptr<SchedulerTime> time = {});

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
  JobScheduler(BackgroundTasks& tasks, std::shared_ptr<SchedulerTime> time)
      : tasks_(tasks), time_(std::move(time)) {}
  void loop(std::stop_token stop);
  std::chrono::sys_seconds nowSeconds() const;

  // A firing's task that waits for its moment. Its own lock, so that the
  // moment wakes each waiting task by itself instead of a thousand of them
  // queueing for one lock.
  struct Waiting {
    enum class State { kWaiting, kGo, kCancelled };
    std::mutex mu;
    std::condition_variable cv;
    State state = State::kWaiting;
    void set(State s);
    // True once the moment came, false when cancelled or stopped.
    bool await(const std::stop_token& stop);
  };

  struct Entry {
    Schedule schedule;
    Job job;
    std::optional<std::chrono::sys_seconds> next;
    std::chrono::sys_seconds from{};   // the moment next was computed from
    std::shared_ptr<Waiting> waiting;  // the started task of next, if any
  };

  void fire(Entry& e, std::chrono::sys_seconds now);
  void startAhead(Entry& e);
  static void cancel(Entry& e);

  BackgroundTasks& tasks_;
  const std::shared_ptr<SchedulerTime> time_;
  // Guards everything below. A leaf below the task scheduler's lock: taken
  // inside it, and only the entries' Waiting locks (leaves as well) and the
  // time's are taken inside this one (BackgroundTasks::start may be called
  // under any lock).
  mutable std::mutex mu_;
  std::map<int, Entry> entries_;
  int lastId_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vq::cron
