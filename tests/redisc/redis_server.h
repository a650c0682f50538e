/*
 * Starts a real redis-server for a test and makes sure it goes away again. RedisServer looks up
 * the binary, asks for a free port, spawns the process through Child and polls the port until it
 * accepts connections. Child holds the pid, where 0 means no process to wait for or kill.
 */
#pragma once
// Test helpers shared by the redisc and services tests: a free loopback
// port, and a real redis-server child that the test owns and always kills.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vq::testing {

// Binding to port 0 lets the system choose the number. The acceptor closes on return, so the child
// can bind that port itself.
inline int freeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool portOpen(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // The error_code form turns a refused connection into false instead of an exception.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

inline bool waitPortOpen(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Searches these fixed directories in order, not PATH, and returns an empty string when none holds
// an executable of that name.
inline std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin", "/sbin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A child process the test owns; the destructor kills and reaps it.
class Child {
 public:
  Child() = default;
  // Two copies would hold the same pid and both try to kill it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  // args borrows the strings of argv, which outlive the spawn call. args[0] must be a path, since
  // posix_spawn does not search PATH.
  bool start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // After a failed spawn the pid has no defined value; zero keeps kill() from signalling an
    // unrelated process.
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  pid_t pid() const { return pid_; }

  // True when the child ended within the limit (it is reaped then).
  bool waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Also true when there was no child to wait for.
    return pid_ == 0;
  }

  // The blocking waitpid after SIGKILL reaps the child, and clearing pid_ makes a second call,
  // such as the destructor's, do nothing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// redis-server on a free loopback port, without persistence unless extra
// arguments ask for it.
class RedisServer {
 public:
  bool start(const std::vector<std::string>& extra = {}) {
    std::string exe = findProgram("redis-server");
    if (exe.empty()) return false;
    port_ = freeLoopbackPort();
    // "--daemonize no" keeps the server in the spawned process, so the pid in Child is the
    // server's own.
    std::vector<std::string> argv = {exe,      "--port",      std::to_string(port_),
                                     "--bind", "127.0.0.1",   "--save",
                                     "",       "--daemonize", "no"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child_.start(argv)) return false;
    // On a timeout the child stays owned, and its destructor still ends it.
    return waitPortOpen(port_);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  Child& child() { return child_; }

 private:
  int port_ = 0;
  Child child_;
};

}  // namespace vq::testing
