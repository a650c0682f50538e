#pragma once
// The one table of how each component is launched and stopped: program,
// arguments, working folder, variables, pid handling and stop method. Built
// by pure functions from the configuration and a few facts about the disk,
// so the command lines of every system can be checked in tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/process.h"

namespace vq::services {

namespace fs = std::filesystem;

// The system a launch table is built for. The host's is hostOS(); tests
// build the other one too.
enum class TargetOS { kWindows, kPosix };
TargetOS hostOS();

// A program's file name on the target: "php-cgi" -> "php-cgi.exe" on Windows.
fs::path programFile(std::string_view base, TargetOS os);

// The title a component is shown and reported under. Windows names the
// bundle's versions ("Nginx 1.14"); elsewhere the programs are the system's
// own, whose versions only the detected version line can tell, so the title
// names the component alone. Empty for an unknown key.
std::string_view componentTitle(std::string_view key, TargetOS os);

// How the component ends when the panel asks it to.
enum class StopMethod {
  kNginxQuit,      // nginx -s quit (reads the shared pid file)
  kNone,           // nothing: the poll and the tree kill do it
  kTerminate,      // POSIX: the terminate signal, which php-cgi's master passes on
  kMySQLAdmin,     // mysqladmin shutdown, the password only in MYSQL_PWD
  kRedisShutdown,  // SHUTDOWN over the RESP client
  kTomcatStop,     // the same java command with "stop" instead of "start"
};

// Who writes the pid file besides the panel. Nginx writes its master's pid
// into the very same file (its pid directive), which its -s signals read.
enum class PidHandling { kPanel, kPanelAndComponent };

// What shows that a component just started is up, so that its start window
// ends before its whole length.
enum class UpSign {
  kListens,  // a process of its own holds its port
  kWorkers,  // a child of its master: Nginx forks its workers only once
             // every listening socket is open
  kAnswers,  // it listens and answers a login (MySQL opens its port before
             // its storage engines and its socket, and may abort after)
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct StartSpec {
  std::string key;
  fs::path exe;
  std::vector<std::string> args;
  fs::path dir;
  EnvList env;  // laid over componentEnvironment; empty for some components
  PidHandling pid = PidHandling::kPanel;
  StopMethod stop = StopMethod::kNone;
  UpSign up = UpSign::kListens;
  // POSIX: the account the component runs as: the site account for those
  // that run site code (PHP, Tomcat), an account of its own for MySQL and
  // Redis (LaunchFacts); empty for Nginx and on Windows.
  std::string runAs{};
  // The folders that account must write, handed over to it before each
  // start (a Tomcat run as root before left its files there as root's).
  std::vector<fs::path> writable{};
  // Names of entries that show a folder holds the component's own data
  // (MySQL's system schema, Redis's dump): a folder outside the root is
  // handed over only with one of them, empty, or the account's already.
  std::vector<std::string> dataMarks{};
  // Whether those folders are the account's alone (0700): data no site may
  // read, as MySQL's tables and Redis's dump.
  bool writablePrivate = false;
  // Folders of the account's that others reach by name alone (0711): the
  // one of MySQL's socket, which site code connects to.
  std::vector<fs::path> reachable{};
  // Files the account writes in folders that stay the panel's (MySQL's
  // error log): created when missing and handed over, 0600.
  std::vector<fs::path> writableFiles{};
  // Files of the panel's holding a secret that the account reads
  // (redis.conf): root's, readable by the account's group alone.
  std::vector<fs::path> sharedSecrets{};
  // The arguments of the launch, in order, that name this root's own files:
  // the same program run for another root lacks them. Empty where the
  // component rewrites its command line (Redis shows its address there).
  std::vector<std::string> identity{};
  // The component's standard output, this root's log of it, tells its root
  // instead (see identity).
  bool identityInOutput = false;
  // The log the component writes itself (MySQL's error log), where a
  // failed start's cause is rather than in its output.
  fs::path causeLog{};
  // A second port that the component opens once it is up, which a start
  // waits for too: Tomcat's shutdown port, which its stop needs and which
  // it opens only after every application has started. 0: none.
  int64_t alsoListens = 0;
};

// Whether a process's command line (platform::processCommandText) holds
// the identity as whole words: each argument in order, joined by blanks,
// preceded by the text's start or a blank and followed by its end or one.
bool commandTextHas(std::string_view text, const std::vector<std::string>& identity);

// What a launch depends on beyond the configuration: facts found on disk by
// the caller, so that building the table reads nothing itself.
struct LaunchFacts {
  fs::path nginxExe;                 // gen::NginxExe
  bool nginxConfSetsDaemon = false;  // the main file has its own daemon directive
  fs::path javaExe;                  // DetectJDK; empty when none
  fs::path jdkHome;
  bool juliJarExists = false;  // <svc>/tomcat/bin/tomcat-juli.jar
  bool superUser = false;      // POSIX: the panel runs as root
  // POSIX: the account site code runs as (platform::siteCodeAccount of the
  // VQ_SITE_USER setting); empty: the panel's own.
  std::string siteAccount;
  // POSIX, when the panel is root: the accounts MySQL and Redis run as
  // (platform::kMySqlAccount, kRedisAccount); empty: the panel's own.
  std::string mysqlAccount, redisAccount;
  int64_t tomcatShutdownPort = 0;  // gen::TomcatShutdownPort; 0 when switched off
};

// Whether an Nginx main file has a daemon directive of its own (a line that
// begins with the word), which a -g "daemon off;" would duplicate.
bool nginxConfSetsDaemon(std::string_view text);

// The places of the components' programs under <svc> on the target.
struct ComponentPaths {
  fs::path svc;
  fs::path nginxPrefix, nginxConf;
  fs::path phpDir, phpExe, phpIni;
  fs::path mysqlBin, mysqld, mysqladmin, mysqldump, mysqlIni;
  fs::path mysqlData, mysqlRun, mysqlFiles, mysqlErrorLog, redisData;
  fs::path redisDir, redisExe, redisConf;
  fs::path tomcatHome, bootstrapJar, juliJar, javaBase;
};
ComponentPaths componentPaths(const fs::path& root, const config::Config& cfg, TargetOS os);

// What a stop needs of the settings a component was started with: the port
// it listens on and the password its stop request authenticates with. A
// setting saved while the component runs takes effect at its next start, so
// the running one is stopped with these, not with the configuration's.
struct RunSettings {
  int64_t port = 0;
  std::string password;  // empty for the components whose stop needs none
  bool operator==(const RunSettings&) const = default;
};
// The configuration's values for the component (port 0 for another key).
RunSettings runSettings(std::string_view key, const config::Config& cfg);

// The launch of one of the five components (any other key gives an empty
// spec with only the key set; callers check the key first).
StartSpec buildStartSpec(std::string_view key, const fs::path& root, const config::Config& cfg,
                         const LaunchFacts& facts, TargetOS os);

// A program run to its end: the graceful stop commands, tests and probes.
struct CommandLine {
  fs::path program;
  std::vector<std::string> args;
  fs::path dir;
  EnvList env;
};

// nginx -p PREFIX -c CONF -s SIGNAL ("quit", "reload").
CommandLine nginxSignalCommand(const fs::path& root, const config::Config& cfg,
                               const fs::path& nginxExe, std::string_view signal);
// nginx -t -p PREFIX -c CONF.
CommandLine nginxTestCommand(const fs::path& root, const config::Config& cfg,
                             const fs::path& nginxExe);
// The same test of another main file (conf) in the same prefix.
CommandLine nginxTestCommand(const fs::path& root, const config::Config& cfg,
                             const fs::path& nginxExe, const fs::path& conf);
// mysqladmin shutdown over TCP to the port and with the password given; the
// password travels in MYSQL_PWD only.
CommandLine mysqlShutdownCommand(const fs::path& root, const config::Config& cfg,
                                 const RunSettings& server, TargetOS os);
// Tomcat's stop: the start command with its last argument, "start", as "stop".
CommandLine tomcatStopCommand(const StartSpec& tomcatStart);
// The data-folder initialisation. MariaDB (told by its version text) has no
// --initialize-insecure and brings its own install script.
// With a rootSql file (mysqlRootSql), the set-up runs it before the server
// first listens.
CommandLine mysqlInitCommand(const fs::path& root, const config::Config& cfg,
                             std::string_view mysqldVersion, const LaunchFacts& facts, TargetOS os,
                             const fs::path& rootSql = {});
// The statements that leave root@localhost the only root account, with the
// password given, run by the set-up (MariaDB's install script runs them in
// its bootstrap, where the grant tables must be loaded first; MySQL's
// initialisation has only root@localhost).
std::string mysqlRootSql(std::string_view mysqldVersion, std::string_view password);
// A question to the PHP program ("-m", "-i") asked as its launch runs it:
// the same php.ini, variables and folder, so that the answer tells what the
// started PHP loads and not what the program would load on its own.
CommandLine phpQueryCommand(const StartSpec& phpLaunch, std::string_view flag);
// The version probe of a component; an empty program for an unknown key or
// a Tomcat without JDK.
CommandLine versionCommand(std::string_view key, const fs::path& binaryPath);

// The environment of a child: the overrides laid over base. On Windows names
// match without regard to case and PATH is prepended to with ';'; on POSIX
// names are exact and the separator is ':'.
std::vector<std::string> mergeEnv(const EnvList& overrides, const std::vector<std::string>& base,
                                  TargetOS os);

// Hands the launch's folders and files to its account (a launch without
// one needs nothing): one line per failure, in the panel's words. A folder
// that holds the panel's own folder is never handed over.
std::vector<std::string> handOverToAccount(const StartSpec& launch, const fs::path& root);

// What of the panel's environment a component inherits: the variables a
// program of the system needs to run (the search path, the locale, the
// temporary folder; on Windows the system's folders and the profile), and
// nothing else. The panel's own settings (VQ_ADMIN_PASSWORD and the rest)
// would reach site code, which can read its process's environment.
std::vector<std::string> componentEnvironment(const std::vector<std::string>& panel, TargetOS os);

// The run of a command line: its variables laid over the component
// environment, the window mode and the time limit given.
platform::CommandSpec commandSpec(const CommandLine& c, platform::WindowMode window,
                                  std::chrono::milliseconds limit);

}  // namespace vq::services
