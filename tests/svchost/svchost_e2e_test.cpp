// The service host as a real process under a harness that plays the
// service manager: it starts the host, sends SIGTERM (or lets the child end)
// and looks at panel.log, the stop mode and the child's process group.
//
// The host is this test binary itself: started with VQ_TEST_HOST_EXE set it
// runs runServiceHostWith instead of the tests. The panel it hosts is a
// shell script, or the real program when it is built with the service host.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "svchost/svchost.h"
#include "vq_test_paths.h"

namespace vq::svchost {
namespace {

using test::TempDir;

// Runs before the tests when this binary was started as a host.
const bool kHostMode = [] {
  // This runs while the statics are initialized, ahead of main. Without the variable it yields
  // false and the tests run as usual; with it the process becomes the host and never gets to main.
  const char* exe = std::getenv("VQ_TEST_HOST_EXE");
  if (exe == nullptr) return false;
  Handler h;
  h.exe = exe;
  // Must be set whenever VQ_TEST_HOST_EXE is, as startHost does.
  h.root = std::getenv("VQ_TEST_HOST_ROOT");
  if (const char* ms = std::getenv("VQ_TEST_HOST_STOP_MS")) {
    h.options.stopTimeout = std::chrono::milliseconds(std::atoi(ms));
  }
  auto st = runServiceHostWith("Varnoke", h);
  if (!st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
  // _Exit runs no static destructors or exit handlers and need not flush the streams, so stderr is
  // flushed by hand first. A status that is an error becomes exit code 1.
  std::fflush(stderr);
  std::_Exit(st ? 0 : 1);
}();

// Called as "-root ROOT" it is the panel, and with "stop" as third argument the stop mode, which
// leaves a line in stop-ran. The panel writes its own pid and that of its background sleep to
// pids, by way of a temporary file and mv, so that a test that sees pids finds both numbers in it.
// FAKE_EXIT makes it leave at once with that code, its sleep still running; FAKE_STOP_HANG makes
// the stop mode hang.
constexpr const char* kFakePanel = R"(#!/bin/sh
if [ "$3" = "stop" ]; then
  echo "stop $1 $2" >> "$2/stop-ran"
  if [ -n "$FAKE_STOP_HANG" ]; then sleep 300; fi
  exit 0
fi
echo "child started in $(pwd) with $1 $2"
echo "to stderr" >&2
sleep 300 &
echo "$$ $!" > "$2/pids.tmp" && mv "$2/pids.tmp" "$2/pids"
if [ -n "$FAKE_EXIT" ]; then exit "$FAKE_EXIT"; fi
wait
)";

// A file that is missing or cannot be read gives an empty text, so callers need no check of their
// own.
std::string readText(const fs::path& p) {
  return platform::readFile(p).value_or("");
}

// Asks every 50 ms and once more after the limit, so a condition that came true during the last
// sleep still counts, and it is asked at least once even with a limit of zero.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The parent pid from /proc/pid/stat; 0 when it cannot be read.
int parentOf(int pid) {
  // The command name stands in parentheses and may itself hold blanks or a ")", so the fields are
  // counted from the last ")". For "42 (a) b) S 7" the scan starts at "S" and gives the parent 7.
  std::string stat = readText(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  char state = 0;
  int ppid = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) {
    return 0;
  }
  return ppid;
}

// Live (not zombie) processes whose process group is pgid.
std::vector<int> liveGroupMembers(int pgid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readText(e.path() / "stat");
    auto close = stat.rfind(')');
    // A process may end between the listing of /proc and this read; its text is then empty and it
    // is passed over.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A zombie keeps its group until its parent reaps it, so counting it would make an ended group
    // look alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

class ServiceHostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks here and in the script's name make a path that is split or left unquoted on its
    // way to the child fail the tests.
    root = dir.path() / "root dir";
    fs::create_directories(root);
    script = dir.path() / "fake panel.sh";
    ASSERT_TRUE(platform::writeFileAtomic(script, kFakePanel, fs::perms(0755)));
  }

