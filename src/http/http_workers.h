#pragma once
// The threads that run request handlers. A request is handed straight to a
// thread that waits for work (the one that waited least, so few threads
// stay warm), else a thread is started for it, up to a cap; past the cap
// requests queue for the next thread that is done (a handler may block for
// as long as an event stream lasts). Threads above a small floor end after
// a while without work, so a burst does not keep them.
//
// Each waiting thread sleeps on a signal of its own: a hand-off wakes
// exactly that thread, and the pool's lock is held only to pick it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vq::http {

struct WorkerLimits {
  std::size_t maxThreads = 256;
  std::size_t keepThreads = 4;  // never ended for idleness
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
};

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Set before the first submit.
  void setLimits(const WorkerLimits& limits);
  // False when no thread exists and none could be started, or after join:
  // the task was not taken and will never run.
  bool submit(std::function<void()> task);
  // Runs the tasks already queued, then ends every thread.
  void join();

 private:
  // One thread's place: what is handed to it, and the signal it waits on.
  // Whoever takes the worker from idle_ hands it a task, or stop.
  struct Worker {
    std::mutex mu;  // guards task, stop and sleeping
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
    bool sleeping = false;
    std::atomic<bool> handed{false};  // set (after task or stop) by hand()
    void hand(std::function<void()> t, bool stopIt);
    // True when something was handed within the limit (forever: no limit).
    bool await(std::chrono::milliseconds limit, bool forever);
  };

  void loop(std::shared_ptr<Worker> self);
  void run(std::function<void()>& task);
  // Joins the threads that ended for idleness; mu_ held.
  void reapLocked();

  std::mutex mu_;  // guards everything below
  WorkerLimits limits_;
  std::deque<std::function<void()>> tasks_;    // waiting for a thread
  std::vector<std::shared_ptr<Worker>> idle_;  // waiting for a task, most recent last
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // left loop(), not joined yet
  bool stopping_ = false;
};

}  // namespace vq::http
