#pragma once
// Waiting in tests for what happens on another thread or in another
// process.

#include <chrono>
#include <thread>

namespace vq::test {

// Polls cond until it holds (true) or the limit has passed; the last look
// comes after the limit, so a slow machine gets its full time.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace vq::test
