/*
 * Resolves a component key, the configuration and facts gathered beforehand into the exact
 * program, arguments, folder and variables to run. componentPaths lays out the places first, a row
 * builder turns them into a StartSpec, and the helpers for signals, tests, stops, set-up and
 * version probes give a CommandLine. commandSpec is the last step for the latter: it lays the
 * command's variables over the filtered environment of the panel. Apart from constant tables
 * nothing is kept between calls, so the functions can be called in any order. The pieces do lean
 * on one another's argument order: the Tomcat stop rewrites the last start argument, the PHP query
 * drops the "-b" pair, and identity texts are searched as a consecutive run of arguments.
 */
#include "services/launch.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "platform/os.h"
#include "platform/path_text.h"
#include "util/text.h"

namespace vq::services {

namespace {

// Any target but Windows shares the "linux" folder, so a service folder can hold both bundles side
// by side.
fs::path osFolder(TargetOS os) {
  return os == TargetOS::kWindows ? "windows" : "linux";
}

// Splits at whitespace alone; quotes have no meaning here. "-Da=1  -Db=2" gives two words however
// many blanks part them, and an empty or blank text gives none, so no empty argument reaches the
// command line.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// runAs stays empty, so handOverToAccount returns at once for this launch and the master keeps the
// panel's rights.
StartSpec nginxSpec(const ComponentPaths& p, const config::Config&, const LaunchFacts& f,
                    TargetOS os) {
  // The identity pair must stay adjacent in args and in this order, since commandTextHas looks for
  // it joined by one blank. Options added later belong before "-c" or after the file, not between
  // them.
  StartSpec s{
      .key = "nginx",
      .exe = f.nginxExe,
      .args = {"-p", platform::pathToUtf8(p.nginxPrefix), "-c", platform::pathToUtf8(p.nginxConf)},
      .dir = p.nginxPrefix,
      .env = {},
      .pid = PidHandling::kPanelAndComponent,
      .stop = StopMethod::kNginxQuit,
      .up = UpSign::kWorkers,
      .identity = {"-c", platform::pathToUtf8(p.nginxConf)}};
  // POSIX nginx daemonizes by default: the started process would exit at
  // once and the supervisor would lose its child.
  if (os == TargetOS::kPosix && !f.nginxConfSetsDaemon) {
    // The directive is one argument, its semicolon included, because Nginx reads the value of -g
    // as configuration text. It is left out when the main file already has the directive, as Nginx
    // refuses to start on a duplicate.
    s.args.insert(s.args.end(), {"-g", "daemon off;"});
  }
  return s;
}

// Site code never runs with the panel's rights: PHP and Tomcat's JVM take
// the unprivileged account on POSIX (Windows runs them as the panel).
std::string siteCodeRunAs(const LaunchFacts& f, TargetOS os) {
  return os == TargetOS::kPosix ? f.siteAccount : std::string();
}

// PHP listens on the loopback address only, so FastCGI requests can come from this machine alone.
StartSpec phpSpec(const ComponentPaths& p, const config::Config& cfg, const LaunchFacts& f,
                  TargetOS os) {
  // "-b" and its address are two arguments on purpose: phpQueryCommand finds the flag by its exact
  // text and skips the element after it. PATH names only the folder to be searched first, since
  // mergeEnv appends the inherited search path to it.
  StartSpec s{.key = "php",
              .exe = p.phpExe,
              .args = {"-c", platform::pathToUtf8(p.phpIni), "-b",
                       fmt::format("127.0.0.1:{}", cfg.php.port)},
              .dir = p.phpDir,
              .env = {{"PHP_FCGI_CHILDREN", "2"},
                      {"PHP_FCGI_MAX_REQUESTS", "2000"},
                      {"PATH", platform::pathToUtf8(p.phpDir)},
                      {"PHPRC", platform::pathToUtf8(p.phpIni)}},
              .pid = PidHandling::kPanel,
              // Windows: nothing ends php-cgi politely; on POSIX its master
              // ends its children on the terminate signal.
              .stop = os == TargetOS::kPosix ? StopMethod::kTerminate : StopMethod::kNone,
              .up = UpSign::kListens,
              .runAs = siteCodeRunAs(f, os),
              .identity = {"-c", platform::pathToUtf8(p.phpIni)}};
  // A packaged PHP also reads the ini folder of its distribution, which would
  // load extensions twice; the panel's php.ini alone decides, as on Windows.
  if (os == TargetOS::kPosix) s.env.emplace_back("PHP_INI_SCAN_DIR", "");
  return s;
}

// The hand-over lists are filled only when there is an account to hand things to. Without one,
// mysqld runs with the panel's own rights and the folders stay as they are.
StartSpec mysqlSpec(const ComponentPaths& p, const config::Config&, const LaunchFacts& f,
                    TargetOS os) {
  // --defaults-file has to be the first argument, as the MySQL programs accept it nowhere else.
  // The same text serves as the identity, so a mysqld started with another root's file is not
  // taken for this one.
  StartSpec s{.key = "mysql",
              .exe = p.mysqld,
              .args = {"--defaults-file=" + platform::pathToUtf8(p.mysqlIni)},
              .dir = p.mysqlBin,
              .env = {{"PATH", platform::pathToUtf8(p.mysqlBin)}},
              .pid = PidHandling::kPanel,
              .stop = StopMethod::kMySQLAdmin,
              .up = UpSign::kAnswers,
              .identity = {"--defaults-file=" + platform::pathToUtf8(p.mysqlIni)},
              .causeLog = p.mysqlErrorLog};
  // Only a POSIX target takes the account; on Windows runAs stays empty even if the facts name
  // one, and the whole block below is skipped.
  if (os == TargetOS::kPosix) s.runAs = f.mysqlAccount;
  if (!s.runAs.empty()) {
    s.writable = {p.mysqlData, p.mysqlFiles};
    // One of these names is enough for mayHandOver. A data folder outside the root that holds
    // "ibdata1" passes, while one that holds only "notes.txt" and belongs to another account is
    // refused. The marks are checked for each folder in writable, so they apply to the files
    // folder as well.
    s.dataMarks = {"mysql", "ibdata1", "aria_log_control"};
    s.writablePrivate = true;
    s.reachable = {p.mysqlRun};
    s.writableFiles = {p.mysqlErrorLog};
  } else if (os == TargetOS::kPosix && f.superUser) {
    // mysqld refuses to run as root unless told to; --defaults-file stays first.
    s.args.push_back("--user=root");
  }
  return s;
}

StartSpec redisSpec(const ComponentPaths& p, const config::Config&, const LaunchFacts& f,
                    TargetOS os) {
  // The identity is left empty, and commandTextHas answers true for an empty identity. A command
  // line therefore proves nothing about a Redis process, which is why the flag below has to be
  // set.
  StartSpec s{.key = "redis",
              .exe = p.redisExe,
              .args = {platform::pathToUtf8(p.redisConf)},
              .dir = p.redisDir,
              .env = {},
              .pid = PidHandling::kPanel,
              .stop = StopMethod::kRedisShutdown};
  // Redis rewrites its command line: its output to this root's log says
  // the process is this root's.
  s.identityInOutput = true;
  if (os == TargetOS::kPosix) s.runAs = f.redisAccount;
  if (!s.runAs.empty()) {
    s.writable = {p.redisData};
    // The append-only log is a folder in newer Redis and a single file in older ones, so both
    // names count. A folder with just one of the three entries is recognised.
    s.dataMarks = {"dump.rdb", "appendonlydir", "appendonly.aof"};
    s.writablePrivate = true;
    s.sharedSecrets = {p.redisConf};
  }
  return s;
}

// Arguments are laid down in a fixed order: system properties, heap sizes, the configured words,
// the class path, the main class and "start". The JVM takes its options only before the class
// name, and tomcatStopCommand relies on "start" being the very last element.
StartSpec tomcatSpec(const ComponentPaths& p, const config::Config& cfg, const LaunchFacts& f,
                     TargetOS os) {
  // home is the installed program, while base is this root's own folder with its configuration,
  // applications and logs. Only base tells one root's Tomcat from another's, so the identity uses
  // it.
  const std::string home = platform::pathToUtf8(p.tomcatHome);
  const std::string base = platform::pathToUtf8(p.javaBase);
  const std::string temp = platform::pathToUtf8(p.javaBase / "temp");
  StartSpec s{
      .key = "tomcat",
      .exe = f.javaExe,
      .args = {"-Dcatalina.home=" + home, "-Dcatalina.base=" + base, "-Djava.io.tmpdir=" + temp,
               "-Djava.util.logging.config.file=" +
                   platform::pathToUtf8(p.javaBase / "conf" / "logging.properties"),
               "-Djava.util.logging.manager=org.apache.juli.ClassLoaderLogManager"},
      .dir = p.javaBase,
      .env = {{"JAVA_HOME", platform::pathToUtf8(f.jdkHome)},
              {"JRE_HOME", platform::pathToUtf8(f.jdkHome)},
              {"CATALINA_HOME", home},
              {"CATALINA_BASE", base},
              {"CATALINA_TMPDIR", temp},
              {"PATH", platform::pathToUtf8(f.jdkHome / "bin")}},
      .pid = PidHandling::kPanel,
      .stop = StopMethod::kTomcatStop,
      .up = UpSign::kListens,
      .runAs = siteCodeRunAs(f, os),
      .identity = {"-Dcatalina.base=" + base}};
  // Zero means the shutdown port is switched off, and a start then waits for the main port alone.
  s.alsoListens = f.tomcatShutdownPort;
  // What Tomcat writes: deployed applications and their descriptors,
  // compiled pages, its logs and temporary files. The rest of conf stays
  // the panel's.
  if (!s.runAs.empty()) {
    for (auto sub : {"webapps", "work", "logs", "temp"}) s.writable.push_back(p.javaBase / sub);
    s.writable.push_back(p.javaBase / "conf" / "Catalina" / "localhost");
  }
  // An empty setting adds nothing and leaves the heap size to the JVM; a bare "-Xms" would be an
  // invalid option.
  if (!cfg.java.xms.empty()) s.args.push_back("-Xms" + cfg.java.xms);
  if (!cfg.java.xmx.empty()) s.args.push_back("-Xmx" + cfg.java.xmx);
  for (auto& w : words(cfg.java.args)) s.args.push_back(std::move(w));
  std::string classpath = platform::pathToUtf8(p.bootstrapJar);
  if (f.juliJarExists) {
    // The separator follows the target and not the host, so a table built for the other system is
    // right too.
    classpath += os == TargetOS::kWindows ? ';' : ':';
    classpath += platform::pathToUtf8(p.juliJar);
  }
  s.args.insert(s.args.end(),
                {"-classpath", classpath, "org.apache.catalina.startup.Bootstrap", "start"});
  return s;
}

// The launch table: one row builder per component, in catalogue order.
using RowBuilder = StartSpec (*)(const ComponentPaths&, const config::Config&, const LaunchFacts&,
                                 TargetOS);
// A new component needs a row here and also in kTitles, runSettings and versionCommand, which are
// searched by the same keys. A row missing there gives an empty title, port 0 or an empty probe,
// not an error.
constexpr std::pair<std::string_view, RowBuilder> kLaunchRows[] = {
    {"nginx", nginxSpec}, {"php", phpSpec},       {"mysql", mysqlSpec},
    {"redis", redisSpec}, {"tomcat", tomcatSpec},
};

}  // namespace

// Joins the identity with single blanks and accepts a hit only at word borders. With {"-c",
// "/a/php.ini"} the text "php-cgi -c /a/php.ini -b x" matches at position 8, while "php-cgi -c
// /a/php.ini.bak" does not, as a '.' follows the hit.
bool commandTextHas(std::string_view text, const std::vector<std::string>& identity) {
  std::string words;
  for (const auto& w : identity) {
    if (!words.empty()) words += ' ';
    words += w;
  }
  // Nothing to look for rules nothing out; callers must tell such a component's processes apart in
  // another way.
  if (words.empty()) return true;
  // The search goes on one character after a rejected hit, so a longer path that merely contains
  // the identity does not hide a true match further on.
  for (auto at = text.find(words); at != std::string_view::npos; at = text.find(words, at + 1)) {
    const auto end = at + words.size();
    if ((at == 0 || text[at - 1] == ' ') && (end == text.size() || text[end] == ' ')) return true;
  }
  return false;
}

bool nginxConfSetsDaemon(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line break ends at the end of the text; pos then becomes size + 1 and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      line.remove_prefix(first);
      // The word has six letters, so index 6 is the character after it, and the size test keeps
      // that read in range. "daemon off;" counts, "daemonize x;" does not, and "#daemon off;"
      // fails already at its first character.
      if (line.starts_with("daemon") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
        return true;
      }
    }
    pos = end + 1;
  }
  return false;
}

