// Runs the built program on fresh temporary roots and checks what it
// prints and writes.

#include <signal.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/password.h"
#include "config/config.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_group.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/panel_binary.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "svchost/svchost.h"
#include "vq_test_paths.h"

namespace vq::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kBinary = VQ_BINARY;

struct BinaryRun {
  std::string out;  // standard output
  std::string err;  // standard error
  platform::ExitStatus status;
};

// The program under a shell that sends its standard error to errFile, so
// that both streams can be checked apart.
std::vector<std::string> shellArgs(const std::vector<std::string>& args) {
  std::vector<std::string> a{"-c", "exec \"$0\" \"$@\" 2>\"$VQ_TEST_ERRFILE\"", kBinary};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

std::string readText(const fs::path& p) {
  auto t = platform::readFile(p);
  return t ? *t : std::string();
}

void clearOutputs(const fs::path& scratch) {
  fs::remove(scratch / "stderr.txt");
  fs::remove(scratch / "stdout.txt");
}

// env is laid over the test's environment, with VQ_ROOT emptied unless env names it.
BinaryRun runToEnd(const fs::path& scratch, const std::vector<std::string>& args, Env env = {}) {
  clearOutputs(scratch);
  env.insert(env.begin(),
             {{"VQ_TEST_ERRFILE", (scratch / "stderr.txt").string()}, {"VQ_ROOT", ""}});
  auto r = platform::runCommand({.program = "/bin/sh",
                                 .args = shellArgs(args),
                                 .dir = scratch,
                                 .envOverrides = env,
                                 .timeout = 60s});
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {};
  return {r->output, readText(scratch / "stderr.txt"), r->status};
}

// Starts the panel, waits until the error log holds marker, then ends it.
BinaryRun runUntil(const fs::path& scratch, const std::vector<std::string>& args,
                   const std::string& marker, Env env = {}) {
  clearOutputs(scratch);
  platform::LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.args = shellArgs(args);
  spec.dir = scratch;
  spec.envOverrides = {{"VQ_TEST_ERRFILE", (scratch / "stderr.txt").string()}, {"VQ_ROOT", ""}};
  for (auto& kv : env) spec.envOverrides.push_back(std::move(kv));
  spec.output = platform::StreamMode::kAppendFile;
  spec.outputFile = scratch / "stdout.txt";
  auto proc = platform::launch(spec);
  EXPECT_TRUE(proc) << proc.error().message;
  if (!proc) return {};
  BinaryRun run;
  for (int i = 0; i < 400; ++i) {
    run.err = readText(scratch / "stderr.txt");
    if (run.err.find(marker) != std::string::npos) break;
    auto ended = proc->tryWait();
    if (ended && *ended) break;
    std::this_thread::sleep_for(50ms);
  }
  (void)platform::killProcessTree(proc->pid());
  run.status = *proc->wait();
  run.out = readText(scratch / "stdout.txt");
  run.err = readText(scratch / "stderr.txt");
  return run;
}

// A root whose configuration names a loopback port of its own.
fs::path prepareRoot(const fs::path& base, int port) {
  fs::path root = base / "root";
  fs::create_directories(root / "panel" / "config");
  std::ofstream(root / "panel" / "config" / "config.json")
      << "{\n  \"port\": " << port << ",\n  \"panel\": {\"bind\": \"127.0.0.1\"}\n}\n";
  return root;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A root with one of Debian's components linked in (key, program) on a port
// of its own, and the panel started on it, as far as its delayed start:
// the error log so far.
struct PanelWithComponent {
  fs::path root;
  std::optional<platform::Process> panel;
  std::string err;
};

PanelWithComponent startPanelWith(const fs::path& scratch, const std::string& key,
                                  const fs::path& program, const std::string& file,
                                  int componentPort = 0) {
  PanelWithComponent p;
  p.root = scratch / "root";
  fs::create_directories(p.root / "panel" / "config");
  fs::create_directories(p.root / "service" / "linux" / key);
  fs::create_symlink(program, p.root / "service" / "linux" / key / file);
  std::ofstream(p.root / "panel" / "config" / "config.json")
      << "{\n  \"port\": " << test::freeLoopbackPort()
      << ",\n  \"panel\": {\"bind\": \"127.0.0.1\"},\n"
      << "  \"" << key
      << "\": {\"port\": " << (componentPort ? componentPort : test::freeLoopbackPort())
      << "}\n}\n";
  platform::LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.args = shellArgs({"-root", p.root.string()});
  spec.dir = scratch;
  spec.envOverrides = {{"VQ_TEST_ERRFILE", (scratch / "stderr.txt").string()}, {"VQ_ROOT", ""}};
  spec.output = platform::StreamMode::kNull;
  auto panel = platform::launch(spec);
  EXPECT_TRUE(panel) << panel.error().message;
  if (!panel) return p;
  p.panel = std::move(*panel);
  test::eventually(
      [&] {
        p.err = readText(scratch / "stderr.txt");
        return p.err.find("[自动启动] ") != std::string::npos;
      },
      20s, 50ms);
  return p;
}

TEST(Binary, FirstRunWritesFilesThenBannerThenNotice) {
  test::TempDir tmp;
  const int port = test::freeLoopbackPort();
  const fs::path root = prepareRoot(tmp.path(), port);
  const fs::path pwd = root / "panel" / "config" / "pwd.conf";

  auto run = runUntil(tmp.path(), {"-root", root.string(), "-boot"}, "Varnoke 已启动");
  EXPECT_TRUE(fs::is_regular_file(pwd));
  EXPECT_TRUE(fs::is_regular_file(root / "panel" / "config" / "config.json"));
  EXPECT_TRUE(fs::is_directory(root / "panel" / "logs"));
  EXPECT_TRUE(fs::is_directory(root / "panel" / "run"));
  EXPECT_NE(readText(root / "panel" / "config" / "config.json").find(std::to_string(port)),
            std::string::npos);

  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 14u) << run.out;
  EXPECT_EQ(out[0], std::string(38, '='));
  EXPECT_EQ(out[1], " Varnoke 离线集成环境管理面板");
  EXPECT_EQ(out[3], " 根目录: " + root.string());
  EXPECT_EQ(out[4], " 面板地址: http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(out[13], out[0]);

  // Log lines carry the local date and time; the notice comes before the
  // server's start line.
  auto err = lines(run.err);
  ASSERT_GE(err.size(), 2u) << run.err;
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const auto& l : err) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  EXPECT_NE(err[0].find("未发现 " + pwd.string() + "，已生成默认超级管理员: admin"),
            std::string::npos)
      << err[0];
  EXPECT_NE(err[1].find("Varnoke 已启动"), std::string::npos) << err[1];

  // The second run finds the account: no notice; it serves on the port.
  auto again = runUntil(tmp.path(), {"-root=" + root.string()}, "Varnoke 已启动");
  EXPECT_EQ(again.err.find("未发现"), std::string::npos) << again.err;
  EXPECT_EQ(lines(again.out).size(), 14u);

  // A password file without a valid account is no reset: it is kept and
  // the start refused (DamagedPasswordFileRefusesTheStart).
  std::ofstream(pwd) << "garbage\n";
  auto refused = runToEnd(tmp.path(), {"-root", root.string()}, {{"VQ_ADMIN_PASSWORD", ""}});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("密码文件 " + pwd.string() + " 已损坏（没有用户名）"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(readText(pwd), "garbage\n");
}

// Files with that text, their folders made.
template <std::size_t N>
void plant(const fs::path (&paths)[N], std::string_view text) {
  for (const auto& p : paths) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
}

// The temporaries that writes cut off by a kill leave beside the panel's
// own files are gone after the next start; files of the same naming that
// are not the panel's stay.
TEST(Binary, TemporariesBesideEveryOwnFileAreSweptAtStart) {
  test::TempDir tmp;
  const fs::path root = prepareRoot(tmp.path(), test::freeLoopbackPort());
  const std::string hex = ".tmp-0123456789abcdef";
  const fs::path stale[] = {
      root / "panel/config/redis" / ("redis.conf" + hex),
      root / "panel/config/nginx/vhost" / ("a1b2c3d4e5f6.conf" + hex),
      root / "panel/config/php" / ("php.ini" + hex),
      root / "panel/config" / ("cron.json" + hex),
      root / "panel/config" / ("waf-bans.json" + hex),
      root / "panel/run" / ("redis.pid" + hex),
      root / "panel/logs/cron/x" / ("1.log" + hex),
      root / "panel/certs" / ("cert.pem" + hex),
      root / "java/conf" / ("server.xml" + hex),
  };
  const fs::path kept[] = {
      root / "panel/config" / ("notes.txt" + hex),
      root / "panel/config/redis" / "redis.conf.tmp-mine",
      root / "www/site" / ("index.html" + hex),
  };
  plant(stale, "cut off");
  plant(kept, "mine");
  auto run = runUntil(tmp.path(), {"-root", root.string()}, "Varnoke 已启动");
  ASSERT_NE(run.err.find("Varnoke 已启动"), std::string::npos) << run.err;
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// A site file edited by hand is left as it is, but for the access log line
// that the statistics read, which every start puts back: also when the
// Nginx files cannot be generated (a folder in place of nginx.conf).
TEST(Binary, AHandEditedSiteFileGetsItsAccessLogAtStart) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "panel" / "config");
  std::ofstream(root / "panel" / "config" / "config.json")
      << "{\n  \"port\": " << test::freeLoopbackPort()
      << ",\n  \"panel\": {\"bind\": \"127.0.0.1\"},\n"
      << "  \"sites\": [{\"id\": \"1\", \"name\": \"hand\", \"confEdited\": true}]\n}\n";
  const fs::path conf = config::Config().nginxVhostDir(root) / "hand.conf";
  fs::create_directories(conf.parent_path());
  std::ofstream(conf) << "server {\n    listen 8099;\n    server_name hand.test;\n}\n";
  fs::create_directories(config::Config().nginxConf(root) / "in-the-way");

  auto run = runUntil(tmp.path(), {"-root", root.string()}, "Varnoke 已启动");
  EXPECT_NE(run.err.find("生成 nginx 配置失败"), std::string::npos) << run.err;
  const std::string text = readText(conf);
  EXPECT_NE(text.find("server_name hand.test;"), std::string::npos) << text << run.err;
  EXPECT_NE(text.find("access-hand.log"), std::string::npos) << text << run.err;
}

// Uploads and extractions cut off by a kill leave their staging files
// (".vq-<8 hex>.part") wherever they were going under the root, and
// Tomcat's uploads in its temp folder: the next start removes them, and
// nothing else of a like name.
TEST(Binary, StagingFilesOfCutOffUploadsAreSweptAtStart) {
  test::TempDir tmp;
  const fs::path root = prepareRoot(tmp.path(), test::freeLoopbackPort());
  const std::string part = ".vq-0123abcd.part";
  const fs::path stale[] = {
      root / "www/site" / part,
      root / "www/site/deep/er" / ".vq-ffff0000.part",
      root / "java/temp" / part,
      root / "panel/backup" / part,
      root / part,
  };
  const fs::path kept[] = {
      root / "www/site" / ".vq-0123abcd.part.bak",
      root / "www/site" / ".vq-mine.part",
      root / "www/site" / ".vq-0123ABCD.part",
      root / "www/site" / "notes.part",
  };
  plant(stale, "cut off");
  plant(kept, "mine");
  // A link of that name is not followed, nor removed.
  fs::create_directories(root / "www/linked");
  std::ofstream(root / "www/linked/target.txt") << "target";
  fs::create_symlink(root / "www/linked/target.txt", root / "www/linked" / part);
  auto run = runUntil(tmp.path(), {"-root", root.string()}, "Varnoke 已启动");
  ASSERT_NE(run.err.find("Varnoke 已启动"), std::string::npos) << run.err;
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(root / "www/linked" / part));
  EXPECT_TRUE(fs::exists(root / "www/linked/target.txt"));
}

