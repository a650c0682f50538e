#pragma once
// A temporary panel root with fake component programs: small shell scripts
// that record their arguments, working folder and variables, so the
// supervisor's behaviour is tested without the real servers.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/process.h"
#include "redisc/redis_server.h"
#include "services/manager.h"

namespace vq::services::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq-services-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // nginx workers run as nobody and must read below the root.
    ::chmod(root.c_str(), 0755);
    shared.cfg = config::Default();
    auto& c = shared.cfg;
    c.nginx.port = vq::testing::freeLoopbackPort();
    c.php.port = vq::testing::freeLoopbackPort();
    c.mysql.port = vq::testing::freeLoopbackPort();
    c.redis.port = vq::testing::freeLoopbackPort();
    c.tomcat.port = vq::testing::freeLoopbackPort();
    svc = c.ServiceDir(root);
    mgr = NewManager(root, shared);
    Timing t;
    t.stopPoll = 1500ms;
    t.pollStep = 50ms;
    t.afterKill = 100ms;
    t.restartPause = 100ms;
    t.phpBackoff = 100ms;
    t.phpBackoffMax = 400ms;
    mgr->setTimingForTest(t);
  }

  void TearDown() override {
    if (mgr) {
      std::lock_guard lock(shared.mu);
      for (const auto& key : ServiceNames()) (void)mgr->Stop(key);
    }
    if (mgr) mgr->waitVersionProbesForTest();
    for (int pid : extraPids) {
      if (platform::processAlive(pid)) ::kill(pid, SIGKILL);
    }
    mgr.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A fake program: records "argv=", "cwd=" and "env=" lines into rec, answers
  // the version flags, then runs body.
  fs::path fake(const fs::path& relative, const std::string& body) {
    const fs::path exe = svc / relative;
    const fs::path rec = recordOf(relative);
    std::string script =
        "#!/bin/sh\n"
        "case \"$1\" in -v|--version|-version)\n"
        "  echo probe >> '" +
        rec.string() +
        ".probes'\n"
        "  echo \"fake version 1.2.3\" >&2; exit 0;;\n"
        "esac\n"
        "echo \"argv=$*\" >> '" +
        rec.string() +
        "'\n"
        "echo \"cwd=$(pwd)\" >> '" +
        rec.string() +
        "'\n"
        "echo \"env=$PHPRC|$PHP_FCGI_CHILDREN|$PATH\" >> '" +
        rec.string() +
        "'\n"
        "echo \"more=$MYSQL_PWD|$JAVA_HOME|$CATALINA_BASE\" >> '" +
        rec.string() +
        "'\n"
        "echo fake output\n" +
        body + "\n";
    spit(exe, script);
    fs::permissions(exe, fs::perms(0755));
    return exe;
  }
  fs::path recordOf(const fs::path& relative) {
    std::string name = relative.string();
    for (char& c : name)
      if (c == '/') c = '_';
    return root / ("rec-" + name);
  }
  int countLines(const fs::path& rec, const std::string& prefix) {
    std::istringstream in(slurp(rec));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  fs::path root;
  fs::path svc;
  config::Shared shared;
  std::shared_ptr<Manager> mgr;
  std::vector<int> extraPids;
};

}  // namespace vq::services::testing
