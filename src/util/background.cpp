#include "util/background.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "util/log.h"

namespace vq {

namespace {

// Runs the task and drops it before the caller marks it done, so nothing of
// it is left to destroy once its owner may join it.
void runTask(const std::string& name, BackgroundTasks::Task task, std::stop_token stop) {
  try {
    task(std::move(stop));
  } catch (const std::exception& e) {
    logf("后台任务 {} 异常结束: {}", name, e.what());
  } catch (...) {
    logf("后台任务 {} 异常结束", name);
  }
}

}  // namespace

bool BackgroundTasks::start(std::string name, Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reapLocked();
  bool added = false;
  // The thread is started under mu_, so it finds its entry in place; the
  // entry stays until the thread has been joined.
  try {
    Running& r = tasks_.emplace_back();
    added = true;
    r.name = std::move(name);
    r.thread = std::jthread([this, &r, task = std::move(task)](std::stop_token stop) mutable {
      runTask(r.name, std::move(task), std::move(stop));
      std::lock_guard done(mu_);
      r.done = true;
    });
  } catch (const std::exception& e) {
    // No thread to be had (the system's limit, or memory): the caller goes
    // on without it, as after a stop.
    logf("后台任务 {} 无法启动: {}", added ? tasks_.back().name : name, e.what());
    if (added) tasks_.pop_back();
    return false;
  }
  return true;
}

void BackgroundTasks::stopAndJoin() {
  std::list<Running> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& r : tasks_) r.thread.request_stop();
    all.splice(all.end(), tasks_);
  }
  // Joined outside the lock: a task that ends takes it to mark itself done.
  for (auto& r : all) {
    if (r.thread.joinable()) r.thread.join();
  }
}

std::size_t BackgroundTasks::runningCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : tasks_) n += r.done ? 0 : 1;
  return n;
}

void BackgroundTasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Done is its thread's last step under mu_: the join waits at most for
    // the thread to leave the lock.
    it->thread.join();
    it = tasks_.erase(it);
  }
}

bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  // Polled in short slices, with no stop callback: a callback that the
  // stopping thread runs while this one leaves its wait makes the waiter
  // wait on a semaphore, and the C++ library of the Windows build can lose
  // that wake-up for good (a stop under Wine hung there). A stop costs at
  // most one slice.
  constexpr std::chrono::milliseconds kSlice{50};
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    std::this_thread::sleep_for(std::min(left + std::chrono::milliseconds(1), kSlice));
  }
  return false;
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vq
