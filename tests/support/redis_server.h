#pragma once
// A real redis-server on a free loopback port, owned by the test and always
// ended with it.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vq::test {

// Without persistence unless extra arguments ask for it.
class RedisServer {
 public:
  // False when redis-server is not installed or does not come up.
  bool start(const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  ChildProcess& child() { return *child_; }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace vq::test
