#pragma once
// The threads that run request handlers. A thread is started whenever a
// request finds none waiting, so no request ever waits for another (a
// handler may block for as long as an event stream lasts); threads stay
// until the pool is joined.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vq::server {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Runs the tasks already queued, then ends every thread.
  void join();

 private:
  void loop();

  std::mutex mu_;  // guards tasks_, threads_, waiting_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads blocked in cv_.wait
  bool stopping_ = false;
};

}  // namespace vq::server
