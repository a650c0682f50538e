#pragma once
// Loopback ports for tests: one the system picks, and whether something
// listens on one.

#include <chrono>

namespace vq::test {

// A port that was free on 127.0.0.1 a moment ago (the system's choice for
// port 0).
int freeLoopbackPort();
// True when a connection to 127.0.0.1:port is accepted.
bool portOpen(int port);
// Polls portOpen until it holds or the limit has passed.
bool waitPortOpen(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vq::test
