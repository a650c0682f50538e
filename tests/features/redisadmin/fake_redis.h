#pragma once
// A stand-in Redis on a loopback port for replies a real server never
// sends: every command the panel sends is handed to a script, whose answer
// goes back as raw bytes, optionally cut into pieces with pauses between
// them. An empty answer sends nothing (a server that went silent).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

class FakeRedis {
 public:
  using Command = std::vector<std::string>;
  using Script = std::function<std::string(const Command&)>;

  // piece 0 writes each answer whole.
  explicit FakeRedis(Script script, size_t piece = 0)
      : script_(std::move(script)),
        piece_(piece),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeRedis() {
    stopping_ = true;
    // Wakes the blocking accept with a connection of our own.
    {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(acceptor_.local_endpoint(), ec);
    }
    acceptor_thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }

  int port() const { return port_; }

  // Every command received so far, over all connections, in arrival order.
  std::vector<Command> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (stopping_ || ec) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, sock] { serve(*sock); });
    }
  }

  // One connection until the client closes it.
  void serve(tcp::socket& s) {
    s.set_option(tcp::no_delay(true));
    std::string buf;
    char chunk[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return;
      buf.append(chunk, n);
      while (auto cmd = takeCommand(buf)) {
        {
          std::lock_guard lock(mu_);
          received_.push_back(*cmd);
        }
        if (!send(s, script_(*cmd))) return;
      }
    }
  }

  bool send(tcp::socket& s, const std::string& answer) {
    boost::system::error_code ec;
    const size_t step = piece_ ? piece_ : answer.size();
    for (size_t at = 0; at < answer.size(); at += step) {
      boost::asio::write(
          s, boost::asio::buffer(answer.data() + at, std::min(step, answer.size() - at)), ec);
      if (ec) return false;
      if (piece_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // One "*N\r\n$len\r\narg\r\n..." command from the front of buf, when it has
  // arrived whole.
  static std::optional<Command> takeCommand(std::string& buf) {
    size_t pos = 0;
    auto number = [&](char lead) -> std::optional<long> {
      if (pos >= buf.size() || buf[pos] != lead) return std::nullopt;
      size_t end = buf.find("\r\n", pos);
      if (end == std::string::npos) return std::nullopt;
      long v = std::stol(buf.substr(pos + 1, end - pos - 1));
      pos = end + 2;
      return v;
    };
    auto count = number('*');
    if (!count) return std::nullopt;
    Command cmd;
    for (long i = 0; i < *count; ++i) {
      auto len = number('$');
      if (!len || buf.size() < pos + *len + 2) return std::nullopt;
      cmd.push_back(buf.substr(pos, *len));
      pos += *len + 2;
    }
    buf.erase(0, pos);
    return cmd;
  }

  Script script_;
  size_t piece_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_thread_;
  std::mutex mu_;  // guards connections_ and received_
  std::list<std::thread> connections_;
  std::vector<Command> received_;
};

}  // namespace vq::test
