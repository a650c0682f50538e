#pragma once
// The service manager: finds, versions, starts, stops and watches the five
// managed components (nginx, php, mysql, redis, tomcat) as child processes
// with pid files under panel/run and logs under panel/logs.
//
// Locks, in the system's order: the caller's configuration lock
// (config::Shared::mu) first, then mu_ (process table and pid files), then
// vmu_ (version cache); the task list's own lock and a start's watch lock
// are leaves under both. The
// manager takes the configuration lock only in its own background tasks
// (the restart of a PHP that ended by itself and the delayed start) and in
// the MySQL data-folder initialisation, whose caller does not hold it. No
// program runs while mu_ is held except a component's start (with the end
// of a leftover group before it), and none ever runs under vmu_.
//
// A component's process is recognised by what does not move with the wall
// clock: the program it runs and its start time, both kept in its pid file
// beside the settings it was started with (services/pid_record.h).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "platform/process.h"
#include "services/launch.h"
#include "util/background.h"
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
const std::vector<std::string>& serviceNames();
std::string serviceTitle(std::string_view key);
bool isServiceName(std::string_view key);

struct JDK {
  fs::path java;  // <home>/bin/java(.exe); empty when none was found
  fs::path home;
};
// The configured JDK folder first ("jdk8" when empty), then every folder of
// the service folder in byte order whose bin/java is a file.
JDK detectJdk(const fs::path& serviceDir, const std::string& jdkDirName);

// Succeeds as soon as 127.0.0.1:port accepts a connection; each attempt may
// take 1 second, failures are retried after 300 ms.
vq::Status waitPort(int port, std::chrono::milliseconds limit);

// A configuration without a Redis password gets one, saved: the plain
// password of redis.conf's requirepass line, else a new random one. Under
// the configuration lock.
vq::Status ensureRedisPassword(const fs::path& root, config::Config& cfg);

// The version line of a probe's output: its first line that is not a
// logged warning or note, trimmed.
std::string versionLine(std::string_view output);

// Whether the MySQL server on 127.0.0.1:port answers a login as root with
// the password (a refused login is an answer too).
bool mysqlAnswers(int64_t port, const std::string& password);

// Regenerating a component's files before it starts: one function per
// component, so the wiring to the generators is in one place.
struct Preparers {
  using Fn = std::function<vq::Status(const fs::path&, const config::Config&)>;
  Fn nginx;      // all Nginx files
  Fn php;        // php.ini created when missing, managed keys set
  Fn redisConf;  // redis.conf brought to this root's values, hand-added lines kept
  Fn mysqlIni;   // my.ini written whole (the data-folder initialisation)
  Fn mysqlConf;  // my.ini brought to this root's values, hand-added lines kept
  Fn tomcat;     // the Tomcat base and its port
};
Preparers defaultPreparers();

// How a stop ended the component, which its answer tells.
enum class StopWay {
  kNotRunning,  // nothing of it was running
  kAsked,       // it ended in its own way after the stop request
  kTerminated,  // POSIX: the request failed or went unheeded; the terminate signal ended it
  kKilled,      // it was ended by force
  kLeftovers,   // its master was gone; what was left of its group was ended
};
// The words added to "已停止" for the way: empty when it stopped as asked.
std::string stopNote(StopWay way);

