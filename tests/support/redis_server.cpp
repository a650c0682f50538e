/*
 * Starts redis-server as a child process on a free loopback port and waits until that port
 * answers.
 */
#include "support/redis_server.h"

#include "support/files.h"
#include "support/ports.h"

namespace vq::test {

bool RedisServer::start(const std::vector<std::string>& extra) {
  auto exe = findProgram("redis-server");
  if (!exe) return false;
  port_ = freeLoopbackPort();
  std::vector<std::string> args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                   "",       "--daemonize",         "no"};
  // Extra arguments must not name another --port: the wait below and addr() both rely on port_.
  args.insert(args.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(*exe, std::move(args));
  if (!child_->started()) return false;
  return child_->waitPort(port_, std::chrono::seconds(10));
}

}  // namespace vq::test
