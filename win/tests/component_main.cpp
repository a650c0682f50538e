// A stand-in for a component's Windows program, laid out where the panel
// looks for nginx.exe, so that the panel's real launch, liveness test, stop
// and tree kill run under Wine. Like nginx it answers -v and -t, and run
// with -p PREFIX -c FILE it reads the pid and listen directives of FILE,
// writes its pid there and leaves a worker (itself with "worker PORT")
// listening on 127.0.0.1:PORT. It ignores -s: a stop has to fall back to
// ending the process tree, which the closed port then shows.
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_extra.h"

namespace {

using namespace vq;
namespace fs = std::filesystem;

// The value of the first "name value;" line of an nginx file, quotes and
// the semicolon taken off.
std::string directive(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != name) continue;
    if (!value.empty() && value.back() == ';') value.pop_back();
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

int worker(int port) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 16) != 0) {
    return 4;
  }
  for (;;) {
    SOCKET c = ::accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) return 5;
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nstand-in";
    ::send(c, reply, sizeof reply - 1, 0);
    ::closesocket(c);
  }
}

int master(const fs::path& conf) {
  std::stringstream text;
  {
    // Closed at once, as nginx does: the panel replaces the file while the
    // component runs.
    std::ifstream in(conf, std::ios::binary);
    text << in.rdbuf();
  }
  const std::string pidFile = directive(text.str(), "pid");
  const int port = std::atoi(directive(text.str(), "listen").c_str());
  if (pidFile.empty() || port <= 0) return 6;
  std::ofstream(platform::pathFromUtf8(pidFile), std::ios::binary) << platform::currentProcessId();
  auto self = platform::executablePath();
  if (!self) return 7;
  auto child = platform::launch({.program = *self, .args = {"worker", std::to_string(port)}});
  if (!child) return 8;
  (void)child->wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() >= 3 && args[1] == "worker") return worker(std::atoi(args[2].c_str()));
  fs::path conf;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-v") {
      std::fputs("nginx version: stand-in/1.0\n", stderr);
      return 0;
    }
    if (args[i] == "-t" || args[i] == "-s") return 0;
    if (args[i] == "-c" && i + 1 < args.size()) conf = platform::pathFromUtf8(args[++i]);
  }
  return conf.empty() ? 2 : master(conf);
}