TEST(Binary, ServesOnTheConfiguredPortUntilEnded) {
  test::TempDir tmp;
  const int port = test::freeLoopbackPort();
  const fs::path root = prepareRoot(tmp.path(), port);
  platform::LaunchSpec spec;
  spec.program = kBinary;
  spec.args = {"--root", root.string()};
  spec.output = platform::StreamMode::kNull;
  auto proc = platform::launch(spec);
  ASSERT_TRUE(proc);
  EXPECT_TRUE(test::waitPortOpen(port, 10s));
  ASSERT_TRUE(platform::killProcessTree(proc->pid()));
  (void)proc->wait();  // reaps the killed process: its end status tells nothing
}

TEST(Binary, StopModeOutput) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "fresh";
  auto run = runToEnd(tmp.path(), {"-root", root.string(), "stop"});
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.out, "根目录: " + root.string() + "\n全部业务服务已停止。\n");
  EXPECT_TRUE(fs::is_regular_file(root / "panel" / "config" / "config.json"));

  // After "stop" the flag is a plain argument: the root comes from VQ_ROOT.
  const fs::path other = tmp.path() / "from-env";
  auto viaEnv =
      runToEnd(tmp.path(), {"stop", "-root", root.string()}, {{"VQ_ROOT", other.string()}});
  EXPECT_EQ(viaEnv.status.code, 0);
  EXPECT_EQ(viaEnv.out, "根目录: " + other.string() + "\n全部业务服务已停止。\n");

  // A relative root is made absolute against the working folder.
  auto relative = runToEnd(tmp.path(), {"-service", "-root", "rel/./x", "stop"});
  EXPECT_EQ(relative.out,
            "根目录: " + (tmp.path() / "rel" / "x").string() + "\n全部业务服务已停止。\n");
}

