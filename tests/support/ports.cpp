#include "support/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <random>
#include <thread>

#include "platform/process_extra.h"

namespace vq::test {

namespace {

// Ports are handed out below the systems' ranges for outgoing connections
// (Linux 32768-60999, Windows 49152-65535): a port the system picked for
// port 0 is soon given again, to another test's listener or to a client's
// connection, and a component that binds it a moment later fails with
// "address in use". Each process takes its own slice, chosen by its id, so
// tests run side by side by ctest do not meet, and goes through it in turn.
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

}  // namespace

int freeLoopbackPort() {
  static std::mutex mu;
  static int next = -1;
  std::lock_guard lock(mu);
  const int slice = platform::currentProcessId() % kSlices;
  if (next < 0) next = std::random_device{}() % kSliceSize;
  for (int tried = 0; tried < kSliceSize; ++tried) {
    const int port = kFirstPort + slice * kSliceSize + next;
    next = (next + 1) % kSliceSize;
    if (bindable("0.0.0.0", port) && bindable("127.0.0.1", port)) return port;
  }
  // The whole slice taken: the system's choice, as a last resort.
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
