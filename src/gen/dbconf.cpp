// my.ini and redis.conf, each built whole from the configuration.

#include <fmt/format.h>

#include "gen/gen.h"
#include "gen/platform_profile.h"
#include "gen/text.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::gen {

namespace {

constexpr std::string_view kHeader = "# 本文件由 Varnoke 自动生成\n";

void customBlock(std::string& out, std::string_view extra) {
  if (!hasNonSpace(extra)) return;
  out += "\n# 自定义配置\n";
  out += normalizeBlock(extra);
  out.push_back('\n');
}

Status writeGenerated(const fs::path& file, const std::string& text,
                      fs::perms mode = fs::perms(0644)) {
  if (auto st = platform::makeDirs(file.parent_path()); !st) return st;
  return platform::writeFileAtomic(file, text, mode);
}

}  // namespace

std::string mySqlIniText(const fs::path& root, const Config& cfg) {
  const auto& m = cfg.mysql;
  const auto& profile = activeProfile();
  const std::string socket = mysqlPath(platform::pathToUtf8(cfg.mySqlSocket(root)));
  std::string out(kHeader);
  out += "[mysqld]\n";
  out +=
      fmt::format("basedir={}\n", mysqlPath(platform::pathToUtf8(cfg.serviceDir(root) / "mysql")));
  out += fmt::format("datadir={}\n", mysqlPath(platform::pathToUtf8(cfg.mySqlDataDir(root))));
  for (auto extra : profile.mysqldLines) fmt::format_to(std::back_inserter(out), "{}\n", extra);
  if (profile.mysqlSocket) out += fmt::format("socket={}\n", socket);
  out += fmt::format("port={}\n", m.port);
  out += "bind-address=127.0.0.1\n";
  out += "character-set-server=utf8mb4\n";
  out += "collation-server=utf8mb4_general_ci\n";
  out += "default-storage-engine=INNODB\n";
  out += "lower_case_table_names=1\n";
  out += fmt::format("max_connections={}\n", m.maxConnections);
  // An empty value is not a size; left out, the server's default holds.
  if (!m.bufferPool.empty())
    out += fmt::format("innodb_buffer_pool_size={}\n", mysqlValue(m.bufferPool));
  out += fmt::format("log-error={}\n", mysqlPath(platform::pathToUtf8(cfg.mySqlErrorLog(root))));
  // Without it a client with the FILE right reads and writes files wherever
  // the server's account may.
  out += fmt::format("secure_file_priv={}\n",
                     mysqlPath(platform::pathToUtf8(cfg.mySqlFilesDir(root))));
  out += "explicit_defaults_for_timestamp=true\n";
  customBlock(out, m.extra);
  out += "\n[client]\n";
  out += fmt::format("port={}\n", m.port);
  if (profile.mysqlSocket) out += fmt::format("socket={}\n", socket);
  out += "default-character-set=utf8mb4\n";
  return out;
}

std::string redisConfText(const fs::path& root, const Config& cfg) {
  const auto& r = cfg.redis;
  std::string out(kHeader);
  out += "bind 127.0.0.1\n";
  out += "protected-mode yes\n";
  out += fmt::format("port {}\n", r.port);
  out += "timeout 0\n";
  out += "tcp-keepalive 300\n";
  out += "daemonize no\n";
  out += "supervised no\n";
  out += "loglevel notice\n";
  out += "logfile \"\"\n";
  out += "databases 16\n";
  out += fmt::format("dir {}\n", redisPath(platform::pathToUtf8(cfg.redisDataDir(root))));
  out += "dbfilename dump.rdb\n";
  out += "save 900 1\n";
  out += "save 300 10\n";
  out += "save 60 10000\n";
  out += "appendonly no\n";
  out += "appendfsync everysec\n";
  // A password with a blank, a quote or a line break is written quoted:
  // raw it would stop Redis from starting or add directives of its own.
  if (!r.password.empty()) out += fmt::format("requirepass {}\n", redisValue(r.password));
  if (!r.maxMemory.empty()) {
    out += fmt::format("maxmemory {}\n", redisValue(r.maxMemory));
    out += "maxmemory-policy " + (r.policy.empty() ? std::string() : redisValue(r.policy)) + "\n";
  }
  customBlock(out, r.extra);
  return out;
}

Status generateMySqlIni(const fs::path& root, const Config& cfg) {
  return writeGenerated(cfg.mySqlIni(root), mySqlIniText(root, cfg));
}

std::string mySqlBackupOptionsText(const Config& cfg) {
  std::string out(kHeader);
  out += "[client]\n";
  out += "user=root\n";
  // An empty password is written as one, so that no option file of the
  // system can lend its own.
  out += fmt::format("password={}\n", mysqlValue(cfg.mysql.rootPassword));
  // Without an explicit TCP protocol a client may take a socket of the
  // system's own server instead of the panel's.
  out += "host=127.0.0.1\n";
  out += "protocol=TCP\n";
  out += fmt::format("port={}\n", cfg.mysql.port);
  return out;
}

Status generateMySqlBackupOptions(const fs::path& root, const Config& cfg) {
  const fs::path file = cfg.mySqlBackupOptions(root);
  if (auto st = platform::makeDirs(file.parent_path()); !st) return st;
  return platform::writeFileAtomic(file, mySqlBackupOptionsText(cfg), fs::perms(0600));
}

Status generateRedisConf(const fs::path& root, const Config& cfg) {
  // It holds the password that opens every key: the panel's alone, until a
  // start lets the server's account read it.
  return writeGenerated(cfg.redisConf(root), redisConfText(root, cfg), fs::perms(0600));
}

}  // namespace vq::gen
