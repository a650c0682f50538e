#include "support/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "platform/process.h"
#include "platform/process_extra.h"

namespace vq::test {

namespace {

// Ports are handed out below the systems' ranges for outgoing connections
// (Linux 32768-60999, Windows 49152-65535): a port the system picked for
// port 0 is soon given again, to another test's listener or to a client's
// connection, and a component that binds it a moment later fails with
// "address in use". Each process takes a slice of its own and goes through
// it in turn: a port is handed over some time before its server binds it,
// and in that time no other test process may hand it out too.
constexpr int kFirstPort = 20000;
constexpr int kSlices = 48;
constexpr int kSliceSize = 250;  // up to 32000

// No SO_REUSEADDR: a port with any socket on it, even one in TIME_WAIT, is
// passed over; the wildcard address stands for every address a component
// may bind.
bool bindable(const char* address, int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address),
                                          static_cast<unsigned short>(port));
  a.open(at.protocol(), ec);
  if (!ec) a.bind(at, ec);
  return !ec;
}

// A slice is held by listening on its first port (which is never handed
// out) until the process ends; harness.js holds its slices the same way,
// so browser tests and these never share one either. The slice the process
// id names is tried first, then the ones after it. -1: every slice is held.
int claimSlice() {
  namespace asio = boost::asio;
  static auto* io = new asio::io_context;  // kept, with the listener, to the end
  const int first = platform::currentProcessId() % kSlices;
  for (int i = 0; i < kSlices; ++i) {
    const int slice = (first + i) % kSlices;
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(kFirstPort + slice * kSliceSize));
    auto holder = std::make_unique<asio::ip::tcp::acceptor>(*io);
    boost::system::error_code ec;
    holder->open(at.protocol(), ec);
    if (!ec) holder->bind(at, ec);
    if (!ec) holder->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    // A child that outlived this process would hold the slice on.
    (void)platform::setNotInheritable(static_cast<std::intptr_t>(holder->native_handle()));
    (void)holder.release();
    return slice;
  }
  return -1;
}

}  // namespace

int freeLoopbackPort() {
  static std::mutex mu;
  static int next = -1;
  std::lock_guard lock(mu);
  static const int slice = claimSlice();
  // The slice's first port holds it: the others are handed out.
  constexpr int kOwn = kSliceSize - 1;
  if (next < 0) next = std::random_device{}() % kOwn;
  for (int tried = 0; slice >= 0 && tried < kOwn; ++tried) {
    const int port = kFirstPort + slice * kSliceSize + 1 + next;
    next = (next + 1) % kOwn;
    if (bindable("0.0.0.0", port) && bindable("127.0.0.1", port)) return port;
  }
  // No slice to be had, or the whole slice taken: the system's choice, as a
  // last resort.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool portOpen(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

bool waitPortOpen(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vq::test
