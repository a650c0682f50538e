#include "http/http_workers.h"

#include <system_error>

#include "util/log.h"

namespace vq::http {

void WorkerPool::setLimits(const WorkerLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  if (limits_.maxThreads < 1) limits_.maxThreads = 1;
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  reapLocked();
  tasks_.push_back(std::move(task));
  // Every queued task needs a waiting thread of its own: one woken for an
  // earlier task may not have taken it yet.
  if (tasks_.size() <= waiting_) {
    cv_.notify_one();
    return true;
  }
  if (threads_.size() >= limits_.maxThreads) return true;
  try {
    std::thread t([this] { loop(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    // Out of threads: a running thread takes the task when it is done.
    logf("http: cannot start a handler thread: {}", e.what());
    if (threads_.empty()) {
      tasks_.pop_back();
      return false;
    }
  }
  return true;
}

void WorkerPool::join() {
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
    ended.swap(ended_);
  }
  for (auto& [id, t] : threads) t.join();
  for (auto& t : ended) t.join();
}

void WorkerPool::reapLocked() {
  // A thread in ended_ has let go of mu_ for good and is only returning.
  for (auto& t : ended_) t.join();
  ended_.clear();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // A task that throws ends itself, never the thread or the process.
      try {
        task();
      } catch (const std::exception& e) {
        logf("http: worker task failed: {}", e.what());
      } catch (...) {
        logf("http: worker task failed");
      }
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++waiting_;
    bool idle = cv_.wait_for(lock, limits_.idleTimeout) == std::cv_status::timeout;
    --waiting_;
    if (idle && tasks_.empty() && !stopping_ && threads_.size() > limits_.keepThreads) {
      auto it = threads_.find(std::this_thread::get_id());
      if (it != threads_.end()) {
        ended_.push_back(std::move(it->second));
        threads_.erase(it);
        return;
      }
    }
  }
}

}  // namespace vq::http
