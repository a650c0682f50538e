// The group a client address is counted in; apart from audit.cpp so that
// only this file reads the address parser's headers.

#include <boost/asio/ip/address.hpp>

#include "auditlog/audit.h"

namespace vq::auditlog {

std::string clientKey(std::string_view ip) {
  namespace ip_ = boost::asio::ip;
  // Windows' parser also takes "[::1]"; the key is of a bare address only,
  // whatever the system.
  if (ip.find_first_of("[]") != std::string_view::npos) return std::string(ip);
  boost::system::error_code ec;
  auto addr = ip_::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (addr.is_v4()) return addr.to_v4().to_string();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vq::auditlog