TEST(Binary, CommandLineErrorsTouchNothing) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "untouched";
  auto run = runToEnd(tmp.path(), {"-root", root.string(), "-bogus", "stop"});
  EXPECT_EQ(run.status.code, 2);
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(
      run.err.starts_with("flag provided but not defined: -bogus\nUsage of " + kBinary + ":\n"))
      << run.err;
  EXPECT_NE(run.err.find("    \t面板根目录\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root));

  auto help = runToEnd(tmp.path(), {"-help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of ")) << help.err;
}

TEST(Binary, FatalLines) {
  test::TempDir tmp;
  const fs::path root = prepareRoot(tmp.path(), test::freeLoopbackPort());

  // A console run, even when the tests themselves run under a service manager.
  auto service =
      runToEnd(tmp.path(), {"-root", root.string(), "-service"}, {{"VQ_SERVICE_MANAGER", "none"}});
  EXPECT_EQ(service.status.code, 1);
  // The service host's own refusal, behind the start-up's fatal prefix.
  EXPECT_NE(service.err.find("以服务方式启动失败: " + svchost::notUnderServiceManagerText()),
            std::string::npos)
      << service.err;

  std::ofstream(root / "panel" / "config" / "config.json") << "{ broken";
  for (const auto& args : {std::vector<std::string>{"-root", root.string()},
                           std::vector<std::string>{"-root", root.string(), "stop"}}) {
    auto bad = runToEnd(tmp.path(), args);
    EXPECT_EQ(bad.status.code, 1);
    EXPECT_NE(bad.err.find("加载配置失败: 解析配置文件失败: "), std::string::npos) << bad.err;
  }
}

// The delayed start brings up an installed component two seconds after
// start-up; the component outlives the panel and the stop mode ends it.
TEST(Binary, DelayedStartThenStopModeWithARealComponent) {
  const fs::path redis = "/usr/bin/redis-server";
  if (!fs::exists(redis)) GTEST_SKIP() << "redis-server is not installed";
  test::TempDir tmp;
  // Only the panel itself is ended, as a crash would: its components run on.
  auto [root, panel, err] = startPanelWith(tmp.path(), "redis", redis, "redis-server");
  ASSERT_TRUE(panel);
  ::kill(panel->pid(), SIGKILL);
  (void)panel->wait();  // reaps the killed process: its end status tells nothing
  EXPECT_NE(err.find("[自动启动] redis 已启动"), std::string::npos) << err;

  auto pidText = platform::readFile(root / "panel" / "run" / "redis.pid");
  ASSERT_TRUE(pidText) << pidText.error().message;
  const int pid = std::atoi(pidText->c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(platform::processAlive(pid));

  auto stop = runToEnd(tmp.path(), {"-root", root.string(), "stop"});
  EXPECT_EQ(stop.status.code, 0);
  EXPECT_EQ(stop.out, "根目录: " + root.string() + "\n[停止] redis 已停止\n全部业务服务已停止。\n");
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_FALSE(fs::exists(root / "panel" / "run" / "redis.pid"));
  if (platform::processAlive(pid)) ::kill(pid, SIGKILL);
}

// A component that ends within its start window (its port is taken) is
// logged as failed, with what it wrote, each line under the same prefix.
TEST(Binary, DelayedStartReportsAComponentThatEndsAtOnce) {
  const fs::path redis = "/usr/bin/redis-server";
  if (!fs::exists(redis)) GTEST_SKIP() << "redis-server is not installed";
  test::TempDir tmp;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
  auto [root, panel, err] =
      startPanelWith(tmp.path(), "redis", redis, "redis-server", holder.local_endpoint().port());
  ASSERT_TRUE(panel);
  test::eventually(
      [&] {
        err = readText(tmp.path() / "stderr.txt");
        return err.find("进程退出") != std::string::npos;
      },
      10s, 50ms);
  ::kill(panel->pid(), SIGKILL);
  (void)panel->wait();  // reaps the killed process: its end status tells nothing
  EXPECT_EQ(err.find("redis 已启动"), std::string::npos) << err;
  EXPECT_NE(err.find("[自动启动] redis 启动失败: 启动后随即退出（exit status 1），日志末尾:\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[自动启动] "), err.rfind("[自动启动] ")) << "one line each: " << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const auto& l : lines(err)) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  EXPECT_FALSE(fs::exists(root / "panel" / "run" / "redis.pid"));
}

// The stop mode beside a running panel: the panel watches PHP and brings it
// back when it ends by itself, but not when a stop ended it.
TEST(Binary, StopModeBesideARunningPanelLeavesPhpStopped) {
  const fs::path php = "/usr/bin/php-cgi8.2";
  if (!fs::exists(php)) GTEST_SKIP() << "php-cgi is not installed";
  test::TempDir tmp;
  auto [root, panel, err] = startPanelWith(tmp.path(), "php", php, "php-cgi");
  ASSERT_TRUE(panel);
  EXPECT_NE(err.find("[自动启动] php 已启动"), std::string::npos) << err;
  const fs::path pidFile = root / "panel" / "run" / "php.pid";
  const int pid = std::atoi(readText(pidFile).c_str());
  ASSERT_GT(pid, 0);

  auto stop = runToEnd(tmp.path(), {"-root", root.string(), "stop"});
  EXPECT_EQ(stop.status.code, 0);
  EXPECT_EQ(stop.out, "根目录: " + root.string() + "\n[停止] php 已停止\n全部业务服务已停止。\n");
  EXPECT_TRUE(test::eventually([&] { return !platform::processAlive(pid); }, 3s));
  // Longer than the panel's first restart delay, many times over.
  auto phpProcesses = [&] {
    auto pids = test::processesMentioning((root / "panel" / "config" / "php").string());
    std::erase(pids, panel->pid());
    return pids;
  };
  const bool cameBack =
      test::eventually([&] { return fs::exists(pidFile) || !phpProcesses().empty(); }, 5s, 100ms);
  EXPECT_FALSE(cameBack) << readText(root / "panel" / "logs" / "php.log");

  ::kill(panel->pid(), SIGKILL);
  (void)panel->wait();  // reaps the killed process: its end status tells nothing
  for (int left : phpProcesses()) ::kill(left, SIGKILL);
}

// Every file below the root with its content: what a panel that cannot
// serve must leave as it was.
// The logs of a panel that serves may grow meanwhile: withLogs false skips them.
std::map<std::string, std::string> snapshot(const fs::path& root, bool withLogs = true) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (!withLogs && rel.starts_with("panel/logs/")) continue;
    out[rel] = e.is_regular_file() ? readText(e.path()) : std::string("(folder)");
  }
  return out;
}

