#pragma once
// The service manager's background work: every thread it starts (process
// waiters, version probes, the delayed start) is one of these. When the
// manager goes, each is told to stop and joined, so none outlives it; a
// task watches its stop token wherever it waits.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vq::services {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { stopAndJoin(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a thread of its own; false (and fn never runs) once the
  // stop has begun. Finished tasks are joined here, so the list stays short.
  bool start(std::function<void(std::stop_token)> fn);
  // Tells every task to stop and waits for each; later starts are refused.
  // Never called from a task.
  void stopAndJoin();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // A leaf lock: taken under the manager's table lock, never the other way.
  std::mutex mu_;
  std::list<Task> tasks_;  // GUARDED_BY(mu_)
  bool stopping_ = false;  // GUARDED_BY(mu_)
};

}  // namespace vq::services
