#include "platform/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/os.h"

namespace vq::platform {

Result<int> freeLoopbackPort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (ec) return failf("无法取得空闲端口: {}", ec.message());
  return static_cast<int>(acceptor.local_endpoint(ec).port());
}

bool loopbackPortFree(int port) {
  namespace asio = boost::asio;
  if (port < 1 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"),
                                   static_cast<unsigned short>(port));
  acceptor.open(at.protocol(), ec);
  // As servers open it on POSIX (the JVM does): a closed connection's
  // TIME_WAIT does not count, a listener or a live socket does. Windows'
  // option of that name would take the port over instead.
  if (!ec && !isWindows()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  return !ec;
}

}  // namespace vq::platform