TargetOS hostOS() {
  return platform::isWindows() ? TargetOS::kWindows : TargetOS::kPosix;
}

namespace {

struct TitleRow {
  std::string_view key, windows, posix;
};
constexpr TitleRow kTitles[] = {
    {"nginx", "Nginx 1.14", "Nginx"},
    {"php", "PHP 8.3.36 (FastCGI)", "PHP (FastCGI)"},
    {"mysql", "MySQL 5.7", "MySQL"},
    {"redis", "Redis 4.0", "Redis"},
    {"tomcat", "Tomcat 8.5 + JDK8", "Tomcat + JDK"},
};

}  // namespace

// The returned views point at string literals of a constant table, so they stay valid for the
// whole run.
std::string_view componentTitle(std::string_view key, TargetOS os) {
  for (const auto& row : kTitles) {
    if (row.key == key) return os == TargetOS::kWindows ? row.windows : row.posix;
  }
  return {};
}

fs::path programFile(std::string_view base, TargetOS os) {
  std::string name(base);
  if (os == TargetOS::kWindows) name += ".exe";
  return platform::pathFromUtf8(name);
}

// Programs lie under the service folder and its system subfolder, while configuration files and
// data come from the configuration's own accessors. The PHP program ends up at
// <svc>/php/php-cgi.exe for Windows and at <svc>/php/php-cgi otherwise. Paths are only composed
// here, so a path in the result need not exist. The Nginx and Java programs are absent because
// LaunchFacts supplies them.
ComponentPaths componentPaths(const fs::path& root, const config::Config& cfg, TargetOS os) {
  ComponentPaths p;
  p.svc = cfg.dir(root, cfg.paths.service) / osFolder(os);
  p.nginxPrefix = p.svc / "nginx";
  p.nginxConf = cfg.nginxConf(root);
  p.phpDir = p.svc / "php";
  p.phpExe = p.phpDir / programFile("php-cgi", os);
  p.phpIni = cfg.phpIni(root);
  p.mysqlBin = p.svc / "mysql" / "bin";
  p.mysqld = p.mysqlBin / programFile("mysqld", os);
  p.mysqladmin = p.mysqlBin / programFile("mysqladmin", os);
  p.mysqldump = p.mysqlBin / programFile("mysqldump", os);
  p.mysqlIni = cfg.mySqlIni(root);
  p.mysqlData = cfg.mySqlDataDir(root);
  p.mysqlRun = cfg.mySqlRunDir(root);
  p.mysqlFiles = cfg.mySqlFilesDir(root);
  p.mysqlErrorLog = cfg.mySqlErrorLog(root);
  p.redisData = cfg.redisDataDir(root);
  p.redisDir = p.svc / "redis";
  p.redisExe = p.redisDir / programFile("redis-server", os);
  p.redisConf = cfg.redisConf(root);
  p.tomcatHome = p.svc / "tomcat";
  p.bootstrapJar = p.tomcatHome / "bin" / "bootstrap.jar";
  p.juliJar = p.tomcatHome / "bin" / "tomcat-juli.jar";
  p.javaBase = cfg.javaDir(root);
  return p;
}

