#pragma once
// The account the login tests of this folder give the panel.

#include <string>

#include "auth/password.h"
#include "support/http_client.h"

namespace vq::test {

// The administrator "admin" with the given password.
inline TestServer::Options adminAccount(std::string password) {
  TestServer::Options o;
  o.configure = [password = std::move(password)](vq::config::Config& c) {
    c.admin.username = "admin";
    c.admin.passwordHash = "md5:" + auth::hashMD5(password);
  };
  return o;
}

}  // namespace vq::test
