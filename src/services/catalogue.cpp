/*
 * Tells which components the panel manages, where their programs lie and whether they are
 * installed, and gathers the facts a launch depends on. Manager works out program paths from the
 * root folder and the configuration at each call, so a changed setting or a newly unpacked
 * component shows without a refresh. Tomcat differs from the rest in needing a Java found by
 * detectJdk, which binaryPath and facts share. waitPort stands apart and polls a local port until
 * something accepts.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process_extra.h"
#include "platform/settings.h"
#include "platform/site_account.h"
#include "services/manager.h"

namespace vq::services {

const std::vector<std::string>& serviceNames() {
  // binaryPath has a branch for each of these keys. A key added here needs one there too, or its
  // path comes back empty.
  static const std::vector<std::string> kNames = {"nginx", "php", "mysql", "redis", "tomcat"};
  return kNames;
}

bool isServiceName(std::string_view key) {
  const auto& n = serviceNames();
  return std::find(n.begin(), n.end(), key) != n.end();
}

std::string serviceTitle(std::string_view key) {
  const std::string_view title = componentTitle(key, hostOS());
  // A key without a title is shown as the key itself.
  return std::string(title.empty() ? key : title);
}

void fields(json::Fields& f, Info& i) {
  f("name", i.name)("title", i.title)("installed", i.installed)("running", i.running);
  f("pid", i.pid)("port", i.port)("path", i.path)("version", i.version)("note", i.note);
  f("datadirReady", i.datadirReady);
}

json::Value infoJson(const Info& i) {
  return json::encode(i);
}

// The configured folder wins, or "jdk8" when none is set. If it holds no java program, the first
// subfolder by name that has one under bin is taken, and an empty result means none was found.
JDK detectJdk(const fs::path& serviceDir, const std::string& jdkDirName) {
  const fs::path java = programFile("java", hostOS());
  const fs::path candidate =
      serviceDir / platform::pathFromUtf8(jdkDirName.empty() ? "jdk8" : jdkDirName);
  if (gen::fileExists(candidate / "bin" / java)) return {candidate / "bin" / java, candidate};
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(serviceDir, ec), end; !ec && it != end; it.increment(ec)) {
    // Has its own error code, so that one unreadable entry is skipped without ending the walk.
    std::error_code fec;
    if (it->is_directory(fec)) names.push_back(platform::pathToUtf8(it->path().filename()));
  }
  if (ec) return {};
  // Directory order is unspecified, and sorting makes the choice repeatable. It goes by
  // characters, not version numbers: "jdk-17" comes before "jdk-8" because '1' sorts before '8'.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const fs::path home = serviceDir / platform::pathFromUtf8(n);
    if (gen::fileExists(home / "bin" / java)) return {home / "bin" / java, home};
  }
  return {};
}

vq::Status waitPort(int port, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // The deadline is tested between rounds. With a limit of 1000 ms and connects refused at once,
  // tries start near 0, 300, 600 and 900 ms and the failure comes near 1200 ms; a limit of zero
  // fails without a try.
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket sock(io);
    // Empty while the connect is pending, otherwise its outcome: an error code that tests false
    // means the port accepted.
    std::optional<boost::system::error_code> done;
    sock.async_connect(ep, [&](boost::system::error_code ec) { done = ec; });
    io.run_for(std::chrono::seconds(1));
    if (done && !*done) return ok();
    if (!done) {
      boost::system::error_code ignored;
      // Closing cancels the pending connect, and the second run delivers its handler here, while
      // the done it writes to still exists.
      sock.close(ignored);
      io.restart();
      io.run();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return failf("等待端口 {} 超时", port);
}

Manager::Manager(fs::path root, config::Shared& shared, Preparers prep)
    : root_(std::move(root)),
      shared_(shared),
      logsDir_(shared.cfg.logsDir(root_)),
      runDir_(shared.cfg.runDir(root_)),
      prep_(std::move(prep)) {}

Manager::~Manager() {
  // Joined in the body, so the tasks end while the other members still exist.
  tasks_.stopAndJoin();
}

std::shared_ptr<Manager> newManager(fs::path root, config::Shared& shared, Preparers prep) {
  return std::make_shared<Manager>(std::move(root), shared, std::move(prep));
}

int64_t Manager::port(std::string_view key) const {
  return runSettings(key, cfg()).port;
}

fs::path Manager::binaryPath(std::string_view key) const {
  const ComponentPaths p = componentPaths(root_, cfg(), hostOS());
  if (key == "nginx") return gen::nginxExe(root_, cfg());
  if (key == "php") return p.phpExe;
  if (key == "mysql") return p.mysqld;
  if (key == "redis") return p.redisExe;
  // Tomcat is run by Java, so its program is the java found; the jar is tested by tomcatInstalled.
  if (key == "tomcat") return detectJdk(p.svc, cfg().java.jdkDir).java;
  return {};
}

bool Manager::tomcatInstalled() const {
  return gen::fileExists(componentPaths(root_, cfg(), hostOS()).bootstrapJar);
}

bool Manager::installed(std::string_view key) const {
  // Needs both the bootstrap jar and a Java to run it, so Tomcat without a JDK counts as not
  // installed.
  if (key == "tomcat") return tomcatInstalled() && !binaryPath("tomcat").empty();
  if (!isServiceName(key)) return false;
  return gen::fileExists(binaryPath(key));
}

LaunchFacts Manager::facts() const {
  const ComponentPaths p = componentPaths(root_, cfg(), hostOS());
  LaunchFacts f;
  f.nginxExe = gen::nginxExe(root_, cfg());
  // A configuration file that cannot be read leaves the flag at its default.
  if (auto text = platform::readFile(p.nginxConf))
    f.nginxConfSetsDaemon = nginxConfSetsDaemon(*text);
  const JDK jdk = detectJdk(p.svc, cfg().java.jdkDir);
  f.javaExe = jdk.java;
  f.jdkHome = jdk.home;
  f.juliJarExists = gen::fileExists(p.juliJar);
  f.superUser = platform::isSuperUser();
  f.siteAccount = platform::siteCodeAccount(platform::settingText(platform::Setting::kSiteUser));
  // Starting a process under another account takes super user rights, so otherwise these two names
  // stay unset.
  if (f.superUser) {
    f.mysqlAccount = platform::kMySqlAccount;
    f.redisAccount = platform::kRedisAccount;
  }
  // 0 stands for a shutdown port that could not be determined.
  f.tomcatShutdownPort = gen::tomcatShutdownPort(root_, cfg()).value_or(0);
  return f;
}

}  // namespace vq::services
