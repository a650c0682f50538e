/*
 * Talks to a Redis server through blocking calls whose socket operations end at a deadline. dial
 * connects, then logs in and selects the database through call; afterwards call sends one command
 * and pipeline sends many in batches. Both write encoded commands and take the replies in order
 * from the connection's ReplyReader, which gets its bytes from readSome. A failed write, or a
 * failed read that is not an error reply, closes the connection, and later commands then fail
 * until a new dial. The socket and deadline are shared without a lock, so calls on one client must
 * not overlap.
 */
#include "redisc/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>

#include "redisc/reader.h"

namespace vq::redisc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The socket runs its operations asynchronously on a private io_context that
// is driven until the deadline, which gives blocking calls with a time limit.
struct Client::Conn final : ByteSource {
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  std::string addr;
  Clock::time_point deadline = Clock::time_point::max();
  ReplyReader reader{*this};

  // Runs the started operation until it completes or the deadline passes;
  // on expiry the operation is cancelled and the answer is a time-out.
  Status runUntilDeadline(std::string_view op, const std::optional<error_code>& done) {
    // A run that ended for lack of work leaves the context stopped; without the restart the next
    // run would return at once.
    io.restart();
    io.run_until(deadline);
    // An empty done means the handler has not run yet. It holds references to the caller's local
    // variables, so after the cancel the context runs on until the handler has finished, before
    // those variables go away.
    if (!done) {
      error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.run();
      return fail(Error(fmt::format("{} tcp {}: i/o timeout", op, addr), "timeout"));
    }
    if (*done) return fail(Error(fmt::format("{} tcp {}: {}", op, addr, done->message())));
    return ok();
  }

  // Returns as soon as some bytes arrive, possibly fewer than the buffer holds. A connection
  // closed by the server comes back as an error.
  Result<size_t> readSome(std::span<char> into) override {
    std::optional<error_code> done;
    size_t got = 0;
    socket.async_read_some(asio::buffer(into.data(), into.size()), [&](error_code ec, size_t n) {
      done = ec;
      got = n;
    });
    if (auto st = runUntilDeadline("read", done); !st) return fail(st.error());
    return got;
  }

  Status writeAll(std::string_view data) {
    std::optional<error_code> done;
    asio::async_write(socket, asio::buffer(data.data(), data.size()),
                      [&](error_code ec, size_t) { done = ec; });
    return runUntilDeadline("write", done);
  }

  Status connect(const std::string& address, Duration limit) {
    addr = address;
    // The last colon separates the port, so [::1]:6379 splits into [::1] and 6379; the brackets
    // are then removed for the resolver.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return failf("dial tcp {}: missing port in address", address);
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return failf("dial tcp {}: {}", address, ec.message());
    // The limit starts once the name is resolved and covers the attempts on all endpoints
    // together.
    deadline = Clock::now() + limit;
    std::optional<error_code> done;
    asio::async_connect(socket, endpoints, [&](error_code e, const tcp::endpoint&) { done = e; });
    auto st = runUntilDeadline("dial", done);
    // The dial limit must not cut off later operations; call and pipeline set their own deadline
    // before each write.
    deadline = Clock::time_point::max();
    return st;
  }
};

