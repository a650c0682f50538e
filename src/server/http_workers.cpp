#include "server/http_workers.h"

namespace vq::server {

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task needs a waiting thread of its own: one woken for an
  // earlier task may not have taken it yet.
  if (tasks_.size() <= waiting_) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { loop(); });
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++waiting_;
    cv_.wait(lock);
    --waiting_;
  }
}

}  // namespace vq::server