  // Starts the host with the given panel program and extra environment.
  platform::Process startHost(const fs::path& exe,
                              std::vector<std::pair<std::string, std::string>> env) {
    platform::LaunchSpec spec;
    auto self = platform::executablePath();
    EXPECT_TRUE(self);
    spec.program = *self;
    spec.envOverrides = {{"VQ_TEST_HOST_EXE", exe.string()}, {"VQ_TEST_HOST_ROOT", root.string()}};
    // Variables meant for the script, such as FAKE_EXIT, go to the host here and reach the script
    // through the environment its child inherits.
    for (auto& kv : env) spec.envOverrides.push_back(std::move(kv));
    spec.output = platform::StreamMode::kAppendFile;
    // Appended to, so that one test's hosts all leave their messages in the same file.
    spec.outputFile = dir.path() / "host.out";
    auto p = platform::launch(spec);
    EXPECT_TRUE(p) << p.error().message;
    return std::move(*p);
  }

  // The host's exit code, or -1 when it is still running after the limit.
  static int waitHost(platform::Process& host, std::chrono::seconds limit) {
    std::optional<platform::ExitStatus> status;
    waitFor(
        [&] {
          auto st = host.tryWait();
          // The outer value says that the query worked, the inner one that the host has ended; a
          // running host has only the outer one, and the wait goes on.
          if (st && *st) status = **st;
          return status.has_value();
        },
        limit);
    // A host that overran the limit is killed and reaped here, so that it does not run on behind
    // the tests that follow.
    if (!status) {
      ::kill(host.pid(), SIGKILL);
      (void)host.wait();
      return -1;
    }
    return status->code;
  }

  // The real program as the service host of the root, its panel on port.
  Result<platform::Process> startProgramHost(int port,
                                             std::vector<std::pair<std::string, std::string>> env) {
    fs::create_directories(root / "panel" / "config");
    const std::string config = fmt::format(R"({{"port":{},"panel":{{"bind":"127.0.0.1"}}}})", port);
    if (auto st = platform::writeFileAtomic(root / "panel" / "config" / "config.json", config,
                                            fs::perms(0600));
        !st) {
      return fail(st.error());
    }
    platform::LaunchSpec spec;
    spec.program = VQ_BINARY;
    spec.args = {"-service", "-root", root.string()};
    // The value "test" lets the host run without a real service manager, where "none" makes it
    // refuse.
    spec.envOverrides = {{"VQ_SERVICE_MANAGER", "test"}};
    for (auto& kv : env) spec.envOverrides.push_back(std::move(kv));
    spec.output = platform::StreamMode::kAppendFile;
    spec.outputFile = dir.path() / "host.out";
    return platform::launch(spec);
  }

  // Both are 0 while the pids file is missing, which is why users of the first pid check that it
  // is above 0.
  std::pair<int, int> childPids() {
    int child = 0, grandchild = 0;
    std::sscanf(readText(root / "pids").c_str(), "%d %d", &child, &grandchild);
    return {child, grandchild};
  }

  void expectChildGroupGone() {
    auto [child, grandchild] = childPids();
    ASSERT_GT(child, 0);
    // The group is named by the child's pid, since the child leads it. The wait allows for members
    // that have been signalled but are not gone yet when the host exits.
    EXPECT_TRUE(waitFor([&] { return liveGroupMembers(child).empty(); }, std::chrono::seconds(5)))
        << "members of the child's group still run";
    EXPECT_FALSE(platform::processAlive(grandchild));
  }

  TempDir dir{"vq-svchost"};
  fs::path root;
  fs::path script;
};

TEST_F(ServiceHostE2E, StopSignalRunsStopModeAndEndsTheChildGroup) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Left from the round before, these files would end the wait for pids at once with the pids of
    // a dead child, and stop-ran would hold two lines.
    fs::remove(root / "pids");
    fs::remove(root / "stop-ran");
    auto host = startHost(script, {{"VQ_SERVICE_MANAGER", "test"}});
    // The file appears only once the script has its sleep running, so the signal meets a complete
    // group of child and grandchild.
    ASSERT_TRUE(waitFor([&] { return fs::exists(root / "pids"); }, std::chrono::seconds(10)));
    auto [child, grandchild] = childPids();
    EXPECT_EQ(::getpgid(child), child) << "the child leads a group of its own";
    ::kill(host.pid(), sig);
    EXPECT_EQ(waitHost(host, std::chrono::seconds(20)), 0) << readText(dir.path() / "host.out");
    // The script appends to this file, so the exact match also shows that the stop mode ran only
    // once.
    EXPECT_EQ(readText(root / "stop-ran"), "stop -root " + root.string() + "\n");
    expectChildGroupGone();
  }
  std::string log = readText(root / "panel" / "logs" / "panel.log");
  EXPECT_NE(log.find("child started in " + root.string() + " with -root " + root.string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("to stderr"), std::string::npos) << log;
  EXPECT_EQ(fs::status(root / "panel" / "logs" / "panel.log").permissions() & fs::perms::mask,
            fs::perms(0644));
}

