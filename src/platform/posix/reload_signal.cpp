/*
 * Sends SIGHUP or SIGQUIT to another process and tells whether a SIGHUP is still waiting there. A
 * sent signal stays pending while the target blocks it, so reloadPending can be asked after
 * signalReload to see whether it was taken.
 */
#include "platform/reload_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vq::platform {

Status signalReload(int pid) {
  if (pid <= 1 || pid == ::getpid()) return failf("拒绝向进程 {} 发送信号", pid);
  if (::kill(pid, SIGHUP) != 0) return failf("kill -HUP {}: {}", pid, std::strerror(errno));
  return ok();
}

Status signalQuit(int pid) {
  if (pid <= 1 || pid == ::getpid()) return failf("拒绝向进程 {} 发送信号", pid);
  if (::kill(pid, SIGQUIT) != 0) return failf("kill -QUIT {}: {}", pid, std::strerror(errno));
  return ok();
}

bool reloadPending(int pid) {
  // "SigPnd" holds what was sent to one thread, "ShdPnd" what was sent to
  // the process (as kill does): one hexadecimal bit per signal.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  // Signal n is bit n - 1; SIGHUP is 1, so a mask ending in 1 has it pending.
  constexpr std::uint64_t kBit = std::uint64_t{1} << (SIGHUP - 1);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    // Both labels are 7 characters long.
    std::string_view hex = std::string_view(line).substr(7);
    while (!hex.empty() && (hex.front() == '\t' || hex.front() == ' ')) hex.remove_prefix(1);
    std::uint64_t mask = 0;
    // Text that does not parse leaves the mask 0, as if nothing were pending.
    std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
    if (mask & kBit) return true;
  }
  return false;
}

}  // namespace vq::platform
