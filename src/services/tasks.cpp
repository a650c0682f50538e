/*
 * Each task gets a thread and a shared done flag, by which a later start finds and joins the
 * finished ones.
 */
#include "services/tasks.h"

namespace vq::services {

bool Tasks::start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.remove_if([](Task& t) { return t.done->load(); });  // jthread joins on destruction
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                          fn(stop);
                          done->store(true);
                        }),
                        done});
  return true;
}

void Tasks::stopAndJoin() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joined outside the lock, so a task calling start meanwhile gets false instead of a deadlock.
    all.swap(tasks_);
  }
  // All are asked before the first join, so they wind down together.
  for (auto& t : all) t.thread.request_stop();
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace vq::services
