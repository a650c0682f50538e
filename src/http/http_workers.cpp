#include "http/http_workers.h"

#include <algorithm>
#include <system_error>

#include "util/log.h"

namespace vq::http {

namespace {

// Looks at a worker's hand-off this many times before it sleeps: under
// load the next request comes within microseconds, and finding it awake
// saves two trips through the kernel.
constexpr int kSpins = 2000;

}  // namespace

void WorkerPool::Worker::hand(std::function<void()> t, bool stopIt) {
  std::unique_lock lock(mu);
  task = std::move(t);
  stop = stopIt;
  handed.store(true, std::memory_order_release);
  if (!sleeping) return;
  lock.unlock();
  cv.notify_one();
}

bool WorkerPool::Worker::await(std::chrono::milliseconds limit, bool forever) {
  for (int i = 0; i < kSpins; ++i) {
    if (handed.load(std::memory_order_acquire)) {
      handed.store(false, std::memory_order_relaxed);
      return true;
    }
  }
  std::unique_lock lock(mu);
  auto ready = [&] { return handed.load(std::memory_order_acquire); };
  sleeping = true;
  bool got = true;
  if (forever) {
    cv.wait(lock, ready);
  } else {
    got = cv.wait_for(lock, limit, ready);
  }
  sleeping = false;
  if (got) handed.store(false, std::memory_order_relaxed);
  return got;
}

void WorkerPool::setLimits(const WorkerLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  if (limits_.maxThreads < 1) limits_.maxThreads = 1;
}

bool WorkerPool::submit(std::function<void()> task) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    reapLocked();
    if (!idle_.empty()) {
      worker = std::move(idle_.back());
      idle_.pop_back();
    } else if (threads_.size() >= limits_.maxThreads) {
      tasks_.push_back(std::move(task));
      return true;
    } else {
      try {
        auto fresh = std::make_shared<Worker>();
        fresh->task = std::move(task);
        std::thread t([this, fresh] { loop(fresh); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
        return true;
      } catch (const std::system_error& e) {
        // Out of threads: a running thread takes the task when it is done.
        logf("http: cannot start a handler thread: {}", e.what());
        if (threads_.empty()) return false;
        tasks_.push_back(std::move(task));
        return true;
      }
    }
  }
  worker->hand(std::move(task), false);
  return true;
}

void WorkerPool::join() {
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : idle_) w->hand(nullptr, true);
    idle_.clear();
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

void WorkerPool::run(std::function<void()>& task) {
  // A task that throws ends itself, never the thread or the process.
  try {
    task();
  } catch (const std::exception& e) {
    logf("http: worker task failed: {}", e.what());
  } catch (...) {
    logf("http: worker task failed");
  }
  task = nullptr;
}

void WorkerPool::loop(std::shared_ptr<Worker> self) {
  std::function<void()> task = std::move(self->task);
  auto handedTask = [&] {
    std::lock_guard lock(self->mu);
    task = std::move(self->task);
    return !self->stop;
  };
  for (;;) {
    if (task) run(task);
    {
      std::lock_guard lock(mu_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(self);
    }
    if (self->await(limits_.idleTimeout, false)) {
      if (!handedTask()) return;
      continue;
    }
    // Idle for long: end, unless a hand-off to this thread is under way
    // (then it comes at once) or the floor is reached.
    std::unique_lock lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it == idle_.end()) {
      lock.unlock();
      self->await(limits_.idleTimeout, true);
      if (!handedTask()) return;
      continue;
    }
    if (threads_.size() <= limits_.keepThreads || stopping_) {
      idle_.erase(it);
      continue;  // back onto idle_ at the top, after the queue is looked at
    }
    idle_.erase(it);
    auto t = threads_.find(std::this_thread::get_id());
    if (t != threads_.end()) {
      ended_.push_back(std::move(t->second));
      threads_.erase(t);
    }
    return;
  }
}

}  // namespace vq::http
