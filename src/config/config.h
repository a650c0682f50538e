#pragma once
// The panel's whole configuration: one record stored as one JSON document in
// <root>/panel/config/config.json, loaded once and shared for the life of the
// process.
//
// Lock order of the whole system: the configuration lock (Shared::mu) comes
// first. Every other lock (service manager table and version cache, session
// store, audit log, recycle bin, PHP extension downloads, and each one a
// feature adds) is taken inside it where both are held, never the other way
// round. The exceptions, taken before it: the IP ban lock (features/waf),
// which holds the configuration lock inside it for the Nginx reload, and
// two turn locks that are only ever tried, never waited for (the MySQL
// set-up's turn in services::Manager, the certificate renewal's pass in
// features/certs), so no wait can close a cycle through them. The lock is
// not re-entrant: nothing in config/, gen/ or services/ takes it; request
// handlers and background loops do.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vq::config {

namespace fs = std::filesystem;

// A JSON list that remembers whether it was absent (written as null) or
// present (written as [] when empty). Appending to an absent list gives a
// present one, as only an empty absent list is written as null.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  bool absent = false;
  static List none() {
    List l;
    l.absent = true;
    return l;
  }
  bool isNull() const { return absent && this->empty(); }
};

struct Panel {
  std::string bind = "0.0.0.0";
  std::string title = "Varnoke";
  std::string theme = "indigo";
  bool autoStart = false;
  // Host names the panel answers besides IP addresses and loopback names
  // (lower case, no port).
  std::vector<std::string> allowedHosts;
};

struct Admin {
  std::string username = "admin";
  std::string passwordHash;  // "md5:" + 32 lower-case hex digits
};

struct Paths {
  std::string service = "service";
  std::string www = "www";
  std::string data = "data";
  std::string redis = "redis";
  std::string java = "java";
  bool operator==(const Paths&) const = default;
};

struct Nginx {
  int64_t port = 80;
  std::string clientMaxBodySize = "64m";
  bool gzip = true;
  std::string extra;
};

struct PHP {
  int64_t port = 9001;
  std::string memoryLimit = "256M";
  std::string uploadMaxFilesize = "64M";
  std::string postMaxSize = "64M";
  int64_t maxExecutionTime = 300;
  std::string timezone = "Asia/Shanghai";
};

struct MySQL {
  int64_t port = 3306;
  std::string rootPassword;
  int64_t maxConnections = 200;
  std::string bufferPool = "128M";
  std::string extra;
};

struct Redis {
  int64_t port = 6379;
  std::string password;
  std::string maxMemory;
  std::string policy = "allkeys-lru";
  std::string extra;
};

struct Java {
  std::string jdkDir = "jdk8";
  std::string xms = "256m";
  std::string xmx = "1024m";
  std::string args;
};

struct Tomcat {
  int64_t port = 8080;
};

struct WAF {
  bool enabled = false;
  bool sqlInjection = true;
  bool xss = true;
  bool badBots = true;
  bool badUserAgent = true;
  bool cc = false;
  int64_t ccRate = 20;
  int64_t ccBurst = 50;
  List<std::string> denyIps;
  List<std::string> allowIps = List<std::string>::none();
  std::string extra;
  bool operator==(const WAF&) const = default;
};

struct FirewallRule {
  std::string id;
  std::string name;
  std::string direction;  // "in" | "out"
  std::string action;     // "allow" | "block"
  std::string protocol;   // "TCP" | "UDP"
  std::string port;       // "80", "8080-8090", "80,443"
  std::string backend;    // left out of the JSON when empty
};

struct SiteSSL {
  bool enabled = false;
  std::string certFile;
  std::string keyFile;
  int64_t port = 0;
  bool forceHttps = false;
  std::string eabKid;   // left out when empty
  std::string eabHmac;  // left out when empty; never in a reply
  bool operator==(const SiteSSL&) const = default;
};

struct Site {
  std::string id;
  std::string name;
  std::string domain;
  std::string root;
  int64_t port = 0;
  bool php = false;
  std::string remark;
  bool defend = false;
  std::optional<bool> stats;  // absent means on
  std::string extra;
  bool confEdited = false;
  bool closed = false;
  SiteSSL ssl;

  bool statsEnabled() const { return stats.value_or(true); }
  int64_t sitePort() const { return port <= 0 ? 80 : port; }
  int64_t sslPort() const { return ssl.port <= 0 ? 443 : ssl.port; }
  bool operator==(const Site&) const = default;
};

