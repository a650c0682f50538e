#pragma once
// The service manager: finds, versions, starts, stops and watches the five
// managed components (nginx, php, mysql, redis, tomcat) as child processes
// with pid files under panel/run and logs under panel/logs.
//
// Locks, in the system's order: the caller's configuration lock
// (config::Shared::mu) first, then mu_ (process table and pid files), then
// vmu_ (version cache). The manager never takes the configuration lock
// except in its own background task, the restart of a PHP that ended by
// itself. No program runs while mu_ is held except a component's start, and
// none ever runs under vmu_.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "platform/process.h"
#include "services/launch.h"
#include "util/error.h"

namespace vq::services {

// The status record of one component.
struct Info {
  std::string name;
  std::string title;
  bool installed = false;
  bool running = false;
  int64_t pid = 0;
  int64_t port = 0;
  std::string path;
  std::string version;
  std::string note;
  bool datadirReady = false;
};
json::Value infoJson(const Info& info);

// An operation that answers a text beside its outcome: Nginx's test output,
// the data-folder initialisation's message.
struct Outcome {
  std::string text;
  vq::Status status;
};

// The five keys in catalogue order: status lists and the start of all.
const std::vector<std::string>& ServiceNames();
std::string ServiceTitle(std::string_view key);
bool isServiceName(std::string_view key);

struct JDK {
  fs::path java;  // <home>/bin/java(.exe); empty when none was found
  fs::path home;
};
// The configured JDK folder first ("jdk8" when empty), then every folder of
// the service folder in byte order whose bin/java is a file.
JDK DetectJDK(const fs::path& serviceDir, const std::string& jdkDirName);

// Succeeds as soon as 127.0.0.1:port accepts a connection; each attempt may
// take 1 second, failures are retried after 300 ms.
vq::Status WaitPort(int port, std::chrono::milliseconds limit);

// Regenerating a component's files before it starts: one function per
// component, so the wiring to the generators is in one place.
struct Preparers {
  using Fn = std::function<vq::Status(const fs::path&, const config::Config&)>;
  Fn nginx;      // all Nginx files
  Fn php;        // php.ini created when missing, managed keys set
  Fn redisConf;  // redis.conf (the caller writes it only when missing)
  Fn mysqlIni;   // my.ini (written by the data-folder initialisation)
  Fn tomcat;     // the Tomcat base and its port
};
Preparers defaultPreparers();

// Time bounds of the supervisor; tests shorten them.
struct Timing {
  std::chrono::milliseconds stopPoll{15000};
  std::chrono::milliseconds pollStep{300};
  std::chrono::milliseconds afterKill{500};
  std::chrono::milliseconds restartPause{500};
  std::chrono::milliseconds commandLimit{20000};  // graceful stop commands, reload
  std::chrono::milliseconds nginxTestLimit{10000};
  std::chrono::milliseconds probeLimit{5000};
  std::chrono::milliseconds longLimit{600000};  // data-folder initialisation, tree kill
  std::chrono::seconds versionTtl{600};
  // A pid file may be written a little after its process started.
  std::chrono::seconds pidSlack{5};
  // PHP that ends by itself while meant to run comes back after this,
  // doubling while it keeps ending quickly.
  std::chrono::milliseconds phpBackoff{1000};
  std::chrono::milliseconds phpBackoffMax{30000};
};

// What a status query takes from the configuration: each component's port
// and program, found with a few dozen file-system probes (the Nginx
// layouts, the JDK folders). A caller that asks often and must not wait on
// the configuration lock (the overview) keeps a plan and reads the states
// through it; Manager::statusPlan hands the same plan back while the
// configuration names the same places and the plan is younger than
// kStatusPlanRefresh, after which a program unpacked meanwhile is found.
struct StatusPlan {
  struct Row {
    std::string key;
    int64_t port = 0;
    fs::path binary;    // empty when none was found
    fs::path required;  // a file the component needs besides (Tomcat's bootstrap.jar)
  };
  std::vector<Row> rows;          // catalogue order
  fs::path mysqlDataDir;          // initialised when it holds the mysql folder
  std::vector<std::string> from;  // the places the plan was made from
  std::chrono::steady_clock::time_point takenAt;
};
inline constexpr std::chrono::seconds kStatusPlanRefresh{10};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The manager reads shared.cfg under its caller's hold of shared.mu. Build
  // it with NewManager: its background tasks share its ownership.
  Manager(fs::path root, config::Shared& shared);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const fs::path& root() const { return root_; }