TEST_F(ServiceHostE2E, AHangingStopModeIsCutShort) {
  // The stop mode sleeps for 300 seconds but is given 500 ms. That the host is done within 20
  // seconds shows that it was cut off, and the child's group still has to be ended after it.
  auto host = startHost(
      script,
      {{"VQ_SERVICE_MANAGER", "test"}, {"VQ_TEST_HOST_STOP_MS", "500"}, {"FAKE_STOP_HANG", "1"}});
  ASSERT_TRUE(waitFor([&] { return fs::exists(root / "pids"); }, std::chrono::seconds(10)));
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(waitHost(host, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(fs::exists(root / "stop-ran"));
  expectChildGroupGone();
}

TEST_F(ServiceHostE2E, AChildThatEndsEndsTheService) {
  struct Case {
    const char* exitCode;
    int hostCode;
  } cases[] = {{"0", 0}, {"3", 1}};
  // The second case shows that the host does not pass the child's code on: 3 comes out as 1. In
  // neither is the stop mode run, as there is no child left to stop.
  for (const auto& c : cases) {
    auto host = startHost(script, {{"VQ_SERVICE_MANAGER", "test"}, {"FAKE_EXIT", c.exitCode}});
    EXPECT_EQ(waitHost(host, std::chrono::seconds(20)), c.hostCode) << c.exitCode;
    EXPECT_FALSE(fs::exists(root / "stop-ran")) << c.exitCode;
    ::kill(childPids().second, SIGKILL);  // the script's own sleep outlives it here
  }
  EXPECT_NE(readText(dir.path() / "host.out").find("面板进程异常退出"), std::string::npos);
}

TEST_F(ServiceHostE2E, RefusesOutsideAServiceManager) {
  auto host = startHost(script, {{"VQ_SERVICE_MANAGER", "none"}});
  EXPECT_EQ(waitHost(host, std::chrono::seconds(20)), 1);
  EXPECT_NE(readText(dir.path() / "host.out").find(notUnderServiceManagerText()),
            std::string::npos);
  // The refusal comes before anything is laid out: not even the folder of the log was made below
  // the root.
  EXPECT_FALSE(fs::exists(root / "panel"));
}

TEST(ServiceHostText, NamesThePlatformsServiceManager) {
  if (platform::isWindows()) {
    EXPECT_EQ(notUnderServiceManagerText(),
              "当前不是由 Windows 服务管理器启动的，请用 varnoke-service.ps1 install 安装为服务");
  } else {
    EXPECT_EQ(notUnderServiceManagerText(),
              "当前不是由系统服务管理器启动的，请用 varnoke.service 安装为 systemd 服务");
  }
}

// ---- the real program ----

using test::freeLoopbackPort;

// The status line of GET /api/session on 127.0.0.1:port; empty when nothing answers.
std::string httpStatusLine(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  // When nothing listens the connect fails and the text stays empty, so the same call serves to
  // wait for the panel's start and to check that it is gone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view req =
        "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Without a line end in what was read, find gives npos and the whole text is returned.
  return got.substr(0, got.find("\r\n"));
}

// The program's -service runs this host only once the entry calls it; until
// then its answer is the entry's own refusal.
bool binaryHostsServices() {
  platform::CommandSpec spec;
  spec.program = VQ_BINARY;
  spec.args = {"-service", "-root", fs::temp_directory_path().string()};
  // With "none" a program that has this host refuses and exits instead of starting a panel, so
  // asking has no lasting effect. Its refusal text is what tells it apart; a command that could
  // not be run counts as no.
  spec.envOverrides = {{"VQ_SERVICE_MANAGER", "none"}};
  spec.timeout = std::chrono::seconds(20);
  auto out = platform::runCommand(spec);
  return out && out->output.find(notUnderServiceManagerText()) != std::string::npos;
}

TEST_F(ServiceHostE2E, RealProgramUnderTheHost) {
  if (!fs::exists(VQ_BINARY) || !binaryHostsServices()) {
    GTEST_SKIP() << "the program's -service does not run this service host yet";
  }
  int port = freeLoopbackPort();
  auto host = startProgramHost(port, {});
  ASSERT_TRUE(host) << host.error().message;
  auto answers = [&] { return httpStatusLine(port).starts_with("HTTP/1.1 200"); };
  ASSERT_TRUE(waitFor(answers, std::chrono::seconds(20)))
      << readText(root / "panel/logs/panel.log");
  int child = 0;
  // The list holds descendants at any depth, while the panel is the direct child of the host, so
  // the parent of each is compared.
  for (int p : platform::processDescendants(host->pid())) {
    if (parentOf(p) == host->pid()) child = p;
  }
  ASSERT_GT(child, 0);
  ::kill(host->pid(), SIGTERM);
  // The limit leaves room for the 30 seconds the stop mode may take by default.
  EXPECT_EQ(waitHost(*host, std::chrono::seconds(45)), 0) << readText(dir.path() / "host.out");
  EXPECT_FALSE(answers());
  EXPECT_TRUE(waitFor([&] { return liveGroupMembers(child).empty(); }, std::chrono::seconds(5)));
  std::string log = readText(root / "panel" / "logs" / "panel.log");
  EXPECT_NE(log.find("Varnoke 已启动"), std::string::npos) << log;
}

// A restart from the page under the host: the old child ends for the
// host, which starts the new copy as its child and goes on running; a stop
// of the service then ends the new child.
TEST_F(ServiceHostE2E, RealProgramRestartsUnderTheHost) {
  if (!fs::exists(VQ_BINARY) || !binaryHostsServices()) {
    GTEST_SKIP() << "the program's -service does not run this service host yet";
  }
  const int port = freeLoopbackPort();
  // The password passes through the host's environment to the panel, where the login below uses
  // it.
  auto host = startProgramHost(port, {{"VQ_ADMIN_PASSWORD", "host-pw"}});
  ASSERT_TRUE(host) << host.error().message;
  auto answers = [&] { return httpStatusLine(port).starts_with("HTTP/1.1 200"); };
  // Gives 0 when the host has no live child, as can happen between the end of the old copy and the
  // start of the new one.
  auto childOfHost = [&] {
    for (int p : platform::processDescendants(host->pid())) {
      if (parentOf(p) == host->pid() && platform::processAlive(p)) return p;
    }
    return 0;
  };
  ASSERT_TRUE(waitFor(answers, std::chrono::seconds(20)))
      << readText(root / "panel/logs/panel.log");
  const int first = childOfHost();
  ASSERT_GT(first, 0);

  test::HttpClient client(static_cast<uint16_t>(port));
  auto login = client.post("/api/login", R"({"username":"admin","password":"host-pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  // The CSRF token comes in the body of the login's answer, so it is handed to the client by hand,
  // next to the session id, before the restart is posted.
  client.setSession(client.sid(), login.json()["csrf"].get<std::string>());
  ASSERT_EQ(client.post("/api/panel/restart").status, 200);

  int second = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        second = childOfHost();
        // An answer alone proves nothing, since the old copy may still be serving; it counts only
        // once the host has a child with another pid.
        return second > 0 && second != first && answers();
      },
      std::chrono::seconds(30)))
      << readText(root / "panel/logs/panel.log");
  EXPECT_FALSE(platform::processAlive(first));
  auto running = host->tryWait();
  ASSERT_TRUE(running.has_value());
  // A query that worked but holds no exit status means that the host is still running: the restart
  // ended only its child.
  EXPECT_FALSE(running->has_value()) << "the service goes on";

  ::kill(host->pid(), SIGTERM);
  EXPECT_EQ(waitHost(*host, std::chrono::seconds(45)), 0) << readText(dir.path() / "host.out");
  EXPECT_FALSE(answers());
  // The group checked is that of the new child, which the stop has to end just as it would the
  // first.
  EXPECT_TRUE(waitFor([&] { return liveGroupMembers(second).empty(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vq::svchost