// Paths are composed anew on each call, so a changed configuration shows in the next spec. One
// already handed out keeps its old values.
StartSpec buildStartSpec(std::string_view key, const fs::path& root, const config::Config& cfg,
                         const LaunchFacts& facts, TargetOS os) {
  for (const auto& [k, build] : kLaunchRows) {
    if (k == key) return build(componentPaths(root, cfg, os), cfg, facts, os);
  }
  StartSpec none;
  none.key = std::string(key);
  return none;
}

// The prefix and file must equal those of nginxSpec: Nginx finds the master to signal through the
// pid file that this configuration names. Another -c would reach a different master or none.
CommandLine nginxSignalCommand(const fs::path& root, const config::Config& cfg,
                               const fs::path& nginxExe, std::string_view signal) {
  const ComponentPaths p = componentPaths(root, cfg, hostOS());
  return {.program = nginxExe,
          .args = {"-p", platform::pathToUtf8(p.nginxPrefix), "-c",
                   platform::pathToUtf8(p.nginxConf), "-s", std::string(signal)},
          .dir = p.nginxPrefix,
          .env = {}};
}

CommandLine nginxTestCommand(const fs::path& root, const config::Config& cfg,
                             const fs::path& nginxExe) {
  return nginxTestCommand(root, cfg, nginxExe, cfg.nginxConf(root));
}