// Time bounds of the supervisor; tests shorten them.
struct Timing {
  std::chrono::milliseconds stopPoll{15000};  // after the request, and after the terminate signal
  std::chrono::milliseconds pollStep{300};
  // A start is judged at the end of this window, or earlier once the
  // component shows it is up: a process that ended within it failed to
  // start. Longer than Nginx's retries of a port it cannot bind (five,
  // 500 ms apart), through which it looks alive.
  std::chrono::milliseconds startWindow{3500};
  std::chrono::milliseconds startCheck{100};  // how often the window looks for the sign
  // How long past its window a start waits for a second sign that a live
  // component gives once it is up (StartSpec::alsoListens), so that a stop
  // soon after finds it ready to be asked. One that has not listened on
  // both of its ports by then failed to start.
  std::chrono::milliseconds alsoListensLimit{60000};
  // The same for a component that must answer (UpSign::kAnswers): MySQL
  // recovering its tables after a crash takes its time.
  std::chrono::milliseconds answerLimit{60000};
  std::chrono::milliseconds afterKill{500};
  std::chrono::milliseconds restartPause{500};
  std::chrono::milliseconds commandLimit{20000};  // graceful stop commands, reload
  std::chrono::milliseconds nginxTestLimit{10000};
  // How long a reload waits for a master just started to run its workers.
  std::chrono::milliseconds nginxReadyLimit{5000};
  std::chrono::milliseconds probeLimit{5000};
  std::chrono::milliseconds longLimit{600000};  // data-folder initialisation
  std::chrono::seconds versionTtl{600};
  // How long the processes a start or stop ends by force may take to go.
  std::chrono::milliseconds leftoverWait{3000};
  // After a master stopped, how long its workers have to follow by themselves.
  std::chrono::milliseconds groupGrace{1000};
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
// What tells this root's component from the same program run for another
// root: StartSpec::identity and StartSpec::identityInOutput.
struct Identity {
  std::vector<std::string> args;
  bool output = false;
};

struct StatusPlan {
  struct Row {
    std::string key;
    int64_t port = 0;
    fs::path binary;    // empty when none was found
    fs::path required;  // a file the component needs besides (Tomcat's bootstrap.jar)
    Identity identity;
  };
  std::vector<Row> rows;          // catalogue order
  fs::path mysqlDataDir;          // initialised when it holds the mysql folder
  std::vector<std::string> from;  // the places the plan was made from
  std::chrono::steady_clock::time_point takenAt;
};
inline constexpr std::chrono::seconds kStatusPlanRefresh{10};

// The kind of a reload's failure whose message is Nginx's line saying why it
// kept its old configuration.
inline constexpr std::string_view kNginxReloadRefused = "nginx_reload_refused";
// The kind of a reload's failure when the master neither ran new workers
// nor said why within the time given: it may still take the files later.
inline constexpr std::string_view kNginxReloadUnanswered = "nginx_reload_unanswered";

class Manager {
 public:
  // The manager reads shared.cfg under its caller's hold of shared.mu.
  Manager(fs::path root, config::Shared& shared, Preparers prep = defaultPreparers());
  // Stops and joins its background tasks; the components run on. Never
  // destroyed under the configuration lock, which two of the tasks take.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const fs::path& root() const { return root_; }

  // Catalogue queries; none fails.
  int64_t port(std::string_view key) const;
  fs::path binaryPath(std::string_view key) const;
  bool tomcatInstalled() const;
  bool installed(std::string_view key) const;
  // The cached version text. A missing or old entry is probed in the
  // background and the previous text (or nothing) answered meanwhile, so a
  // status query never waits for a program.
  std::string version(std::string_view key);
  // Starts the probes of every component in the background (start-up).
  void warmVersions();
  // Waits for the delay, then starts every component (StartAll under the
  // configuration lock) and hands each result line to report; in the
  // background, ended early when the manager goes.
  void startAllLater(std::chrono::milliseconds delay,
                     std::function<void(const std::string&)> report);

  Info statusOf(std::string_view key);
  std::vector<Info> statusAll();
  // REQUIRES the caller's configuration lock; last (may be null) comes back
  // while it holds.
  std::shared_ptr<const StatusPlan> statusPlan(std::shared_ptr<const StatusPlan> last);
  // Without the configuration lock: pid files, the process table and the
  // version cache only. The same records as StatusAll().
  std::vector<Info> statusAll(const StatusPlan& plan);

  fs::path pidFile(std::string_view key) const;
  fs::path logFile(std::string_view key) const;
  // The component's pid, 0 when none is known; a pid whose process has
  // ended still counts (the callers clear it). A pid from the pid file
  // counts only when it is above 1, is not the panel's own and, while its
  // process lives, that process is this root's component: it runs the
  // component's program, started when the record says, and its command line
  // names this root's files, or, for Redis, which rewrites it, it writes to
  // this root's log (where the system lets either be read); otherwise the
  // file is stale and removed.
  int pidOf(std::string_view key);

  // Succeeds when the component runs already, or when the one it starts is
  // still running at the end of its start window (or is up before; MySQL
  // only once it answers a login, and its root is then closed with
  // closeOpenMySqlRoot). One
  // that ended within the window fails with the last lines of what it
  // wrote; it is not brought back. One whose pid record cannot be written,
  // or that owes a second sign and never listens on its port, fails too,
  // and is ended again.
  vq::Status start(std::string_view key);
  // The same under the caller's hold of the configuration lock, which is
  // given up once the process is launched: the start window is waited out
  // without it. The lock is not held on return.
  vq::Status start(std::string_view key, std::unique_lock<std::mutex>& configLock);
  // Always succeeds. The pid file goes before the process is asked to end.
  Result<StopWay> stop(std::string_view key);
  // The way of the stop (kNotRunning when nothing needed stopping), or the
  // start's failure.
  Result<StopWay> restart(std::string_view key);
  std::vector<std::string> startAll();
  std::vector<std::string> stopAll();