bool listening(int port) {
  return !platform::processesListeningOn(port).empty();
}

// A panel whose address is taken ends at once with the one fatal line; it
// has written nothing (not even the password file) and started nothing,
// although a component is installed.
TEST(Binary, TakenPortEndsWithTheFatalLine) {
  const fs::path redis = "/usr/bin/redis-server";
  test::TempDir tmp;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = holder.local_endpoint().port();
  const fs::path root = prepareRoot(tmp.path(), port);
  const int redisPort = test::freeLoopbackPort();
  std::ofstream(root / "panel" / "config" / "config.json")
      << "{\n  \"port\": " << port << ",\n  \"panel\": {\"bind\": \"127.0.0.1\"},\n"
      << "  \"redis\": {\"port\": " << redisPort << "}\n}\n";
  if (fs::exists(redis)) {
    fs::create_directories(root / "service" / "linux" / "redis");
    fs::create_symlink(redis, root / "service" / "linux" / "redis" / "redis-server");
  }
  const auto before = snapshot(root);

  auto run = runToEnd(tmp.path(), {"-root", root.string()});
  EXPECT_EQ(run.status.code, 1);
  const std::string want =
      "面板启动失败: 面板地址 127.0.0.1:" + std::to_string(port) + " 监听失败: ";
  EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
  EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_EQ(run.out, "") << "no banner for a panel that does not serve";
  EXPECT_EQ(snapshot(root), before);
  EXPECT_FALSE(listening(redisPort));
}