// Only the file changes and the prefix stays, so relative paths that Nginx resolves against the
// prefix mean the same in the test as in a real start.
CommandLine nginxTestCommand(const fs::path& root, const config::Config& cfg,
                             const fs::path& nginxExe, const fs::path& conf) {
  const ComponentPaths p = componentPaths(root, cfg, hostOS());
  return {
      .program = nginxExe,
      .args = {"-t", "-p", platform::pathToUtf8(p.nginxPrefix), "-c", platform::pathToUtf8(conf)},
      .dir = p.nginxPrefix,
      .env = {}};
}

// The host is given as an address because the client takes "localhost" on POSIX as the socket and
// would ignore the port. Options after --defaults-file override the file's own, so a server
// started on 3306 is reached with "-P3306" even if the file has since been given another port.
CommandLine mysqlShutdownCommand(const fs::path& root, const config::Config& cfg,
                                 const RunSettings& server, TargetOS os) {
  const ComponentPaths p = componentPaths(root, cfg, os);
  return {.program = p.mysqladmin,
          .args = {"--defaults-file=" + platform::pathToUtf8(p.mysqlIni), "-h127.0.0.1",
                   fmt::format("-P{}", server.port), "-uroot", "shutdown"},
          .dir = p.mysqlBin,
          .env = {{"MYSQL_PWD", server.password}}};
}

