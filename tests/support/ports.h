#pragma once
// Loopback ports for tests: a free one, and whether something listens on
// one.

#include <chrono>

namespace vq::test {

// A port that was free on every address a moment ago, from a range of this
// process's own outside the system's ports for outgoing connections, which
// no other test process hands out while this one lives; not the same twice
// in a row.
int freeLoopbackPort();
// True when a connection to 127.0.0.1:port is accepted.
bool portOpen(int port);
// Polls portOpen until it holds or the limit has passed.
bool waitPortOpen(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vq::test