// A password file whose hash line was cut is kept, and the panel refuses to
// start with one line that names it and the two ways out: no silent reset
// to the published default. The stop mode leaves it as well; with
// VQ_ADMIN_PASSWORD set the initial account is written, as asked.
TEST(Binary, DamagedPasswordFileRefusesTheStart) {
  test::TempDir tmp;
  const fs::path root = prepareRoot(tmp.path(), test::freeLoopbackPort());
  const fs::path pwd = root / "panel" / "config" / "pwd.conf";
  const std::string cut = "username=admin\npassword=a199a8f99bf43f8b35\n";
  std::ofstream(pwd) << cut;
  const auto before = snapshot(root);
  const Env unset = {{"VQ_ADMIN_PASSWORD", ""}};

  auto run = runToEnd(tmp.path(), {"-root", root.string()}, unset);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("密码文件 " + pwd.string() +
                         " 已损坏（密码不是 32 位 MD5）：请按原格式修复它，"
                         "或删除它后重启面板以恢复初始账号 admin"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "") << "no banner for a panel that does not serve";
  EXPECT_EQ(snapshot(root), before);

  auto stop = runToEnd(tmp.path(), {"-root", root.string(), "stop"}, unset);
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(readText(pwd), cut);

  auto reset = runUntil(tmp.path(), {"-root", root.string()}, "Varnoke 已启动",
                        {{"VQ_ADMIN_PASSWORD", "chosen-again"}});
  EXPECT_NE(reset.err.find("Varnoke 已启动"), std::string::npos) << reset.err;
  EXPECT_NE(readText(pwd).find("password=" + auth::hashMD5("chosen-again") + "\n"),
            std::string::npos);
}

