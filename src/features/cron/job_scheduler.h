#pragma once
// Starts jobs at the times their schedule expressions name. One thread (a
// task of the owner's BackgroundTasks) keeps the entries; every firing runs
// its job in a task of its own, so runs of one entry may overlap and a slow
// job delays nothing. The thread never sleeps longer than a second at a
// time and reads the wall clock and the host's zone each time it wakes. A
// wall clock set forward or back (it moved more than a steady clock did)
// has every entry's next firing computed again from the new clock: each
// fires at its next time by that clock. Set forward by less than three
// hours, an entry of a fixed time (minute and hour given) that the step
// went over fires once at once, as classic cron does; what a step skips
// otherwise is not made up, and the panel's log says what was skipped. A
// change of the host's zone has every entry's next firing computed again
// in the new zone from the moment it was seen. A thread that wakes late (a
// busy machine) still fires what came due meanwhile, once.
//
// A firing's task is started shortly before its moment and waits for it,
// so that a thousand entries due at one minute find their threads ready:
// starting a thread takes the scheduler's one thread a while, and once the
// first runs have begun it competes with all of them. A preparing job uses
// that time itself: it makes ready what it can (a process) and then waits
// for the moment.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/cron/cron_expr.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::features::cron {

// The job scheduler's sense of time: the wall clock, and how its thread
// waits for a moment of it. The system's reads the real clock; a test gives
// one whose time moves only when the test says so.
class SchedulerTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using SteadyPoint = std::chrono::steady_clock::time_point;
  virtual ~SchedulerTime() = default;
  virtual TimePoint now() = 0;
  // A clock that moves at the pace of time and is never set: how far the
  // wall clock moved beyond it is how far it was set forward or back.
  virtual SteadyPoint steadyNow() = 0;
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

  // One firing, as its preparing job sees it.
  class Firing {
   public:
    // True while the moment is still to come and the firing stands.
    virtual bool pending() = 0;
    // Has start called at the moment itself, on the scheduler's thread
    // before this task is woken: for a step that must not wait until the
    // task is given a processor, which a thousand runs begun at the same
    // moment compete for. It runs under the scheduler's lock and must be
    // short. False, and start dropped, when the moment has come already or
    // the firing was cancelled: the job then does that step itself.
    virtual bool atMoment(std::function<void()> start) = 0;
    // Waits for the firing's moment: true once it has come (at once for a
    // task started at or after it), false when the firing was cancelled
    // first (its entry removed, the scheduler stopped, the clock set back).
    virtual bool awaitMoment() = 0;

   protected:
    ~Firing() = default;
  };
  // Called on the firing's task as soon as that starts, which may be
  // shortly before the moment; it runs its work once awaitMoment() says so,
  // and undoes what it made ready when it says no.
  using PreparingJob = std::function<void(Firing&)>;

  // tasks runs the thread and the jobs; it must outlive the scheduler's
  // use. time is the system's unless given.
  static std::shared_ptr<JobScheduler> create(BackgroundTasks& tasks,
                                              std::shared_ptr<SchedulerTime> time = {});

  // Parses spec in the host's zone and adds an entry: its identifier (1 and
  // up) or the parser's error. Entries added before start fire after it.
  // label names the entry in the panel's log (a clock step's skipped runs).
  Result<int> add(std::string_view spec, Job job, std::string label = {});
  // The same for a job that prepares.
  Result<int> addPreparing(std::string_view spec, PreparingJob job, std::string label = {});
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
    std::mutex mu;  // a leaf but for what start takes
    std::condition_variable cv;
    State state = State::kWaiting;
    std::function<void()> start;  // called as the state becomes kGo
    bool started = false;         // start was called
    // The first change from kWaiting counts; later ones do nothing.
    void set(State s);
    bool keepStart(std::function<void()> f);
    bool pending(const std::stop_token& stop);
    // True once the moment came, false when cancelled or stopped.
    bool await(const std::stop_token& stop);
  };

  struct Entry {
    Schedule schedule;
    PreparingJob job;
    std::string label;
    std::optional<std::chrono::sys_seconds> next;
    std::chrono::sys_seconds from{};   // the moment next was computed from
    std::shared_ptr<Waiting> waiting;  // the started task of next, if any
  };

  void fire(Entry& e, std::chrono::sys_seconds now);
  // The wall clock moved by set (more than a correction) to now.
  void clockSet(SchedulerTime::TimePoint::duration set, std::chrono::sys_seconds now);
  // The host's zone changed between was and now.
  void zoneChanged(std::chrono::sys_seconds was);
  void startAhead(Entry& e);
  static void cancel(Entry& e);

  BackgroundTasks& tasks_;
  const std::shared_ptr<SchedulerTime> time_;
  // Guards everything below. A leaf below the task scheduler's lock: taken
  // inside it, and only the entries' Waiting locks, the time's and the
  // zone's (platform::refreshLocalTimeZone) are taken inside this one (BackgroundTasks::start may
  // be called under any lock). A Waiting lock is a leaf but for the start a job gave it, which
  // takes no lock of the scheduler's.
  mutable std::mutex mu_;
  std::map<int, Entry> entries_;
  int lastId_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::uint64_t zoneGeneration_ = 0;  // the host zone's the entries were computed in
  // The wall and steady clocks as start read them.
  std::pair<SchedulerTime::TimePoint, SchedulerTime::SteadyPoint> startedAt_;
};

}  // namespace vq::features::cron