struct Config {
  int64_t port = 18080;
  Panel panel;
  Admin admin;
  Paths paths;
  Nginx nginx;
  PHP php;
  MySQL mysql;
  Redis redis;
  Java java;
  Tomcat tomcat;
  WAF waf;
  List<FirewallRule> firewall;
  List<Site> sites;
  // The sites of the configuration file whose name this system cannot hold
  // (on Windows a device name such as CON: its folder, Nginx file and log
  // would open the device). Left out of everything the panel runs, they
  // are written back as they were at every save.
  std::vector<Site> refusedSites;

  // Path helpers; each takes the root folder.
  fs::path dir(const fs::path& root, const std::string& path) const;
  fs::path serviceDir(const fs::path& root) const;  // <service>/<os name>
  fs::path wwwDir(const fs::path& root) const;
  fs::path dataDir(const fs::path& root) const;
  fs::path redisDataDir(const fs::path& root) const;
  fs::path javaDir(const fs::path& root) const;
  fs::path mySqlDataDir(const fs::path& root) const;
  // The folder of mysqld's socket, which the server's account writes.
  fs::path mySqlRunDir(const fs::path& root) const;
  // mysqld's socket in that folder (POSIX), which site code may open.
  fs::path mySqlSocket(const fs::path& root) const;
  // The one folder the server reads and writes files in for its clients
  // (secure_file_priv): nowhere else can INTO OUTFILE write.
  fs::path mySqlFilesDir(const fs::path& root) const;
  fs::path mySqlErrorLog(const fs::path& root) const;
  fs::path logsDir(const fs::path& root) const;
  fs::path runDir(const fs::path& root) const;
  // The access log Nginx writes for a site: <logs>/access-<name>.log.
  fs::path siteAccessLog(const fs::path& root, const std::string& siteName) const;
  fs::path nginxConf(const fs::path& root) const;
  fs::path nginxVhostDir(const fs::path& root) const;
  fs::path phpIni(const fs::path& root) const;
  fs::path mySqlIni(const fs::path& root) const;
  // The client option file (mode 0600) that backup scripts hand to
  // mysqldump, so the root password never stands in a script or a command
  // line.
  fs::path mySqlBackupOptions(const fs::path& root) const;
  fs::path redisConf(const fs::path& root) const;
  bool mySqlInitialized(const fs::path& root) const;

  // "bind:port"; an IPv6 literal is written in brackets ("[::1]:18080").
  std::string bindAddr() const;

  Status save(const fs::path& root) const;
  Status ensureDirs(const fs::path& root) const;

  // A reference into sites, valid only while the configuration lock is held.
  Site* findSite(const std::string& id);
  const Site* findSite(const std::string& id) const;

  void normalize();
  Status syncAdminPassword(const fs::path& root);
};

// Whether the MySQL data folder dataDir holds the mysql system schema and
// no set-up of it is unfinished (MySQLInitPendingMarker of root_files.h);
// MySQLInitialized, given the folder.
bool mySqlInitializedAt(const fs::path& dataDir);

// Why a site of refusedSites was left out.
inline constexpr std::string_view kDeviceSiteName =
    "站点名称不能使用系统保留的设备名（如 CON、NUL、AUX、COM1、LPT1）";

Config defaultConfig();
fs::path configDir(const fs::path& root);
fs::path configFile(const fs::path& root);
fs::path passwordFile(const fs::path& root);
Result<Config> load(const fs::path& root);
// Removes what saves of the configuration file and the password file left
// when the process was killed in the middle (their temporaries), at
// start-up. Both are written under the configuration lock, which a panel
// that restarts holds until it has ended, so none is being written then.
// The overload of root_files.h sweeps every other file of the panel's too.
void removeStaleSaves(const fs::path& root);

// The configuration as every reply carries it: the administrator's password
// hash and every site's ssl.eabHmac emptied.
Config publicConfig(const Config& c);

// 12 lower-case hex characters from 6 random bytes.
std::string newId();
// 2 * n lower-case hex characters from n bytes of the cryptographic source.
std::string newHexId(std::size_t n);
// 1 to 60 bytes of ASCII letters, digits, '-' and '_', not starting with '-' or '_'.
bool safeName(std::string_view name);

// The one shared configuration with its lock. Handlers and background loops
// take mu before they look up what they change and hold it until the file is
// saved, the generated files are written and any restart or reload is done.
struct Shared {
  std::mutex mu;  // guards cfg; first in the system's lock order
  Config cfg;     // GUARDED_BY(mu)
};

}  // namespace vq::config