Client::Client() = default;
Client::~Client() {
  (void)close();
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client> Client::dial(const std::string& addr, const std::string& password, int64_t database,
                            Duration connectLimit) {
  Client c;
  c.addr_ = addr;
  c.conn_ = std::make_unique<Conn>();
  if (auto st = c.conn_->connect(addr, connectLimit); !st) {
    c.conn_.reset();
    return fail(st.error());
  }
  // AUTH comes first, because a server that demands a password refuses SELECT until then.
  if (!password.empty()) {
    if (auto r = c.call({"AUTH", password}); !r) {
      (void)c.close();
      return fail(r.error());
    }
  }
  // A new connection starts in database 0, so only a higher number needs SELECT.
  if (database > 0) {
    if (auto r = c.call({"SELECT", std::to_string(database)}); !r) {
      (void)c.close();
      return fail(r.error());
    }
  }
  return c;
}

namespace {

Error closedConnection() {
  return Error("use of closed network connection");
}

}  // namespace

Result<Reply> Client::readOne(size_t textBudget) {
  auto r = conn_->reader.readReply(textBudget);
  // An error reply has been read whole, so the stream is still in step. After any other failure
  // part of a reply may remain, and the next command would take it for its own answer.
  if (!r && !r.error().is(kErrorReply)) (void)close();
  return r;
}

Result<Reply> Client::call(const std::vector<std::string>& args) {
  return call(args, SIZE_MAX);
}

Result<Reply> Client::call(const std::vector<std::string>& args, size_t textBudget) {
  if (args.empty()) return fail("空命令");
  if (!conn_) return fail(closedConnection());
  // One deadline covers both the write and the wait for the reply.
  conn_->deadline = Clock::now() + deadline_;
  if (auto st = conn_->writeAll(encodeCommand(args)); !st) {
    (void)close();
    return fail(st.error());
  }
  return readOne(textBudget);
}

std::vector<Result<Reply>> Client::pipeline(const std::vector<std::vector<std::string>>& commands) {
  // Every place starts with the empty-command error, and sent keeps the positions of the real
  // commands: for A, empty, B it holds 0 and 2, and place 1 keeps its error.
  std::vector<Result<Reply>> out(commands.size(), std::unexpected(Error("空命令")));
  std::vector<size_t> sent;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!commands[i].empty()) sent.push_back(i);
  }
  // From position `from` of `sent` on, every command answers the failure.
  auto failRest = [&](size_t from, const Error& e) {
    for (size_t k = from; k < sent.size(); ++k) out[sent[k]] = std::unexpected(e);
  };
  // The replies of one batch are read before the next is written, which bounds how much either
  // side has to buffer.
  for (size_t begin = 0; begin < sent.size(); begin += kPipelineBatch) {
    const size_t end = std::min(sent.size(), begin + kPipelineBatch);
    if (!conn_) {
      failRest(begin, closedConnection());
      break;
    }
    std::string wire;
    for (size_t k = begin; k < end; ++k) wire += encodeCommand(commands[sent[k]]);
    conn_->deadline = Clock::now() + deadline_;
    if (auto st = conn_->writeAll(wire); !st) {
      (void)close();
      failRest(begin, st.error());
      break;
    }
    for (size_t k = begin; k < end; ++k) {
      auto r = readOne();
      // With the connection still open the error belongs to this command alone; once it is closed,
      // no further replies can come.
      if (!r && !conn_) {
        failRest(k, r.error());
        return out;
      }
      out[sent[k]] = std::move(r);
      // Each reply renews the time limit, so a long batch may take longer than deadline_ in all.
      conn_->deadline = Clock::now() + deadline_;
    }
  }
  return out;
}

// The connection is dropped even when closing the socket reports an error, so a second close
// answers ok.
Status Client::close() {
  if (!conn_) return ok();
  error_code ec;
  conn_->socket.close(ec);
  conn_.reset();
  if (ec) return failf("close tcp {}: {}", addr_, ec.message());
  return ok();
}

Status shutdown(const std::string& addr, const std::string& password) {
  auto c = Client::dial(addr, password, 0, Duration(2000));
  if (!c) return fail(c.error());
  Client::Conn& conn = *c->conn_;
  conn.deadline = Clock::now() + Duration(2000);
  // Written directly rather than through call, which would report the expected loss of the
  // connection as a failure. Success therefore means that the command was sent, not that the
  // server has stopped.
  Status st = conn.writeAll(encodeCommand({"SHUTDOWN"}));
  if (st) {
    // Redis closes the connection as it goes down, answers an error when it
    // refuses, or the deadline ends the wait; none of these changes the answer.
    char byte;
    (void)conn.readSome(std::span<char>(&byte, 1));
  }
  (void)c->close();
  return st;
}

}  // namespace vq::redisc