// A restart asked for while config.json is damaged would start a copy that
// ends at once: the serving copy refuses it with the cause and serves on.
// (The panel here runs with VQ_ADMIN_PASSWORD set, for which a damaged
// pwd.conf is a reset and no refusal.)
TEST(Binary, RestartWithADamagedConfigurationIsRefused) {
  test::PanelBinary panel;
  ASSERT_EQ(panel.problem(), "");
  const fs::path file = panel.root() / "panel" / "config" / "config.json";
  std::ofstream(file) << "{ broken";
  for (const char* route : {"/api/panel/restart", "/api/admin/port"}) {
    auto res = panel.client().post(route, fmt::format(R"({{"port":{}}})", panel.port() + 1));
    ASSERT_EQ(res.status, 500) << route << ": " << res.body;
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind(
                  "重启面板失败: 加载配置失败: 解析配置文件失败: ", 0),
              0u)
        << res.body;
  }
  EXPECT_EQ(readText(file), "{ broken") << "the port change saved nothing";
  // Refused before anything was scheduled: the same process serves on.
  EXPECT_TRUE(platform::processAlive(panel.pid()));
  EXPECT_EQ(panel.client().get("/api/session").status, 200);
}

// A second panel on a root that a panel serves ends at once with one line
// naming the first; the first goes on, its files and components untouched.
TEST(Binary, SecondPanelOnTheSameRootChangesNothing) {
  const fs::path redis = "/usr/bin/redis-server";
  if (!fs::exists(redis)) GTEST_SKIP() << "redis-server is not installed";
  test::TempDir tmp;
  const fs::path firstScratch = tmp.path() / "first";
  fs::create_directories(firstScratch);
  auto [root, panel, err] = startPanelWith(firstScratch, "redis", redis, "redis-server");
  ASSERT_TRUE(panel);
  ASSERT_NE(err.find("[自动启动] redis 已启动"), std::string::npos) << err;
  const fs::path pidFile = root / "panel" / "run" / "redis.pid";
  const std::string redisPid = readText(pidFile);
  ASSERT_FALSE(redisPid.empty());
  const auto before = snapshot(root, false);

  // The same root, and also the same root on another port: the lock says no.
  const std::string config = readText(root / "panel" / "config" / "config.json");
  for (bool otherPort : {false, true}) {
    SCOPED_TRACE(otherPort ? "another port" : "the same port");
    if (otherPort) {
      std::string moved = config;
      const std::regex portLine(R"("port": \d+,\n  "panel")");
      moved = std::regex_replace(
          moved, portLine,
          "\"port\": " + std::to_string(test::freeLoopbackPort()) + ",\n  \"panel\"",
          std::regex_constants::format_first_only);
      ASSERT_NE(moved, config);
      std::ofstream(root / "panel" / "config" / "config.json") << moved;
    }
    auto second = runToEnd(tmp.path(), {"-root", root.string()});
    EXPECT_EQ(second.status.code, 1);
    EXPECT_NE(
        second.err.find("面板启动失败: 根目录 " + root.string() + " 已由另一个面板进程管理（pid " +
                        std::to_string(panel->pid()) + "），本进程退出"),
        std::string::npos)
        << second.err;
    EXPECT_EQ(lines(second.err).size(), 1u) << second.err;
    EXPECT_EQ(second.out, "");
    std::ofstream(root / "panel" / "config" / "config.json") << config;
  }
  EXPECT_EQ(snapshot(root, false), before);
  EXPECT_EQ(readText(pidFile), redisPid) << "no second redis";
  EXPECT_TRUE(platform::processAlive(std::atoi(redisPid.c_str())));
  auto firstEnded = panel->tryWait();
  EXPECT_TRUE(firstEnded && !*firstEnded) << "the first panel runs on";

  ::kill(panel->pid(), SIGKILL);
  (void)panel->wait();  // reaps the killed process: its end status tells nothing
  auto stop = runToEnd(tmp.path(), {"-root", root.string(), "stop"});
  EXPECT_EQ(stop.status.code, 0);
}

}  // namespace
}  // namespace vq::app
