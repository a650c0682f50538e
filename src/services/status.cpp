// Status queries: pid files, liveness and the version cache.
#include <charconv>
#include <thread>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/process_extra.h"
#include "services/manager.h"

namespace vq::services {

namespace {

// The pid file's content with surrounding white space removed, as a decimal
// number; 0 when it is not one.
int parsePid(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return 0;
  const auto last = text.find_last_not_of(" \t\r\n");
  text = text.substr(first, last - first + 1);
  int pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return pid;
}

std::string firstLine(const std::string& output) {
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    const auto a = line.find_first_not_of(" \t\r\n\f\v");
    if (a != std::string::npos) {
      const auto b = line.find_last_not_of(" \t\r\n\f\v");
      return line.substr(a, b - a + 1);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

fs::path Manager::pidFile(std::string_view key) const {
  return runDir_ / (std::string(key) + ".pid");
}

fs::path Manager::logFile(std::string_view key) const {
  return logsDir_ / (std::string(key) + ".log");
}

int Manager::pidOf(std::string_view key) {
  std::lock_guard lock(mu_);
  return pidOfLocked(key);
}

int Manager::pidOfLocked(std::string_view key) {
  if (auto it = entries_.find(std::string(key)); it != entries_.end() && it->second.pid > 0) {
    return it->second.pid;
  }
  const fs::path file = pidFile(key);
  auto text = readFile(file);
  if (!text) return 0;
  const int pid = parsePid(*text);
  if (pid <= 0) return 0;
  bool stale = pid == 1 || pid == platform::currentProcessId();
  if (!stale) {
    // After a reboot or a crash the number may belong to an unrelated
    // process: the component's own started before its pid file was written.
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    auto started = platform::processStartedAt(pid);
    if (!ec && started) {
      const auto writtenSys = std::chrono::file_clock::to_sys(written);
      stale = *started > writtenSys + timing_.pidSlack;
    }
  }
  if (stale) {
    removePidFileIfHolds(key, pid);
    return 0;
  }
  return pid;
}

void Manager::removePidFileIfHolds(std::string_view key, int pid) {
  const fs::path file = pidFile(key);
  auto text = readFile(file);
  if (!text) return;
  const int now = parsePid(*text);
  if (now == pid || (pid <= 0 && now <= 0)) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

std::string Manager::probe(const CommandLine& c) const {
  platform::CommandSpec spec{.program = c.program,
                             .args = c.args,
                             .dir = c.dir,
                             .environment = std::nullopt,
                             .envOverrides = {},
                             .window = platform::WindowMode::kHiddenNoWindow,
                             .timeout = timing_.probeLimit};
  auto out = platform::runCommand(spec);
  if (!out) return {};
  std::string text = out->output;
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  return firstLine(text);
}

std::string Manager::version(std::string_view key) {
  return versionFor(key, BinaryPath(key));
}

std::string Manager::versionFor(std::string_view key, const fs::path& binary) {
  const std::string k(key);
  std::string previous;
  {
    std::lock_guard lock(vmu_);
    if (auto it = versions_.find(k); it != versions_.end()) {
      if (std::chrono::steady_clock::now() - it->second.at < timing_.versionTtl) {
        return it->second.text;
      }
      previous = it->second.text;
    }
  }
  // The command is built by the caller's thread, which may hold the
  // configuration lock; only the run happens in the background.
  const CommandLine cmd = versionCommand(key, binary);
  {
    std::lock_guard lock(vmu_);
    if (cmd.program.empty() || probing_.count(k)) return previous;
    probing_.insert(k);
    ++probeCount_[k];
  }
  std::thread([self = shared_from_this(), k, cmd] {
    std::string text = self->probe(cmd);
    {
      std::lock_guard lock(self->vmu_);
      self->versions_[k] = VersionEntry{text, std::chrono::steady_clock::now()};
      self->probing_.erase(k);
    }
    self->probesDone_.notify_all();
  }).detach();
  return previous;
}

void Manager::WarmVersions() {
  for (const auto& key : ServiceNames()) (void)version(key);
}

void Manager::waitVersionProbesForTest() {
  std::unique_lock lock(vmu_);
  probesDone_.wait(lock, [&] { return probing_.empty(); });
}

int Manager::versionProbeCountForTest(std::string_view key) {
  std::lock_guard lock(vmu_);
  auto it = probeCount_.find(std::string(key));
  return it == probeCount_.end() ? 0 : it->second;
}

Info Manager::Status(std::string_view key) {
  return statusOf(planRow(key), cfg().MySQLDataDir(root_));
}

std::vector<Info> Manager::StatusAll() {
  std::vector<Info> out;
  for (const auto& key : ServiceNames()) out.push_back(Status(key));
  return out;
}

}  // namespace vq::services
