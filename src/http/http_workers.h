#pragma once
// The threads that run request handlers. A thread is started whenever a
// request finds none waiting, up to a cap; past it requests queue for the
// next thread that is done (a handler may block for as long as an event
// stream lasts, or a client takes to send its body). Threads above a small
// floor end after a while without work, so a burst does not keep them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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
  // False when no thread exists and none could be started: the task was
  // not taken and will never run.
  bool submit(std::function<void()> task);
  // Runs the tasks already queued, then ends every thread.
  void join();

 private:
  void loop();
  // Joins the threads that ended for idleness; mu_ held.
  void reapLocked();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  WorkerLimits limits_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // left loop(), not joined yet
  std::size_t waiting_ = 0;         // threads blocked in cv_.wait
  bool stopping_ = false;
};

}  // namespace vq::http