CommandLine phpQueryCommand(const StartSpec& phpLaunch, std::string_view flag) {
  CommandLine c{.program = phpLaunch.exe, .args = {}, .dir = phpLaunch.dir, .env = phpLaunch.env};
  // The launch's arguments but its FastCGI address.
  for (size_t i = 0; i < phpLaunch.args.size(); ++i) {
    if (phpLaunch.args[i] == "-b") {
      // Steps over the address too; left in, it would be taken for a script to run.
      ++i;
      continue;
    }
    c.args.push_back(phpLaunch.args[i]);
  }
  c.args.emplace_back(flag);
  return c;
}

// A stop that must match a running component needs the value taken at its start, so this is to be
// read then and kept; a later call gives the settings saved since.
RunSettings runSettings(std::string_view key, const config::Config& cfg) {
  struct Row {
    std::string_view key;
    RunSettings (*read)(const config::Config&);
  };
  static constexpr Row kRows[] = {
      {"nginx",
       [](const config::Config& c) {
         return RunSettings{c.nginx.port, ""};
       }},
      {"php",
       [](const config::Config& c) {
         return RunSettings{c.php.port, ""};
       }},
      {"mysql",
       [](const config::Config& c) {
         return RunSettings{c.mysql.port, c.mysql.rootPassword};
       }},
      {"redis",
       [](const config::Config& c) {
         return RunSettings{c.redis.port, c.redis.password};
       }},
      {"tomcat",
       [](const config::Config& c) {
         return RunSettings{c.tomcat.port, ""};
       }},
  };
  for (const auto& row : kRows) {
    if (row.key == key) return row.read(cfg);
  }
  return {};
}

