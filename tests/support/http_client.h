#pragma once
// A small blocking HTTP/1.1 client for tests that talk to the real server on
// loopback, and a fixture that runs a Server on a temporary root and port 0.
//
//   vq::test::TestServer ts;                      // running, port chosen by the system
//   auto c = ts.loggedInClient();                 // cookie vq_sid and the CSRF token set
//   auto res = c.post("/api/sites", R"({"name":"a"})");
//   EXPECT_EQ(res.status, 200);
//   EXPECT_EQ(res.json()["ok"], true);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace vq::test {

namespace fs = std::filesystem;

struct HttpResponse {
  int status = 0;     // 0 when the request could not be sent or no answer came
  std::string error;  // transport failure, empty otherwise
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // First value of a header (name without regard to case); empty when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body parsed as one JSON document (null when it does not parse).
  json::Value json() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // sent as is: escapes and doubled slashes reach the server
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendBody = false;  // Content-Length also for an empty body
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The loopback address to connect from ("127.0.0.2"), so that one test
  // can be several clients to the server; the system's choice when empty.
  // An IPv6 one for a server that listens on IPv6 (`to`).
  std::string from;
  // The server's address; 127.0.0.1 when empty.
  std::string to;
};

// One request on a fresh connection to 127.0.0.1:port, or req.to
// ("Connection: close").
HttpResponse sendRequest(uint16_t port, const HttpRequest& req);

// A client that keeps the session cookie and the CSRF token: every request
// carries "Cookie: vq_sid=..." when set, and every method but GET and HEAD
// carries X-CSRF-Token when a token is set. Set-Cookie answers update the
// cookie.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}

  HttpResponse request(std::string method, std::string target, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {});
  HttpResponse get(std::string target) { return request("GET", std::move(target)); }
  HttpResponse head(std::string target) { return request("HEAD", std::move(target)); }
  HttpResponse post(std::string target, std::string body = "{}") {
    return request("POST", std::move(target), std::move(body));
  }
  HttpResponse put(std::string target, std::string body = "{}") {
    return request("PUT", std::move(target), std::move(body));
  }
  HttpResponse del(std::string target, std::string body = {}) {
    return request("DELETE", std::move(target), std::move(body));
  }

  void setSession(std::string sid, std::string csrf) {
    sid_ = std::move(sid);
    csrf_ = std::move(csrf);
  }
  const std::string& sid() const { return sid_; }
  const std::string& csrf() const { return csrf_; }
  uint16_t port() const { return port_; }
  // Every later request connects from this loopback address (HttpRequest::from).
  void connectFrom(std::string address) { from_ = std::move(address); }
  // Every later request goes to this address of the server (HttpRequest::to).
  void connectTo(std::string address) { to_ = std::move(address); }

 private:
  uint16_t port_;
  std::string sid_;
  std::string csrf_;
  std::string from_;
  std::string to_;
};

// A raw TCP connection for tests of the transport itself: half-sent
// headers, pipelined requests, streams read piece by piece.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes);
  // Reads until `needle` has arrived (true), the peer closed or the time ran
  // out (false). Everything read so far is in received().
  bool readUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads until the peer closes (true) or the time runs out (false).
  bool readUntilClosed(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }
  // Ends the sending side only (shutdown SHUT_WR); answers can still come.
  void shutdownSend();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  bool closedByPeer_ = false;
  std::string received_;
};

// A Server on a temporary root, bound to 127.0.0.1 on a port the system
// picks, running run() on a thread of its own until the fixture ends.
class TestServer {
 public:
  struct Options {
    // Called on the configuration before Server::create (under no lock).
    std::function<void(config::Config&)> configure;
    // Called on the transport settings before run().
    std::function<void(server::TransportOptions&)> transport;
    // Called after Server::create and before run(); may add routes with
    // Server::addRoutesForTest.
    std::function<void(server::Server&)> beforeRun;
    // The route table; every feature's routes when unset.
    server::Server::Registrar routes = {};
  };

  TestServer();
  explicit TestServer(Options opts);
  ~TestServer();

  uint16_t port() const { return port_; }
  server::Server& server() { return *server_; }
  config::Shared& shared() { return shared_; }
  const fs::path& root() const { return root_.path(); }

  // A client without a session.
  HttpClient client() { return HttpClient(port_); }
  // A client with a fresh session of the configured administrator in the
  // store (cookie and CSRF token set), as a login would leave it.
  HttpClient loggedInClient();

  // Stops the server now (the destructor does it too).
  void stop();

 private:
  TempDir root_;
  config::Shared shared_;
  std::unique_ptr<server::Server> server_;
  std::thread runner_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace vq::test
