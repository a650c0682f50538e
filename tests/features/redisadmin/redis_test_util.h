#pragma once
// What the Redis endpoint tests share: the panel on a temporary root whose
// configuration names a Redis port (changed per test), and query escaping.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace vq::test {

// Every byte outside the unreserved set as %XX, so keys of any bytes reach
// the panel as they are.
inline std::string enc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class RedisPanel : public ::testing::Test {
 protected:
  void pointAt(int port, std::string password = {}) {
    std::lock_guard lock(panel.shared().mu);
    panel.shared().cfg.redis.port = port;
    panel.shared().cfg.redis.password = std::move(password);
  }

  TestServer panel;
  HttpClient c = panel.loggedInClient();
};

}  // namespace vq::test
