// The real program stopped as systemd, the service host or a terminal stops
// a program: by SIGTERM or SIGINT. What it holds reaches the disk, what it
// started for a login ends, and the exit is a clean one.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/panel_binary.h"

namespace vq::app {
namespace {

using namespace std::chrono_literals;

// The requests of one address that audit.log stands for, and its lines.
struct Recorded {
  int64_t requests = 0;
  int lines = 0;
  int collapsed = 0;
};

Recorded recordedFrom(const std::filesystem::path& root, const std::string& ip) {
  static const std::regex kCount("（共 (\\d+) 次）$");
  Recorded r;
  std::ifstream in(auditlog::auditPath(root));
  for (std::string l; std::getline(in, l);) {
    auto v = json::parse(l);
    auditlog::AuditEntry e;
    if (!v || !json::decode(*v, e) || e.ip != ip) continue;
    r.lines++;
    std::smatch m;
    if (std::regex_search(e.detail, m, kCount)) {
      r.collapsed++;
      r.requests += std::stoll(m[1]);
    } else {
      r.requests++;
    }
  }
  return r;
}

TEST(StopSignal, HeldAuditLinesReachTheFileShellsEndAndTheExitIsClean) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    test::PanelBinary panel;
    ASSERT_EQ(panel.problem(), "");
    auto& admin = panel.client();
    auto open = admin.post("/api/terminal/open", "{}");
    ASSERT_EQ(open.status, 200) << open.body;
    const std::string id = open.json()["id"];
    ASSERT_EQ(admin
                  .post("/api/terminal/input",
                        json::write(
                            {{"id", id},
                             {"data", "echo $$ > shell.pid.tmp && mv shell.pid.tmp shell.pid\r"}}))
                  .status,
              200);
    const auto pidFile = panel.root() / "shell.pid";
    ASSERT_TRUE(test::eventually([&] { return platform::readFile(pidFile).value_or("") != ""; }));
    const int shell = std::atoi(platform::readFile(pidFile)->c_str());
    ASSERT_GT(shell, 0);

    // The shell's output stream, open when the signal comes.
    test::RawConnection stream(panel.port());
    ASSERT_TRUE(
        stream.send(fmt::format("GET /api/terminal/stream/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Cookie: vq_sid={}\r\n\r\n",
                                id, admin.sid())));
    ASSERT_TRUE(stream.readUntil("text/event-stream", 10s)) << stream.received();

    // Cookieless requests of one address: past the first ten of the minute
    // they are held in memory as one line.
    test::HttpClient anon(panel.port());
    anon.connectFrom("127.0.0.7");
    for (int i = 0; i < 30; i++) ASSERT_EQ(anon.post("/api/panel/restart").status, 401) << i;

    ASSERT_EQ(::kill(panel.pid(), sig), 0);
    EXPECT_TRUE(stream.readUntilClosed(10s)) << "the stream outlived the stop";
    auto ended = panel.waitEnd(10s);
    ASSERT_TRUE(ended) << "still running 10 s after the signal";
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(ended->signal, 0);

    const Recorded got = recordedFrom(panel.root(), "127.0.0.7");
    EXPECT_EQ(got.requests, 30) << "held lines were lost";
    EXPECT_GE(got.collapsed, 1);
    EXPECT_LE(got.lines, 22);
    EXPECT_TRUE(test::eventually([&] { return !platform::processAlive(shell); }))
        << "the terminal's shell outlived the panel";
  }
}

}  // namespace
}  // namespace vq::app
