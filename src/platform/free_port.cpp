#include "platform/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

}  // namespace vq::platform
