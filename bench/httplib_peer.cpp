// The benchmark's peer: a cpp-httplib server (Debian's libcpp-httplib-dev)
// answering the bytes the panel answers, from files taken from the panel.
//   httplib_peer PORT DIR
// DIR holds session.json, index.html and overview.json. A pool of 1,100
// threads, so that it holds 1,000 connections (cpp-httplib gives each
// connection a thread).
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: httplib_peer PORT DIR\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  const std::string session = readAll(dir + "/session.json");
  const std::string page = readAll(dir + "/index.html");
  const std::string overview = readAll(dir + "/overview.json");

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(1100); };
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(60);
  // Answers go out in two writes (header, body): without this, Nagle and
  // delayed acknowledgements hold each answer back by 40 ms.
  svr.set_tcp_nodelay(true);
  auto answer = [](const std::string& body, const char* type) {
    return [&body, type](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(body, type);
    };
  };
  svr.Get("/api/session", answer(session, "application/json; charset=utf-8"));
  svr.Get("/api/overview", answer(overview, "application/json; charset=utf-8"));
  svr.Get("/", answer(page, "text/html; charset=utf-8"));
  return svr.listen("127.0.0.1", port) ? 0 : 1;
}
