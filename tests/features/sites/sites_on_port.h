#pragma once
// The websites' tests against Debian's nginx: the panel with its components
// and requests to the sites on a port of their own.

#include <optional>
#include <string>

#include "support/service_fixture.h"

namespace vq::server::stacktest {

class SitesOnPort : public WithComponents {
 protected:
  test::HttpResponse fetch(const std::string& host, const std::string& path) {
    test::HttpRequest req;
    req.target = path;
    req.headers = {{"Host", host}};
    req.timeout = 10s;
    return test::sendRequest(static_cast<uint16_t>(sitePort), req);
  }

  // Nginx answers the new configuration once its workers have been
  // replaced, a moment after the reload signal.
  bool answers(const std::string& host, const std::string& path, int status,
               const std::string& part) {
    return eventually(
        [&] {
          auto res = fetch(host, path);
          return res.status == status && res.body.find(part) != std::string::npos;
        },
        15s, 100ms);
  }

  std::string errorLog() { return readAll(configCopy().logsDir(root) / "nginx-error.log"); }

  // A port of its own, none of the components' ports.
  int sitePort = 0;
  void pickSitePort() { sitePort = otherFreePort(); }

  // The components laid out, the site port picked and Nginx started
  // through the panel, whose client is c; nothing without nginx.
  void setUpWithNginx() {
    WithComponents::SetUp();
    if (HasFatalFailure() || !haveProgram("nginx")) return;
    pickSitePort();
    c.emplace(client());
    auto res = c->post("/api/services/nginx/start", "");
    ASSERT_EQ(res.status, 200) << res.body << "\n" << readAll(mgr->logFile("nginx"));
  }
  std::optional<test::HttpClient> c;
};

}  // namespace vq::server::stacktest