  // Generates the Nginx files, tests them and signals the reload. Succeeds
  // once the master runs the new files; fails with Nginx's own line (kind
  // kNginxReloadRefused) when it kept the old ones.
  vq::Status reloadNginx();
  // Signals the reload of files that have just passed Nginx's test, judged
  // the same way.
  vq::Status reloadTestedNginx();
  // Signals the reload of files that have not been tested, as their test:
  // the master parses them as `nginx -t` would, so a reload it takes spares
  // the separate test. Succeeds once the master runs them; fails at its
  // first [emerg] line, or when Nginx does not run or does not answer, and
  // the caller then tests the files itself.
  vq::Status reloadNginxAsTest();
  // Signals the reload of tested files and does not wait: for a master that
  // has not answered the last signal, and reads the files as they are then
  // once it does.
  vq::Status askNginxReload();
  Outcome testNginxCurrent();
  Outcome testNginx();
  // The data folder's initialisation; while one runs, a second one, a start
  // of MySQL and the start of all answer "MySQL 正在初始化". Takes the
  // configuration lock itself, only to read the configuration and write
  // my.ini: the caller must not hold it. A rootPassword is set by the
  // initialisation itself, so that the server never listens with a root
  // that has none; empty: root has no password afterwards.
  Outcome mySqlInit(const std::string& rootPassword = {});
  bool mysqlInitRunning();
  // Held (tried, never waited for) by whoever runs the whole first set-up of
  // MySQL (initialisation, start, root accounts), so that two never overlap.
  std::mutex& mysqlSetupTurn() { return mysqlSetupTurn_; }

  // Test hooks.
  void setTimingForTest(const Timing& t) { timing_ = t; }
  void setPreparersForTest(Preparers p) { prep_ = std::move(p); }
  void waitVersionProbesForTest();
  int versionProbeCountForTest(std::string_view key);

 private:
  // A start's view of its process: the waiter tells it that the process ended.
  struct StartWatch {
    std::mutex mu;  // guards the fields below; a leaf
    std::condition_variable cv;
    bool ended = false;
    bool judged = false;   // the start's answer is given
    std::string exitText;  // the exit status's words, empty for a clean exit
  };
  // What startLocked launched, for the judgement of the start outside mu_.
  struct Launched {
    int pid = 0;
    std::optional<std::uint64_t> start;
    std::shared_ptr<StartWatch> watch;  // null when nothing was launched
    fs::path program;
    fs::path log;
    std::uintmax_t logOffset = 0;  // where this start's header begins
    int64_t port = 0;
    UpSign up = UpSign::kListens;
    int64_t alsoPort = 0;  // StartSpec::alsoListens
    std::string password;  // what the answer of UpSign::kAnswers logs in with
    fs::path causeLog;     // StartSpec::causeLog
    std::uintmax_t causeLogOffset = 0;
    bool answersNobody = false;  // given by the caller: a restart of the panel's own
  };
  struct Entry {
    std::shared_ptr<platform::Process> cmd;
    int pid = 0;
    std::string name;
    std::optional<std::uint64_t> start;
    RunSettings settings;  // what it was started with
  };
  // A component's process as the supervisor knows it: from the table, the
  // pid file, or the memory of a master that ended.
  struct Found {
    int pid = 0;         // 0: none known
    bool alive = false;  // it lives and is the component's own
    std::optional<std::uint64_t> start;
    std::optional<RunSettings> settings;
    // The panel knows it as the component's own now (its child, or verified
    // alive), so right after it ended its whole group is the component's. An
    // ended master found later vouches for nothing but the program.
    bool ours = false;
  };
  struct VersionEntry {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  const config::Config& cfg() const { return shared_.cfg; }
  Found findLocked(std::string_view key);  // REQUIRES mu_
  // The same, with the component's program and identity given (no
  // configuration read).
  Found findLocked(std::string_view key, const fs::path& program,
                   const Identity& identity);  // REQUIRES mu_
  Identity identityOf(std::string_view key) const;
  int pidOfLocked(std::string_view key);                     // REQUIRES mu_
  bool pidFileNames(std::string_view key, int pid);          // REQUIRES mu_
  void removePidFileIfHolds(std::string_view key, int pid);  // REQUIRES mu_
  vq::Status writePidRecord(std::string_view key, const Entry& e,
                            PidHandling handling);  // REQUIRES mu_
  Result<StartSpec> spec(std::string_view key);
  LaunchFacts facts() const;
  vq::Status reloadNginx(bool prepareAndTest);
  // How a reload's answer is waited for: a refusal judged once the error
  // log has been quiet (its cause is the answer), or at its first line (a
  // trial of new files, whose test tells the cause), or not at all.
  enum class ReloadWait { kJudged, kTrial, kNone };
  // Signals the running master to reload and waits for its answer.
  vq::Status signalReload(int master, ReloadWait wait);
  // REQUIRES mu_; launched learns what was started, also when the start
  // fails after the launch (then the caller ends it with abandonStart).
  vq::Status startLocked(std::string_view key, Launched& launched);
  // Without mu_: waits out the start window of what startLocked launched.
  vq::Status judgeStart(std::string_view key, const Launched& l);
  // Without mu_ and the configuration: ends a process whose start failed.
  void abandonStart(std::string_view key, const Launched& l);
  // Both Starts; the lock (may be null) is given up after the launch.
  vq::Status start(std::string_view key, std::unique_lock<std::mutex>* configLock);
  // What a start's process shows so far.
  enum class StartSign { kNotYet, kUp, kNeverListens };
  StartSign startSign(const Launched& l) const;
  void waiter(std::stop_token stop, std::string key, std::shared_ptr<platform::Process> proc,
              std::shared_ptr<StartWatch> watch);
  void restartAfterExit(std::stop_token stop, const std::string& key, int endedPid,
                        std::chrono::milliseconds delay);
  StopWay endProcess(std::string_view key, StopMethod method, const Found& f);
  bool politeStop(std::string_view key, StopMethod method, const Found& f);
  int endGroup(int leader, std::optional<std::uint64_t> start, const fs::path& program,
               bool leaderVerified, std::chrono::milliseconds grace);
  int endLeftovers(std::string_view key, const Found& old, const std::vector<int64_t>& ports,
                   std::chrono::milliseconds grace);
  bool samePidProcess(int pid, uint64_t startTime) const;
  vq::Status killTree(int pid) const;
  Outcome runCmd(const CommandLine& c, std::chrono::milliseconds limit) const;
  std::string probe(const CommandLine& c) const;
  StatusPlan::Row planRow(std::string_view key) const;  // REQUIRES the configuration lock
  Info statusOfRow(const StatusPlan::Row& row, const fs::path& mysqlDataDir);
  std::string versionFor(std::string_view key, const fs::path& binary);
  Outcome initialiseMySQL(const std::string& rootPassword);
  // REQUIRES the configuration lock. A MySQL root that lets in without a
  // password gets the configured one, or a new one stored first
  // (config.json and the backup option file), and the other root accounts
  // are dropped.
  vq::Status closeOpenMySqlRoot();
  // What a start is judged by once its process answered (after
  // closeOpenMySqlRoot the running server's root password): its record is
  // written again.
  void recordRunSettings(std::string_view key, const RunSettings& settings);

