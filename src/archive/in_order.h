#pragma once
// Items of an archive staged side by side by several threads and put in
// their place one at a time, in the archive's order. Whoever hands over
// the item whose turn it is places it, and then every item after it that
// is ready, so that no thread waits for another's turn item by item: a
// hand-over between threads costs a wake-up, which on a busy machine takes
// longer than placing a small file. Threads wait only when they run too
// far ahead of the turn (a window of items, each holding a staged file).

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.h"

namespace vq::archive {

class InOrder {
 public:
  using Place = std::move_only_function<Status()>;

  // onFail runs once, on the thread that met the first failure, outside
  // the lock (a writer then drops its queued work).
  explicit InOrder(std::size_t window, std::function<void()> onFail = {});

  // Waits until item lies within the window from the turn; false once the
  // placing has failed.
  bool waitRoom(std::size_t item);

  // Hands over how item is placed (each item exactly once, within the
  // window). False once the placing has failed: place is dropped then, as
  // are the items still waiting when the failure comes.
  bool deposit(std::size_t item, Place place);

  // Ends the placing with e unless it has failed already.
  void abort(Error e);

  // The first failure in the items' order.
  std::optional<Error> error() const;

 private:
  void failLocked(Error e, std::vector<Place>& dropped);

  const std::size_t window_;
  std::function<void()> onFail_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::optional<Place>> ready_;  // item % window
  std::size_t turn_ = 0;
  bool placing_ = false;
  std::optional<Error> error_;
};

}  // namespace vq::archive
