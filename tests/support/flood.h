#pragma once
// Many requests at once, as a flood from one or many loopback addresses
// sends them.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace vq::test {

// Posts "{}" without a session to target(i) for each i below count, each on
// a connection of its own from the loopback address from(i), on `threads`
// threads; the number of requests answered.
inline int postEach(uint16_t port, int count, const std::function<std::string(int)>& from,
                    const std::function<std::string(int)>& target, int threads = 16) {
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; t++) {
    senders.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        HttpClient c(port);
        c.connectFrom(from(i));
        if (c.post(target(i), "{}").status != 0) answered++;
      }
    });
  }
  for (auto& s : senders) s.join();
  return answered;
}

}  // namespace vq::test