  const fs::path root_;
  config::Shared& shared_;
  // Fixed under the root whatever the configuration says; kept here so that
  // waiters never read the shared configuration without its lock.
  const fs::path logsDir_;
  const fs::path runDir_;
  Preparers prep_;
  Timing timing_;

  std::mutex mu_;                         // guards the maps below and pid-file writes
  std::map<std::string, Entry> entries_;  // GUARDED_BY(mu_)
  // Components the panel was asked to run; a stop clears the mark so that a
  // process ending afterwards is never brought back.
  std::map<std::string, bool> wanted_;  // GUARDED_BY(mu_)
  // A PHP whose restart is due: the pid that ended, whose pid file is kept
  // until then so that a stop from anywhere (which removes it) cancels it.
  std::map<std::string, int> respawn_;  // GUARDED_BY(mu_)
  // The last master of each component that ended while the panel watched:
  // its group may live on (workers holding the port) until the next start
  // or stop ends it.
  std::map<std::string, Found> ended_;                                      // GUARDED_BY(mu_)
  std::map<std::string, std::chrono::milliseconds> backoff_;                // GUARDED_BY(mu_)
  std::map<std::string, std::chrono::steady_clock::time_point> startedAt_;  // GUARDED_BY(mu_)
  bool mysqlInitRunning_ = false;                                           // GUARDED_BY(mu_)
  std::mutex mysqlSetupTurn_;  // only ever tried: see mysqlSetupTurn()

  std::mutex vmu_;  // guards versions_, probing_, probeCount_
  std::condition_variable probesDone_;
  std::map<std::string, VersionEntry> versions_;  // GUARDED_BY(vmu_)
  std::set<std::string> probing_;                 // GUARDED_BY(vmu_)
  std::map<std::string, int> probeCount_;         // GUARDED_BY(vmu_)

  BackgroundTasks tasks_;  // last: stopped and joined before anything they use goes
};

// Builds the manager; the program gives the Nginx preparer of its
// transactional save (which falls back on last good site files).
std::shared_ptr<Manager> newManager(fs::path root, config::Shared& shared,
                                    Preparers prep = defaultPreparers());

}  // namespace vq::services
