// Status queries: pid files, liveness and the version cache.

#include <algorithm>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process_extra.h"
#include "platform/process_group.h"
#include "services/manager.h"
#include "services/pid_record.h"
#include "util/text.h"

namespace vq::services {

namespace {

// Lines a program logs before its version (mariadbd on a host without a
// network card: "[Warning] failed to retrieve the MAC address") are no
// version.
constexpr std::string_view kLogLevels[] = {"[warning]", "[note]", "[error]", "[info]"};

// A probe that found nothing is asked again after this, not after the
// whole time a version is kept.
constexpr std::chrono::seconds kEmptyVersionRetry{30};

}  // namespace

std::string versionLine(std::string_view output) {
  for (auto line : splitFileLines(output)) {
    const std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    const std::string low = lowerAscii(t);
    if (std::ranges::any_of(kLogLevels, [&](std::string_view level) {
          return low.find(level) != std::string::npos;
        }))
      continue;
    return std::string(t);
  }
  return {};
}

fs::path Manager::pidFile(std::string_view key) const {
  return runDir_ / platform::pathFromUtf8(std::string(key) + ".pid");
}

fs::path Manager::logFile(std::string_view key) const {
  return logsDir_ / platform::pathFromUtf8(std::string(key) + ".log");
}

int Manager::pidOf(std::string_view key) {
  std::lock_guard lock(mu_);
  return pidOfLocked(key);
}

int Manager::pidOfLocked(std::string_view key) {
  return findLocked(key).pid;
}

Identity Manager::identityOf(std::string_view key) const {
  // The identifying arguments need none of the disk facts.
  const StartSpec s = buildStartSpec(key, root_, cfg(), LaunchFacts{}, hostOS());
  return {s.identity, s.identityInOutput};
}

Manager::Found Manager::findLocked(std::string_view key) {
  return findLocked(key, binaryPath(key), identityOf(key));
}

Manager::Found Manager::findLocked(std::string_view key, const fs::path& program,
                                   const Identity& identity) {
  if (auto it = entries_.find(std::string(key)); it != entries_.end() && it->second.pid > 0) {
    const Entry& e = it->second;
    return {e.pid, platform::processAlive(e.pid), e.start, e.settings, true};
  }
  auto text = platform::readFile(pidFile(key));
  if (!text) return {};
  const PidRecord rec = parsePidRecord(*text);
  if (rec.pid <= 0) return {};
  Found f{rec.pid, false, rec.start, rec.settings, false};
  bool stale = rec.pid == 1 || rec.pid == platform::currentProcessId();
  if (!stale && platform::processAlive(rec.pid)) {
    // After a reboot or a crash the number may belong to an unrelated
    // process, or to the same program serving another root (every root runs
    // the one installed Nginx, a copied root its copy's): the component's own
    // runs its program, names this root's files on its command line (or
    // writes to this root's log) and, when the record says, started at the
    // recorded time. None follows the wall clock, and a record copied with
    // its root vouches for nothing by its time alone.
    auto now = platform::processStartTime(rec.pid);
    const auto command = platform::processCommandText(rec.pid);
    const auto output =
        identity.output ? platform::processOutputIs(rec.pid, logFile(key)) : std::optional<bool>();
    stale = !platform::processRunsProgram(rec.pid, program) ||
            (rec.start && (!now || *now != *rec.start)) ||
            (command && !commandTextHas(*command, identity.args)) || (output && !*output);
    f.alive = f.ours = !stale;
    if (!f.start && now) f.start = *now;
  }
  if (stale) {
    removePidFileIfHolds(key, rec.pid);
    return {};
  }
  return f;
}

bool Manager::pidFileNames(std::string_view key, int pid) {
  auto text = platform::readFile(pidFile(key));
  return text && pid > 0 && parsePidRecord(*text).pid == pid;
}

void Manager::removePidFileIfHolds(std::string_view key, int pid) {
  const fs::path file = pidFile(key);
  auto text = platform::readFile(file);
  if (!text) return;
  const int now = parsePidRecord(*text).pid;
  if (now == pid || (pid <= 0 && now <= 0)) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

std::string Manager::probe(const CommandLine& c) const {
  auto out = platform::runCommand(
      commandSpec(c, platform::WindowMode::kHiddenNoWindow, timing_.probeLimit));
  if (!out || out->timedOut) return {};
  return versionLine(out->output);
}

std::string Manager::version(std::string_view key) {
  return versionFor(key, binaryPath(key));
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
  // A probe is bounded by its own time limit, so the stop token is not
  // needed: the manager's end waits for it at most that long.
  const bool started = tasks_.start("version probe", [this, k, cmd](std::stop_token) {
    std::string text = probe(cmd);
    {
      std::lock_guard lock(vmu_);
      auto at = std::chrono::steady_clock::now();
      if (text.empty())
        at -= timing_.versionTtl -
              std::min<std::chrono::seconds>(timing_.versionTtl, kEmptyVersionRetry);
      versions_[k] = VersionEntry{text, at};
      probing_.erase(k);
    }
    probesDone_.notify_all();
  });
  if (!started) {
    std::lock_guard lock(vmu_);
    probing_.erase(k);
  }
  return previous;
}

void Manager::warmVersions() {
  for (const auto& key : serviceNames()) (void)version(key);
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

Info Manager::statusOf(std::string_view key) {
  return statusOfRow(planRow(key), cfg().mySqlDataDir(root_));
}

std::vector<Info> Manager::statusAll() {
  std::vector<Info> out;
  for (const auto& key : serviceNames()) out.push_back(statusOf(key));
  return out;
}

}  // namespace vq::services