  // Catalogue queries; none fails.
  int64_t Port(std::string_view key) const;
  fs::path BinaryPath(std::string_view key) const;
  bool TomcatInstalled() const;
  bool Installed(std::string_view key) const;
  // The cached version text. A missing or old entry is probed in the
  // background and the previous text (or nothing) answered meanwhile, so a
  // status query never waits for a program.
  std::string version(std::string_view key);
  // Starts the probes of every component in the background (start-up).
  void WarmVersions();

  Info Status(std::string_view key);
  std::vector<Info> StatusAll();
  // REQUIRES the caller's configuration lock; last (may be null) comes back
  // while it holds.
  std::shared_ptr<const StatusPlan> statusPlan(std::shared_ptr<const StatusPlan> last);
  // Without the configuration lock: pid files, the process table and the
  // version cache only. The same records as StatusAll().
  std::vector<Info> StatusAll(const StatusPlan& plan);

  fs::path pidFile(std::string_view key) const;
  fs::path logFile(std::string_view key) const;
  // The component's pid, 0 when none is known. A pid from the pid file
  // counts only when it is above 1, is not the panel's own and its process
  // started no later than the file was written (plus pidSlack); otherwise
  // the file is stale and removed.
  int pidOf(std::string_view key);

  vq::Status Start(std::string_view key);
  vq::Status Stop(std::string_view key);  // always succeeds
  vq::Status Restart(std::string_view key);
  std::vector<std::string> StartAll();
  std::vector<std::string> StopAll();

  vq::Status ReloadNginx();
  Outcome TestNginxCurrent();
  Outcome TestNginx();
  Outcome MySQLInit();

  // Test hooks.
  void setTimingForTest(const Timing& t) { timing_ = t; }
  void setPreparersForTest(Preparers p) { prep_ = std::move(p); }
  void waitVersionProbesForTest();
  int versionProbeCountForTest(std::string_view key);

 private:
  struct Entry {
    std::shared_ptr<platform::Process> cmd;
    int pid = 0;
    std::string name;
  };
  struct VersionEntry {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  const config::Config& cfg() const { return shared_.cfg; }
  int pidOfLocked(std::string_view key);                     // REQUIRES mu_
  void removePidFileIfHolds(std::string_view key, int pid);  // REQUIRES mu_
  Result<StartSpec> spec(std::string_view key);
  LaunchFacts facts() const;
  vq::Status startLocked(std::string_view key);  // REQUIRES mu_
  vq::Status startImpl(std::string_view key, bool onlyIfWanted);
  void waiter(std::string key, std::shared_ptr<platform::Process> proc);
  void restartAfterExit(std::string key, std::chrono::milliseconds delay);
  void gracefulStop(std::string_view key, StopMethod method, int pid);
  bool samePidProcess(int pid, uint64_t startTime) const;
  vq::Status killTree(int pid) const;
  Outcome runCmd(const CommandLine& c, std::chrono::milliseconds limit) const;
  std::string probe(const CommandLine& c) const;
  StatusPlan::Row planRow(std::string_view key) const;  // REQUIRES the configuration lock
  Info statusOf(const StatusPlan::Row& row, const fs::path& mysqlDataDir);
  std::string versionFor(std::string_view key, const fs::path& binary);

  const fs::path root_;
  config::Shared& shared_;
  // Fixed under the root whatever the configuration says; kept here so that
  // waiters never read the shared configuration without its lock.
  const fs::path logsDir_;
  const fs::path runDir_;
  Preparers prep_;
  Timing timing_;

  std::mutex mu_;                         // guards entries_, wanted_, backoff_ and pid-file writes
  std::map<std::string, Entry> entries_;  // GUARDED_BY(mu_)
  // Components the panel was asked to run; a stop clears the mark so that a
  // process ending afterwards is never brought back.
  std::map<std::string, bool> wanted_;                                      // GUARDED_BY(mu_)
  std::map<std::string, std::chrono::milliseconds> backoff_;                // GUARDED_BY(mu_)
  std::map<std::string, std::chrono::steady_clock::time_point> startedAt_;  // GUARDED_BY(mu_)

  std::mutex vmu_;  // guards versions_, probing_, probeCount_
  std::condition_variable probesDone_;
  std::map<std::string, VersionEntry> versions_;  // GUARDED_BY(vmu_)
  std::set<std::string> probing_;                 // GUARDED_BY(vmu_)
  std::map<std::string, int> probeCount_;         // GUARDED_BY(vmu_)
};

// Builds the manager; background tasks keep it alive while they run.
std::shared_ptr<Manager> NewManager(fs::path root, config::Shared& shared);

}  // namespace vq::services