// Everything but the last word is kept, above all catalina.base, through which the stopping JVM
// finds the same server configuration and its shutdown port. Configured JVM options apply to this
// short run as well.
CommandLine tomcatStopCommand(const StartSpec& tomcatStart) {
  CommandLine c{.program = tomcatStart.exe,
                .args = tomcatStart.args,
                .dir = tomcatStart.dir,
                .env = tomcatStart.env};
  // back() on an empty list is undefined, hence the test; a spec without arguments passes through
  // unchanged.
  if (!c.args.empty()) c.args.back() = "stop";
  return c;
}

namespace {

// The case is folded first, so "10.x-MariaDB" and "mariadb" both match. An empty version text
// counts as MySQL.
bool isMariaDB(std::string_view mysqldVersion) {
  return upperAscii(mysqldVersion).find("MARIADB") != std::string::npos;
}

// A string literal that the bootstrap's reader, which ends a statement at a
// line that ends in ';', takes as one: no raw line break inside.
std::string bootstrapLiteral(std::string_view text) {
  static constexpr std::pair<char, std::string_view> kEscapes[] = {
      {'\\', "\\\\"}, {'\'', "\\'"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\0', "\\0"}, {'\x1a', "\\Z"}};
  std::string out = "'";
  for (char c : text) {
    const auto* hit = std::ranges::find(kEscapes, c, &std::pair<char, std::string_view>::first);
    if (hit != std::end(kEscapes)) {
      out += hit->second;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// The order matters for MariaDB. The first FLUSH loads the grant tables, which account statements
// need; the DELETE changes the table directly, past the server's copy in memory, so a second FLUSH
// must follow before ALTER USER. Each statement ends its own line with ';'.
std::string mysqlRootSql(std::string_view mysqldVersion, std::string_view password) {
  std::string sql;
  if (isMariaDB(mysqldVersion)) {
    sql +=
        "FLUSH PRIVILEGES;\n"
        "DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';\n"
        "FLUSH PRIVILEGES;\n";
  }
  sql += "ALTER USER 'root'@'localhost' IDENTIFIED BY " + bootstrapLiteral(password) + ";\n";
  return sql;
}

// Builds one of two commands by the version text, sharing the defaults file, folder and PATH.
// Without rootSql no script is passed, and root is left with no password.
CommandLine mysqlInitCommand(const fs::path& root, const config::Config& cfg,
                             std::string_view mysqldVersion, const LaunchFacts& facts, TargetOS os,
                             const fs::path& rootSql) {
  const ComponentPaths p = componentPaths(root, cfg, os);
  // Kept as the first argument in both branches, since later options may follow it but none may
  // come before it.
  const std::string defaults = "--defaults-file=" + platform::pathToUtf8(p.mysqlIni);
  CommandLine c;
  c.dir = p.mysqlBin;
  c.env = {{"PATH", platform::pathToUtf8(p.mysqlBin)}};
  if (isMariaDB(mysqldVersion)) {
    c.program = p.mysqlBin / programFile("mariadb-install-db", os);
    // "normal" gives root a password login in place of one tied to the system account, which the
    // panel's password logins depend on.
    c.args = {defaults, "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (!rootSql.empty()) c.args.push_back("--extra-file=" + platform::pathToUtf8(rootSql));
  } else {
    c.program = p.mysqld;
    c.args = {defaults, "--initialize-insecure"};
    if (!rootSql.empty()) c.args.push_back("--init-file=" + platform::pathToUtf8(rootSql));
  }
  // The install script hands the new data folder to the account it is
  // given and runs the server's bootstrap as that account.
  if (os == TargetOS::kPosix && !facts.mysqlAccount.empty()) {
    c.args.push_back("--user=" + facts.mysqlAccount);
  } else if (os == TargetOS::kPosix && facts.superUser) {
    // The same choice as in mysqlSpec, so the data is created by the account the server later runs
    // as.
    c.args.push_back("--user=root");
  }
  return c;
}

CommandLine versionCommand(std::string_view key, const fs::path& binaryPath) {
  // Java gets the single-dash form because older releases know no "--version".
  static const std::vector<std::pair<std::string_view, std::string_view>> kProbeArg = {
      {"nginx", "-v"},
      {"php", "-v"},
      {"mysql", "--version"},
      {"redis", "--version"},
      {"tomcat", "-version"}};
  for (const auto& [k, arg] : kProbeArg) {
    // An empty path matches no row, so the call falls through to the empty command instead of
    // running a program without a name.
    if (k == key && !binaryPath.empty()) {
      return {.program = binaryPath,
              .args = {std::string(arg)},
              .dir = binaryPath.parent_path(),
              .env = {}};
    }
  }
  return {};
}

// Overrides come first in their own order, then the entries of base that none of them replaces. On
// Windows, PATH=C:\php over Path=C:\Windows gives the single entry PATH=C:\php;C:\Windows.
std::vector<std::string> mergeEnv(const EnvList& overrides, const std::vector<std::string>& base,
                                  TargetOS os) {
  if (overrides.empty()) return base;
  const bool windows = os == TargetOS::kWindows;
  // Both sides go through norm before they are compared. On Windows the folded name is also the
  // one written out for overrides, so "Path" leaves as "PATH".
  auto norm = [&](std::string_view name) { return windows ? upperAscii(name) : std::string(name); };
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };

  std::string basePath;
  for (const auto& e : base) {
    if (e.find('=') != std::string::npos && norm(nameOf(e)) == "PATH") {
      basePath = e.substr(e.find('=') + 1);
      break;
    }
  }
  std::vector<std::string> out;
  std::set<std::string> names;
  for (const auto& [name, value] : overrides) {
    std::string n = norm(name);
    // The first override of a name wins. The set built here also decides below which base entries
    // are dropped.
    if (!names.insert(n).second) continue;
    std::string v = value;
    // With no inherited path no separator is added, as on POSIX an empty last element would mean
    // the current folder.
    if (n == "PATH" && !basePath.empty()) {
      v += windows ? ';' : ':';
      v += basePath;
    }
    out.push_back(n + "=" + v);
  }
  for (const auto& e : base) {
    // Text without '=' is no variable and is left out. This applies only when there are overrides,
    // since base is otherwise returned as it came.
    if (e.find('=') == std::string::npos) continue;
    if (names.count(norm(nameOf(e)))) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> componentEnvironment(const std::vector<std::string>& panel, TargetOS os) {
  return platform::programEnvironmentOf(panel, os == TargetOS::kWindows);
}

// The panel's environment is filtered first and the command's own variables are added after that,
// so a needed one such as MYSQL_PWD is not lost to the filter. envOverrides stays empty because
// the merge is already done. The rules are the host's, as the command runs here.
platform::CommandSpec commandSpec(const CommandLine& c, platform::WindowMode window,
                                  std::chrono::milliseconds limit) {
  return platform::CommandSpec{
      .program = c.program,
      .args = c.args,
      .dir = c.dir,
      .environment =
          mergeEnv(c.env, componentEnvironment(platform::currentEnvironment(), hostOS()), hostOS()),
      .envOverrides = {},
      .window = window,
      .timeout = limit};
}

}  // namespace vq::services
