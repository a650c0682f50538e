#include "http/http_server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "http/connection.h"
#include "http/http_workers.h"
#include "platform/os.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::http {

namespace {

int defaultNetworkThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n == 0 ? 2u : n, 2u, 8u));
}

}  // namespace

void HttpServer::Impl::ensureLoops() {
  if (!loops.empty()) return;
  int n = opts.networkThreads > 0 ? opts.networkThreads : defaultNetworkThreads();
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>(1));
}

void HttpServer::Impl::accept() {
  net::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor->async_accept(
      loop, [this, &loop](error_code ec, tcp::socket s) { onAccept(ec, std::move(s), loop); });
}

void HttpServer::Impl::onAccept(error_code ec, tcp::socket socket, net::io_context& loop) {
  if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or a connection that died in the queue: pause and
    // go on, the listener is still good.
    auto timer = std::make_shared<net::steady_timer>(*loops[0], std::chrono::milliseconds(50));
    timer->async_wait([this, timer](error_code) {
      if (acceptor->is_open()) accept();
    });
    return;
  }
  try {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, loop, std::move(socket));
    bool taken = false;
    {
      std::lock_guard lock(mu);
      if (!stopping && !stopDone) {
        conns.insert(conn);
        taken = true;
      }
    }
    if (taken) net::post(loop, [conn] { conn->start(); });
  } catch (const std::exception& e) {
    logf("http: accept: {}", e.what());
  }
  accept();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::configure(const TransportOptions& opts) {
  impl_->opts = opts;
  impl_->workers.setLimits({.maxThreads = opts.handlerThreads,
                            .keepThreads = opts.idleHandlerThreads,
                            .idleTimeout = opts.handlerIdleTimeout});
}

Status HttpServer::listen(const std::string& host, uint16_t port) {
  Impl& s = *impl_;
  s.ensureLoops();
  std::string shown =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  error_code ec;
  net::ip::address addr;
  if (host.empty()) {
    addr = net::ip::address_v4::any();
  } else {
    addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(*s.loops[0]);
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec || results.empty())
        return failf("listen tcp {}: lookup {}: {}", shown, host, ec ? ec.message() : "no address");
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, port);
  if (!s.acceptor) s.acceptor = std::make_unique<tcp::acceptor>(*s.loops[0]);
  tcp::acceptor& a = *s.acceptor;
  if (a.is_open()) a.close(ec);
  a.open(ep.protocol(), ec);
  if (ec) return failf("listen tcp {}: socket: {}", shown, ec.message());
  // Lets a restarted panel bind while connections of the old one linger in
  // TIME_WAIT; a listener that is still open keeps the address taken. On
  // Windows that is the default, and the option would let a second listener
  // take an address in use.
  if constexpr (!platform::isWindows()) a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return failf("listen tcp {}: bind: {}", shown, ec.message());
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return failf("listen tcp {}: listen: {}", shown, ec.message());
  }
  s.boundPort = a.local_endpoint(ec).port();
  return ok();
}

uint16_t HttpServer::port() const {
  return impl_->boundPort;
}

Status HttpServer::serve(HttpApp app) {
  Impl& s = *impl_;
  s.app = std::move(app);
  if (s.stopping) return ok();
  s.ensureLoops();
  if (!s.acceptor) return fail("http: serve before listen");
  s.serving = true;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& l : s.loops) guards.push_back(net::make_work_guard(*l));
  // A failure in one completion must not end the process: it is logged and
  // the loop goes on with the next.
  auto run = [](net::io_context& l) {
    for (;;) {
      try {
        l.run();
        return;
      } catch (const std::exception& e) {
        logf("http: network thread: {}", e.what());
      } catch (...) {
        logf("http: network thread failed");
      }
    }
  };
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < s.loops.size(); ++i) {
    try {
      extra.emplace_back(run, std::ref(*s.loops[i]));
    } catch (const std::system_error& e) {
      // Nothing has been accepted yet: the loops that run take every
      // connection.
      logf("http: cannot start a network thread: {}", e.what());
      while (guards.size() > i) guards.pop_back();
      while (s.loops.size() > i) s.loops.pop_back();
      break;
    }
  }
  net::post(*s.loops[0], [&s] {
    if (s.app.onServing) s.app.onServing();
    s.accept();
  });
  run(*s.loops[0]);
  for (auto& t : extra) t.join();
  s.serving = false;
  return ok();
}

void HttpServer::closeListener() {
  Impl& s = *impl_;
  if (!s.acceptor) return;
  if (!s.serving) {
    error_code ec;
    s.acceptor->close(ec);
    return;
  }
  // The acceptor belongs to the first loop while serving.
  auto closed = std::make_shared<std::promise<void>>();
  auto fut = closed->get_future();
  net::post(*s.loops[0], [&s, closed] {
    error_code ec;
    s.acceptor->close(ec);
    closed->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::set<std::shared_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.stopDone) return;
    s.stopping = true;
    conns = s.conns;
  }
  if (s.acceptor) {
    if (s.serving) {
      net::post(*s.loops[0], [&s] {
        error_code ec;
        s.acceptor->close(ec);
      });
    } else {
      error_code ec;
      s.acceptor->close(ec);
    }
  }
  // Closing a connection cancels its request's context, on which waiting
  // handlers wake, and ends the reads and flushes that handlers wait for.
  // Waited for, so that the loops do not stop before every connection is
  // closed: a detached answer has no handler to wait for, and its client
  // must see the end and its context the cancellation.
  std::vector<std::future<void>> closing;
  for (const auto& c : conns) {
    auto done = std::make_shared<std::promise<void>>();
    closing.push_back(done->get_future());
    net::post(c->loop, [c, done] {
      try {
        c->closeNow();
      } catch (...) {
      }
      done->set_value();
    });
  }
  if (s.serving) {
    for (auto& f : closing) f.wait_for(std::chrono::seconds(5));
  }
  {
    std::unique_lock lock(s.mu);
    s.stopped.wait(lock, [&] { return s.running == 0; });
  }
  for (auto& l : s.loops) l->stop();
  s.workers.join();
  std::lock_guard lock(s.mu);
  s.conns.clear();
  s.stopDone = true;
}

bool splitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace vq::http
