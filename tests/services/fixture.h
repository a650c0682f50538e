#pragma once
// A temporary panel root with fake component programs: small shell scripts
// that record their arguments, working folder and variables, so the
// supervisor's behaviour is tested without the real servers.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "services/manager.h"
#include "support/component_root.h"
#include "support/eventually.h"
#include "support/files.h"

namespace vq::services::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::readAll;
using test::writeAll;

class TempRoot : public test::ComponentRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeRoot("vq-services"));
    shared.cfg = componentConfig();
    Timing t = fastTiming();
    t.phpBackoff = 100ms;
    t.phpBackoffMax = 400ms;
    startManager(t);
  }

  void TearDown() override {
    endProcesses();
    removeRoot();
  }

  // The components and the processes a test started on its own.
  void endProcesses() {
    stopServices();
    for (int pid : extraPids) {
      if (platform::processAlive(pid)) ::kill(pid, SIGKILL);
    }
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
    writeAll(exe, script);
    fs::permissions(exe, fs::perms(0755));
    // PHP and Tomcat run as the site account, which may write nothing of
    // the root's but these records.
    writeAll(rec, "");
    fs::permissions(rec, fs::perms(0666));
    return exe;
  }
  // A fake server's body that answers as MySQL does on the port: its
  // greeting, then "Access denied" to every login, which tells the panel
  // that the server is up.
  static std::string answersAsMySql(int64_t port) {
    return "exec python3 -c '\n"
           "import socket, struct\n"
           "def packet(seq, body): return struct.pack(\"<I\", len(body))[:3] + bytes([seq]) + "
           "body\n"
           "greeting = (b\"\\x0a5.5.5-10.11.0-MariaDB-fake\\x00\" + struct.pack(\"<I\", 1) + "
           "b\"abcdefgh\\x00\"\n"
           "  + struct.pack(\"<HBHH\", 0xF7FF, 33, 2, 0x0008) + bytes([21]) + bytes(10)\n"
           "  + b\"ijklmnopqrst\\x00mysql_native_password\\x00\")\n"
           "denied = b\"\\xff\" + struct.pack(\"<H\", 1045) + b\"#28000Access denied\"\n"
           "s = socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((\"127.0.0.1\", " +
           std::to_string(port) +
           "))\n"
           "s.listen()\n"
           "while True:\n"
           "  c, _ = s.accept()\n"
           "  try:\n"
           "    c.sendall(packet(0, greeting)); c.recv(4096); c.sendall(packet(2, denied))\n"
           "  except OSError: pass\n"
           "  c.close()'";
  }
  fs::path recordOf(const fs::path& relative) {
    std::string name = relative.string();
    for (char& c : name)
      if (c == '/') c = '_';
    return root / ("rec-" + name);
  }
  int countLines(const fs::path& rec, const std::string& prefix) {
    std::istringstream in(readAll(rec));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<int> extraPids;
};

}  // namespace vq::services::testing
