// A real Tomcat (Debian's, laid out by scripts/layout-components.sh and run
// by the service manager) serving an application uploaded through the API,
// dropping it when it is deleted into the recycle bin and serving it again
// once it is restored.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fixtures/https_server.h"
#include "fixtures/managed_server.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// The test drives the panel through its HTTP API and checks the effect from outside, by asking
// Tomcat itself over a raw socket. One port number ties the two sides together: it goes into the
// panel's configuration and into every direct request. Changes reach Tomcat some time after the
// API has answered, so its replies are polled against a deadline. The steps build on each other:
// the deletion yields the one recycled item whose id the restore sends back.
int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Returns the raw reply, status line and headers included, or an empty string when the connection
// fails, so a poll simply sees no match. HTTP/1.0 without keep-alive makes the server close after
// its answer, which ends the read loop.
std::string plainGet(int port, const std::string& path) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string resp;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    resp.append(buf, n);
  }
  return resp;
}

template <class F>
bool within(std::chrono::seconds limit, F f) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(250ms);
  }
  // A last try, so a condition that came true during the final sleep still counts.
  return f();
}

TEST(TomcatReal, ServesAnUploadedWarUntilItIsDeletedAndAfterItIsRestored) {
  if (!haveProgram("jar")) GTEST_SKIP() << "no jar program";
  const int port = freePort();
  ManagedServer panel([&](config::Config& c) { c.tomcat.port = port; });
  const std::string script = std::string(VQ_SOURCE_DIR) + "/scripts/layout-components.sh";
  ASSERT_TRUE(shell("/bin/sh " + script + " " + panel.root().string()));
  if (!panel.mgr().Installed("tomcat")) GTEST_SKIP() << "no Tomcat or no JDK";

  // The application, built with jar.
  const fs::path src = panel.root() / "war-src";
  writeText(src / "index.html", "<p>hello from vq-war</p>\n");
  writeText(src / "WEB-INF" / "web.xml",
            "<?xml version=\"1.0\"?>\n<web-app xmlns=\"https://jakarta.ee/xml/ns/jakartaee\" "
            "version=\"5.0\"/>\n");
  const fs::path war = panel.root() / "hello.war";
  // With -C the entries are relative to war-src, which puts WEB-INF at the top of the archive.
  ASSERT_TRUE(shell("jar cf " + war.string() + " -C " + src.string() + " ."));

  {
    // Held for the start alone, not through the wait of up to 60 s.
    std::lock_guard lock(panel.shared().mu);
    ASSERT_TRUE(panel.mgr().Start("tomcat").has_value());
  }
  ASSERT_TRUE(services::WaitPort(port, 60s).has_value())
      << slurpFile(panel.mgr().logFile("tomcat"));

  auto c = panel.client();
  const std::string boundary = "vqTomcatBoundary";
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hello.war\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      slurpFile(war) + "\r\n--" + boundary + "--\r\n";
  auto res = c.request("POST", "/api/tomcat/deploy", body,
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(c.get("/api/tomcat/apps").json()["running"], true);

  // Tomcat derives the path /hello from the file name hello.war. The page text is matched because
  // an error page is a reply too.
  const auto serving = [&] {
    return plainGet(port, "/hello/").find("hello from vq-war") != std::string::npos;
  };
  ASSERT_TRUE(within(60s, serving)) << plainGet(port, "/hello/");

  res = c.del("/api/tomcat/apps/hello.war");
  ASSERT_EQ(res.status, 200) << res.body;
  // A refused connection gives an empty string and fails this check, so Tomcat must still be
  // answering.
  EXPECT_TRUE(within(60s, [&] { return plainGet(port, "/hello/").starts_with("HTTP/1.1 404"); }))
      << plainGet(port, "/hello/");

  auto bin = c.get("/api/recycle").json();
  ASSERT_EQ(bin["items"].size(), 1u);
  EXPECT_EQ(bin["items"][0]["originalPath"], "java/webapps/hello.war");
  res = c.post("/api/recycle/restore",
               R"({"ids":[")" + std::string(bin["items"][0]["id"]) + R"("]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(within(60s, serving)) << plainGet(port, "/hello/");
}

}  // namespace
}  // namespace vq::test
