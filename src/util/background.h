#pragma once
// The owner of background work: every thread that runs beside the request
// workers (the panel restart, the session sweeper, the service manager's
// process waiters, version probes and delayed start, the service host's
// child waiter) is started through a BackgroundTasks, which hands it a stop
// token and, when its owner ends, asks it to stop and joins it, so no task
// outlives the objects it uses. The one detached thread is the Windows
// service's dispatcher (platform/win32/service.cpp), which nothing can cut
// short; it uses only the dispatcher's own static state.
//
// A task that waits does so through sleepFor, or a wait of its own that
// looks at its stop token every 50 ms at most, so that a stop ends the wait
// soon; a task busy with work it cannot cut short (a component start) is
// joined when that work is done. (No wait on the stop token itself: the
// stop callback can leave the waiter on a semaphore whose wake-up the C++
// library of the Windows build loses.)

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vq {

class BackgroundTasks {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  BackgroundTasks() = default;
  ~BackgroundTasks() { stopAndJoin(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs task on a thread of its own. An exception that leaves it is caught
  // there and logged with the task's name. Once stopAndJoin has begun, or
  // when the system gives no thread, nothing runs and the answer is false.
  bool start(std::string name, Task task);

  // Asks every task to stop and waits until each has returned; later starts
  // are refused. Not to be called from one of the owner's own tasks.
  void stopAndJoin();

  // Tasks that have not returned yet.
  std::size_t runningCount() const;

 private:
  struct Running {
    std::string name;
    std::jthread thread;
    bool done = false;  // set by the task's thread under mu_ as its last step
  };

  // Joins and forgets the tasks that have returned. Requires mu_.
  void reapLocked();

  // Guards stopping_ and tasks_. A leaf lock: start may be called under any
  // other lock (the service manager's table lock), and nothing is taken under it.
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::list<Running> tasks_;
};

// Waits for d, or less when a stop is requested; true when the whole time
// passed without one.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

// Asks done, then again every step, until it answers true or limit has
// passed; its last answer.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step);

}  // namespace vq
