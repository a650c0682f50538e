/*
 * Blocking HTTP for tests, built on asynchronous Beast operations that runStep drives to their end
 * one at a time. HttpClient adds its session and addresses to an HttpRequest and hands it to
 * sendRequest, which opens a connection per call and reports connect, write and read failures as
 * status 0 with an error text. RawConnection keeps one connection open and gathers what arrives in
 * received_ across calls. TestServer configures a server, runs it on a second thread and joins
 * that thread in stop().
 */
#include "support/http_client.h"
#include "routes/routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vq::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Runs one asynchronous step to its end on a private io context, so the
// stream's expiry bounds every step.
template <class Start>
beast::error_code runStep(net::io_context& ioc, Start start) {
  beast::error_code result = net::error::would_block;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once its work is done; without restart() the next step on the
  // same context would return at once with its handler not called.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

// An absent header and one with an empty value both give an empty string; hasHeader tells them
// apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

json::Value HttpResponse::json() const {
  auto v = json::parse(body);
  return v ? *v : json::Value();
}

HttpResponse sendRequest(uint16_t port, const HttpRequest& req) {
  HttpResponse out;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Set once, so the connect, the write and the read share this time; it does not begin anew for
  // each step.
  stream.expires_after(req.timeout);
  const auto to = net::ip::make_address(req.to.empty() ? "127.0.0.1" : req.to);
  tcp::endpoint ep(to, port);
  beast::error_code ec;
  if (!req.from.empty()) {
    const auto from = net::ip::make_address(req.from);
    // The socket must be open before it can be bound, and in the address family of from; port 0
    // leaves the source port to the system.
    stream.socket().open(from.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) stream.socket().bind(tcp::endpoint(from, 0), ec);
    if (ec) {
      out.error = "bind " + req.from + ": " + ec.message();
      return out;
    }
  }
  ec = runStep(ioc, [&](auto done) { stream.async_connect(ep, done); });
  if (ec) {
    out.error = "connect: " + ec.message();
    return out;
  }

  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.target);
  msg.version(11);
  bool hasHost = false;
  for (const auto& [k, v] : req.headers) {
    msg.insert(k, v);
    if (equalFold(k, "Host")) hasHost = true;
  }
  if (!hasHost)
    msg.set(http::field::host, to.is_v6() ? fmt::format("[{}]:{}", to.to_string(), port)
                                          : fmt::format("{}:{}", to.to_string(), port));
  msg.set(http::field::connection, "close");
  if (!req.body.empty() || req.sendBody) {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  ec = runStep(ioc, [&](auto done) { http::async_write(stream, msg, done); });
  if (ec) {
    out.error = "write: " + ec.message();
    return out;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(8 << 20);
  // An answer to HEAD may carry the Content-Length of a body that is not sent; without skip the
  // parser would wait for those bytes.
  if (req.method == "HEAD") parser.skip(true);
  ec = runStep(ioc, [&](auto done) { http::async_read(stream, buffer, parser, done); });
  // The end of the stream is accepted only when the message was complete. On other errors the
  // status stays 0 and whatever part had arrived is dropped.
  if (ec && !(ec == http::error::end_of_stream && parser.is_done())) {
    out.error = "read: " + ec.message();
    return out;
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

// Set-Cookie answers renew sid_, but the CSRF token changes only through setSession, so after a
// login the caller has to pass the new token on.
HttpResponse HttpClient::request(std::string method, std::string target, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  bool hasType = false;
  for (const auto& [k, v] : req.headers)
    if (equalFold(k, "Content-Type")) hasType = true;
  if (!sid_.empty()) req.headers.emplace_back("Cookie", "vq_sid=" + sid_);
  if (!csrf_.empty() && req.method != "GET" && req.method != "HEAD")
    req.headers.emplace_back("X-CSRF-Token", csrf_);
  if (!body.empty() && !hasType) req.headers.emplace_back("Content-Type", "application/json");
  req.sendBody = req.method != "GET" && req.method != "HEAD";
  req.body = std::move(body);
  req.from = from_;
  req.to = to_;
  HttpResponse res = sendRequest(port_, req);
  for (const auto& cookie : res.headerValues("Set-Cookie")) {
    if (!cookie.starts_with("vq_sid=")) continue;
    auto end = cookie.find(';');
    // 7 is the length of "vq_sid=". For "vq_sid=abc; Path=/" the semicolon is at 10, so 3
    // characters are taken: "abc". An empty value clears sid_, and later requests send no session
    // cookie.
    sid_ = cookie.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  }
  return res;
}

struct RawConnection::Impl {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
};

RawConnection::RawConnection(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->stream.expires_after(std::chrono::seconds(10));
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  auto ec = runStep(impl_->ioc, [&](auto done) { impl_->stream.async_connect(ep, done); });
  connected_ = !ec;
}

RawConnection::~RawConnection() {
  close();
}

bool RawConnection::send(std::string_view bytes) {
  if (!connected_) return false;
  impl_->stream.expires_after(std::chrono::seconds(30));
  auto ec = runStep(impl_->ioc, [&](auto done) {
    net::async_write(impl_->stream, net::buffer(bytes.data(), bytes.size()), done);
  });
  return !ec;
}

bool RawConnection::readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all that was received so far, so a needle split over two reads is found, and one that
  // came in an earlier call returns true without reading.
  while (received_.find(needle) == std::string::npos) {
    if (!connected_ || closedByPeer_) return false;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return false;
    // Only what is left of the whole deadline, so a peer that sends small pieces cannot extend the
    // wait. Beast closes the socket when the expiry passes, so a read that times out ends the
    // connection too.
    impl_->stream.expires_after(left);
    char buf[16 * 1024];
    std::size_t got = 0;
    auto ec = runStep(impl_->ioc, [&](auto done) {
      impl_->stream.async_read_some(net::buffer(buf),
                                    [&, done](beast::error_code e, std::size_t n) {
                                      got = n;
                                      done(e);
                                    });
    });
    received_.append(buf, got);
    if (ec == net::error::eof || ec == net::error::connection_reset) {
      // No return here: the loop condition first looks for the needle in the last bytes, and only
      // then does closedByPeer_ end the wait.
      closedByPeer_ = true;
    } else if (ec) {
      return received_.find(needle) != std::string::npos;
    }
  }
  return true;
}

bool RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  // The length is given because a view made from the bare literal would end at its first NUL, and
  // an empty needle is found at once.
  readUntil(std::string_view("\0\0never\0\0", 9), timeout);
  return closedByPeer_;
}

void RawConnection::shutdownSend() {
  if (!connected_) return;
  beast::error_code ec;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void RawConnection::close() {
  if (!connected_) return;
  connected_ = false;
  beast::error_code ec;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->stream.socket().close(ec);
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options opts) {
  shared_.cfg.port = 0;
  shared_.cfg.panel.bind = "127.0.0.1";
  if (opts.configure) opts.configure(shared_.cfg);
  server_ = server::Server::create(root_.path(), shared_, nullptr,
                                   opts.routes ? opts.routes : routes::registerAllRoutes);
  // Short bind retries: a test that cannot bind fails in a second.
  server_->transportForTest().bindAttempts = 4;
  if (opts.transport) opts.transport(server_->transportForTest());
  if (opts.beforeRun) opts.beforeRun(*server_);
  // Started after the hooks, so their changes are in place before run() begins on the other
  // thread.
  runner_ = std::thread([this] {
    auto st = server_->run();
    if (!st) ADD_FAILURE() << "run: " << st.error().message;
  });
  port_ = server_->waitListeningForTest();
  if (port_ == 0) ADD_FAILURE() << "the test server did not start listening";
}

TestServer::~TestServer() {
  stop();
}

void TestServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stopForTest();
  // run() uses server_, so the thread has to end before the members are destroyed; destroying a
  // joinable std::thread would also terminate the process.
  if (runner_.joinable()) runner_.join();
}

HttpClient TestServer::loggedInClient() {
  std::string name;
  {
    std::lock_guard lock(shared_.mu);
    name = shared_.cfg.admin.username;
  }
  auto session = server_->store->create(name);
  HttpClient c(port_);
  c.setSession(session.ID, session.CSRF);
  return c;
}

}  // namespace vq::test
