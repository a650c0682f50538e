// The real panel restart: the built program runs on a temporary root and a
// free loopback port, is asked to restart (and then to move to another
// port), and a new copy must answer while the old process is gone.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/flood.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "util/text.h"
#include "vq_test_paths.h"

namespace vq::features::admin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "restart-pw";

// Pids of running panels started on this root ("-root <root>" in their
// command line), read from /proc.
std::vector<int> panelPids(const std::filesystem::path& root) {
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = platform::readFile(it->path() / "cmdline");
    if (!cmd) continue;
    std::vector<std::string> args;
    for (size_t start = 0; start < cmd->size();) {
      size_t end = cmd->find('\0', start);
      if (end == std::string::npos) end = cmd->size();
      args.push_back(cmd->substr(start, end - start));
      start = end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); i++) {
      int pid = std::stoi(name);
      if (args[i] == "-root" && args[i + 1] == root.string() && platform::processAlive(pid)) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The session query until it answers 200; false when it never does.
bool waitAnswering(uint16_t port) {
  test::HttpRequest req;
  req.target = "/api/session";
  req.timeout = 2s;
  return test::eventually([&] { return test::sendRequest(port, req).status == 200; }, 30s, 50ms);
}

test::HttpClient login(uint16_t port) {
  test::HttpClient c(port);
  auto res = c.post("/api/login", R"({"username":"admin","password":"restart-pw"})");
  if (res.status == 200) c.setSession(c.sid(), res.json()["csrf"].get<std::string>());
  return c;
}

class PanelRestart : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int pid : panelPids(root_.path())) (void)platform::killProcessTree(pid);
    if (HasFailure()) {
      auto log = platform::readFile(logPath());
      std::cerr << "panel output:\n" << (log ? *log : "(none)") << "\n";
    }
  }
  std::filesystem::path logPath() const { return root_.path() / "panel-test.log"; }

  // The built program on the test's root, configured to serve on port.
  Result<platform::Process> startPanel(uint16_t port) {
    const std::filesystem::path root = root_.path();
    vq::config::Config cfg = vq::config::defaultConfig();
    cfg.port = port;
    cfg.panel.bind = "127.0.0.1";
    if (auto st = cfg.save(root); !st) return fail(st.error());
    platform::LaunchSpec spec;
    spec.program = VQ_BINARY;
    spec.args = {"-root", root.string()};
    spec.dir = root;
    spec.envOverrides = {{"VQ_ADMIN_PASSWORD", kPassword}};
    spec.output = platform::StreamMode::kAppendFile;
    spec.outputFile = logPath();
    spec.newProcessGroup = true;
    return platform::launch(spec);
  }

  test::TempDir root_;
};

TEST_F(PanelRestart, NewCopyTakesOverThePort) {
  const std::filesystem::path root = root_.path();
  uint16_t port = test::freeLoopbackPort();
  auto first = startPanel(port);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(waitAnswering(port));

  auto c = login(port);
  ASSERT_FALSE(c.csrf().empty());
  auto res = c.post("/api/panel/restart", "");
  ASSERT_EQ(res.status, 200) << res.body;

  // The old process ends by itself, with status 0.
  std::optional<platform::ExitStatus> ended;
  for (int i = 0; i < 300 && !ended; i++) {
    auto st = first->tryWait();
    ASSERT_TRUE(st);
    ended = *st;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ended) << "the old panel is still running";
  EXPECT_TRUE(ended->success()) << ended->text();

  ASSERT_TRUE(waitAnswering(port)) << "no new copy answers on the port";
  auto pids = panelPids(root);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids[0], first->pid());
  EXPECT_FALSE(platform::processAlive(first->pid()));
  // Sessions lived in the old process only.
  EXPECT_EQ(c.get("/api/session").json()["logged"], false);

  // A port change restarts the panel onto the new port.
  uint16_t next = test::freeLoopbackPort();
  auto c2 = login(port);
  ASSERT_FALSE(c2.csrf().empty());
  res = c2.post("/api/admin/port", fmt::format(R"({{"port":{}}})", next));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["port"], next);
  ASSERT_TRUE(waitAnswering(next)) << "no copy answers on the new port";
  auto after = panelPids(root);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], pids[0]);
  EXPECT_EQ(test::sendRequest(port, test::HttpRequest{}).status, 0) << "the old port is free";
}

// Requests without a session past the first few of a minute live in memory
// as one counted line: a restart writes it before the new copy starts.
TEST_F(PanelRestart, CollapsedCountsSurviveARestart) {
  const std::filesystem::path root = root_.path();
  uint16_t port = test::freeLoopbackPort();
  auto first = startPanel(port);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(waitAnswering(port));

  constexpr int kRequests = 3000;
  ASSERT_EQ(test::postEach(
                port, kRequests, [](int) { return std::string("127.0.0.8"); },
                [](int) { return std::string("/api/sites"); }),
            kRequests);
  auto c = login(port);
  ASSERT_FALSE(c.csrf().empty());
  ASSERT_EQ(c.post("/api/panel/restart", "").status, 200);
  // The old process ends by itself once the new copy has started.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto st = first->tryWait();
        return !st || st->has_value();
      },
      30s));
  ASSERT_TRUE(waitAnswering(port)) << "no new copy answers on the port";

  auto text = platform::readFile(root / "panel" / "logs" / "audit.log");
  ASSERT_TRUE(text);
  int64_t counted = 0;
  const std::regex kCount("（共 (\\d+) 次）$");
  for (auto line : splitFileLines(*text)) {
    auto v = json::parse(line);
    auditlog::AuditEntry e;
    if (!v || !json::decode(*v, e) || e.ip != "127.0.0.8") continue;
    std::smatch m;
    counted += std::regex_search(e.detail, m, kCount) ? std::stoll(m[1]) : 1;
  }
  EXPECT_EQ(counted, kRequests);
}

}  // namespace
}  // namespace vq::features::admin
