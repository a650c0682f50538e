#pragma once
// Values taken from the shared configuration for answers that must not wait
// for its lock: the session query runs on a network thread, and neither it
// nor the overview may queue behind a save that holds the lock while Nginx
// tests and reloads. Whenever the lock is free the values are taken afresh;
// while someone holds it, the values of the last time are answered.
//
// Lock order: the configuration lock, then the snapshot's own.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "config/config.h"

namespace vq::config {

template <class T>
class Snapshot {
 public:
  // Builds the values under the configuration lock. `last` is what was
  // answered before (null the first time); returning it unchanged keeps
  // work that only a change needs done again.
  using Take =
      std::function<std::shared_ptr<const T>(const Config&, const std::shared_ptr<const T>& last)>;

  Snapshot(Shared& shared, Take take) : shared_(shared), take_(std::move(take)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Waits for the configuration lock only when no value was ever taken.
  std::shared_ptr<const T> get() {
    std::unique_lock cfgLock(shared_.mu, std::try_to_lock);
    if (!cfgLock.owns_lock()) {
      if (auto last = current()) return last;
      cfgLock.lock();
    }
    auto next = take_(shared_.cfg, current());
    std::lock_guard lock(mu_);
    last_ = next;
    return next;
  }

 private:
  std::shared_ptr<const T> current() {
    std::lock_guard lock(mu_);
    return last_;
  }

  Shared& shared_;
  Take take_;
  std::mutex mu_;  // guards last_
  std::shared_ptr<const T> last_;
};

}  // namespace vq::config
