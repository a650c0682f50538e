/*
 * A ring of window_ slots holds what has been handed over, and turn_ counts the items placed. A
 * caller passes waitRoom before deposit; one depositing thread at a time runs the placing while
 * the others just fill slots. Setting error_ wakes the waiters and empties the ring.
 */
#include "archive/in_order.h"

#include <utility>

namespace vq::archive {

InOrder::InOrder(std::size_t window, std::function<void()> onFail)
    : window_(window ? window : 1), onFail_(std::move(onFail)), ready_(window_) {}

bool InOrder::waitRoom(std::size_t item) {
  std::unique_lock lock(mu_);
  // With a window of 4 and turn 2, items up to 5 pass; item 6 would land in slot 2, which still
  // belongs to item 2.
  room_.wait(lock, [&] { return item < turn_ + window_ || error_; });
  return !error_;
}

void InOrder::failLocked(Error e, std::vector<Place>& dropped) {
  error_ = std::move(e);
  for (auto& slot : ready_) {
    if (slot) dropped.push_back(std::move(*slot));
    slot.reset();
  }
  room_.notify_all();
}

bool InOrder::deposit(std::size_t item, Place place) {
  std::vector<Place> dropped;  // staged files, removed outside the lock
  bool failedHere = false;
  {
    std::unique_lock lock(mu_);
    if (error_) return false;
    ready_[item % window_].emplace(std::move(place));
    if (placing_) return true;  // the thread placing now comes to it
    placing_ = true;
    while (!error_ && ready_[turn_ % window_]) {
      Place next = std::move(*ready_[turn_ % window_]);
      ready_[turn_ % window_].reset();
      // placing_ stays true while the lock is released, so no second thread starts placing and the
      // order holds.
      lock.unlock();
      Status st = next();
      next = nullptr;
      lock.lock();
      if (!st) {
        failLocked(st.error(), dropped);
        failedHere = true;
        break;
      }
      ++turn_;
      room_.notify_all();
    }
    placing_ = false;
  }
  dropped.clear();
  if (failedHere && onFail_) onFail_();
  return !failedHere;
}

void InOrder::abort(Error e) {
  std::vector<Place> dropped;
  {
    std::lock_guard lock(mu_);
    if (error_) return;
    failLocked(std::move(e), dropped);
  }
  dropped.clear();
  if (onFail_) onFail_();
}

std::optional<Error> InOrder::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace vq::archive
