/*
 * Answers questions about running processes from /proc: the program and arguments they run, where
 * their output goes, their process group and who holds a listening TCP port. Nothing is cached, so
 * an answer is a snapshot and a process may end between two reads; what cannot be read is skipped
 * or becomes an empty, false or failed answer. The port lookup takes two steps, from the port to
 * socket inodes in the kernel's tables, then from those inodes to the processes whose descriptors
 * link to them.
 */
#include "platform/process_group.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/posix/procfs.h"

namespace vq::platform {

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // canonical needs an existing path; for a program since removed the cleaned-up text still allows
  // a comparison.
  return ec ? p.lexically_normal() : c;
}

std::vector<std::string> splitArguments(std::string_view rest) {
  std::vector<std::string> argv;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // Each argument ends in a NUL, so "sh\0-c\0" gives two entries and no empty last one, while
    // "a\0\0b" keeps the empty one in the middle. Text without a final NUL is taken up to its end.
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return argv;
}

std::vector<std::string> commandLine(int pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return {};
  return splitArguments(*text);
}

bool isScript(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

bool alive(const std::vector<std::string>& fields) {
  const std::string& state = fields[procfs::kState];
  // A zombie keeps its /proc entry until its parent reaps it, though it no longer runs. The index
  // is in range because statFields refuses short lines.
  return !(state == "Z" || state == "X" || state == "x");
}

// The socket inodes of TCP listeners on the port, from one of the kernel's
// tables: "sl local_address rem_address st ... inode", addresses in hex
// with the port after the colon, state 0A for a listener.
void listenerInodes(const char* table, int port, std::set<std::string>& inodes) {
  auto text = readFile(table);
  if (!text) return;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    unsigned value = 0;
    std::string_view hex = std::string_view(local).substr(colon + 1);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // The whole text after the colon must be hexadecimal: "0050" is 80 and matches port 80.
    if (ec == std::errc() && p == hex.data() + hex.size() && static_cast<int>(value) == port) {
      inodes.insert(inode);
    }
  }
}

// The file a link of /proc/<pid> names. The kernel marks a file removed or
// replaced since it was opened (a program upgraded, a log deleted).
std::optional<fs::path> procFileLink(int pid, const char* name) {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
  if (ec) return std::nullopt;
  std::string text = link.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

}  // namespace

Result<fs::path> processImage(int pid) {
  if (pid <= 0) return failf("进程 {} 不存在", pid);
  auto file = procFileLink(pid, "exe");
  if (!file) return failf("进程 {} 的程序无法读取", pid);
  return *file;
}

bool processRunsProgram(int pid, const fs::path& program) {
  if (pid <= 0 || program.empty()) return false;
  const fs::path want = resolved(program);
  if (auto image = processImage(pid); image && resolved(*image) == want) return true;
  // For a script the exe link names the interpreter, so the comparison above fails and the
  // arguments have to tell.
  if (!isScript(want)) return false;
  const auto argv = commandLine(pid);
  // The kernel puts the script after the interpreter and its optional single argument: "#!/bin/sh"
  // leaves it at index 1, "#!/bin/sh -e" at index 2. Later arguments belong to the script and must
  // not count as the program.
  for (std::size_t i = 1; i < argv.size() && i <= 2; ++i) {
    if (!argv[i].empty() && resolved(argv[i]) == want) return true;
  }
  return false;
}

std::optional<std::string> processCommandText(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return std::nullopt;
  std::string out;
  for (const auto& arg : splitArguments(*text)) {
    if (arg.empty()) continue;  // the padding of a rewritten title
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

std::optional<bool> processOutputIs(int pid, const fs::path& file) {
  if (pid <= 0) return std::nullopt;
  auto out = procFileLink(pid, "fd/1");
  if (!out) return std::nullopt;
  std::error_code ec;
  // weakly_canonical accepts a missing file, so a deleted log can still match the name its
  // descriptor's link keeps.
  const fs::path want = fs::weakly_canonical(file, ec);
  return *out == (ec ? file.lexically_normal() : want);
}

std::vector<int> processGroupMembers(int leader, std::optional<std::uint64_t>) {
  std::vector<int> members;
  if (leader <= 1) return members;
  for (int pid : procfs::allPids()) {
    auto fields = procfs::statFields(pid);
    if (!fields || !alive(*fields)) continue;
    // A group field that does not parse is an empty optional, which never equals leader.
    if (procfs::parseNumber<int>((*fields)[procfs::kGroup]) == leader) members.push_back(pid);
  }
  std::sort(members.begin(), members.end());
  return members;
}

int processGroupLeader(int pid) {
  // 0 stands for no answer: a bad pid, a process that is gone or an unreadable field.
  auto fields = pid > 0 ? procfs::statFields(pid) : std::nullopt;
  if (!fields) return 0;
  return procfs::parseNumber<int>((*fields)[procfs::kGroup]).value_or(0);
}

std::vector<int> processesListeningOn(int port) {
  std::set<std::string> inodes;
  listenerInodes("/proc/net/tcp", port, inodes);
  listenerInodes("/proc/net/tcp6", port, inodes);
  std::vector<int> holders;
  // Without a listener there is no need to walk the descriptors of every process.
  if (inodes.empty() || port <= 0) return holders;
  for (int pid : procfs::allPids()) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // A folder that cannot be opened or read on sets ec, which ends the loop for this process
    // alone.
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(it->path(), lec).string();
      // "socket:[12345]"
      if (lec || !target.starts_with("socket:[") || target.size() < 10) continue;
      // "socket:[12345]" has 14 characters: 5 from position 8 give "12345".
      if (inodes.contains(target.substr(8, target.size() - 9))) {
        holders.push_back(pid);
        // One match is enough; going on could list the same pid twice.
        break;
      }
    }
  }
  return holders;
}

}  // namespace vq::platform
