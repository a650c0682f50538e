// A real Tomcat (Debian's, laid out by scripts/layout-components.sh and run
// by the service manager) serving an application uploaded through the API,
// dropping it when it is deleted into the recycle bin and serving it again
// once it is restored.

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fixtures/https_server.h"
#include "support/fixtures/php_tomcat.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// A page of Tomcat's own connector.
HttpResponse tomcatGet(int port, const std::string& path) {
  HttpRequest req;
  req.target = path;
  req.timeout = 10s;
  return sendRequest(static_cast<uint16_t>(port), req);
}

// Carries the transport error beside the status, so a failed assertion also explains a request
// that got no answer.
std::string shown(const HttpResponse& res) {
  return std::to_string(res.status) + " " + res.error + "\n" + res.body;
}

class TomcatReal : public WithComponents {};

TEST_F(TomcatReal, ServesAnUploadedWarUntilItIsDeletedAndAfterItIsRestored) {
  if (!findProgram("jar")) GTEST_SKIP() << "no jar program";
  const int tomcatPort = configCopy().tomcat.port;
  if (!mgr->installed("tomcat")) GTEST_SKIP() << "no Tomcat or no JDK";

  // The application, built with jar.
  const fs::path src = root / "war-src";
  writeAll(src / "index.html", "<p>hello from vq-war</p>\n");
  writeAll(src / "WEB-INF" / "web.xml",
           "<?xml version=\"1.0\"?>\n<web-app xmlns=\"https://jakarta.ee/xml/ns/jakartaee\" "
           "version=\"5.0\"/>\n");
  const fs::path war = root / "hello.war";
  // With -C and "." the entries are stored relative to war-src, so index.html and WEB-INF sit at
  // the top of the archive, where Tomcat looks for them.
  ASSERT_TRUE(shell("jar cf " + war.string() + " -C " + src.string() + " ."));

  {
    // The lock covers only the start; the block ends before the long wait and the API requests
    // below.
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("tomcat").has_value());
  }
  // A started process is not yet a listening one, so the port is awaited for up to 60 seconds.
  ASSERT_TRUE(vq::services::waitPort(tomcatPort, 60s).has_value())
      << readAll(mgr->logFile("tomcat"));

  auto c = client();
  const std::string boundary = "vqTomcatBoundary";
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hello.war\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      readAll(war) + "\r\n--" + boundary + "--\r\n";
  auto res = c.request("POST", "/api/tomcat/deploy", body,
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(c.get("/api/tomcat/apps").json()["running"], true);

  // Tomcat derives the context path from the archive's name, so hello.war answers under /hello/.
  // The page's text is checked, not just a status.
  const auto serving = [&] {
    return tomcatGet(tomcatPort, "/hello/").body.find("hello from vq-war") != std::string::npos;
  };
  // The upload's 200 does not show that Tomcat has deployed the archive, hence the polling.
  ASSERT_TRUE(eventually(serving, 60s, 250ms)) << shown(tomcatGet(tomcatPort, "/hello/"));

  res = c.del("/api/tomcat/apps/hello.war");
  ASSERT_EQ(res.status, 200) << res.body;
  // Asks for a real 404: checking only that the text is gone would also pass with Tomcat down.
  EXPECT_TRUE(
      eventually([&] { return tomcatGet(tomcatPort, "/hello/").status == 404; }, 60s, 250ms))
      << shown(tomcatGet(tomcatPort, "/hello/"));

  auto bin = c.get("/api/recycle").json();
  // Stops here unless the deleted archive is the only item, since the restore below takes its id
  // from entry 0.
  ASSERT_EQ(bin["items"].size(), 1u);
  EXPECT_EQ(bin["items"][0]["originalPath"], "java/webapps/hello.war");
  res = c.post("/api/recycle/restore",
               R"({"ids":[")" + std::string(bin["items"][0]["id"]) + R"("]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(eventually(serving, 60s, 250ms)) << shown(tomcatGet(tomcatPort, "/hello/"));
}

}  // namespace
}  // namespace vq::test
