/*
 * Reads and changes the host's clock, zone and account passwords through a HostEnv, which supplies
 * the tool table, the command runner and the password function. A change first trims and checks
 * its input, answering 400 before anything runs, then calls the host and answers 500 when that
 * fails. Readings fall back to the panel's own knowledge instead of failing. After a clock or zone
 * change the time is read back, so the caller sees the host's state and not its own input.
 */
#include "features/host/host_settings.h"

#include <fmt/chrono.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <ctime>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "platform/host_account.h"
#include "platform/timezone.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::features::host {

namespace {

// Counted in bytes: a character that takes three bytes in UTF-8 uses up three of the 128.
constexpr std::size_t kMaxPasswordBytes = 128;
constexpr std::string_view kDefaultAccount = "root";

// Words in which the host's tools and account interfaces refuse for want
// of rights, compared in lower case.
constexpr std::array<std::string_view, 6> kNoRightsWords = {
    "permission denied", "operation not permitted", "must be root", "are you root",
    "拒绝访问",          "access is denied",
};

// Each pattern is compiled once, on first use; a function-local static is initialised safely even
// when several threads arrive together.
const re2::RE2& accountPattern() {
  static const re2::RE2 re(R"(^[a-zA-Z0-9_.\-]{1,32}$)");
  return re;
}
// Only the shape is tested: "2024-13-40 25:00:00" passes, and judging the date is left to the
// host's tool.
const re2::RE2& timePattern() {
  static const re2::RE2 re(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$)");
  return re;
}
// The first character must be a letter or digit, so the value can never begin with a dash and look
// like an option. Blanks, "+" and parentheses are needed for names such as "China Standard Time"
// and "Etc/GMT+8".
const re2::RE2& zonePattern() {
  static const re2::RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9_+./ ()-]{0,63}$)");
  return re;
}

Refusal refused(std::string message) {
  return Refusal{400, std::move(message)};
}

// Reads *out.error, so it may be called only for an outcome that failed.
Refusal failed(std::string_view prefix, const hostcmd::CmdOutcome& out) {
  return Refusal{500, std::string(prefix) + hostErrMsg(out.output, *out.error)};
}

}  // namespace

void fields(json::Fields& f, ZoneEntry& z) {
  f("id", z.id)("name", z.name);
}

// tools is borrowed from the platform layer, not owned, so copies of the HostEnv share one table.
HostEnv HostEnv::system() {
  return HostEnv{
      .tools = &platform::hostClockTools(),
      .run = hostcmd::systemRunner(),
      .setPassword = platform::setAccountPassword,
  };
}

bool validAccountName(std::string_view user) {
  return re2::RE2::FullMatch(user, accountPattern());
}
bool validHostTime(std::string_view time) {
  return re2::RE2::FullMatch(time, timePattern());
}
bool validZoneName(std::string_view zone) {
  return re2::RE2::FullMatch(zone, zonePattern());
}

// Handles both kinds of output. A plain list gives one entry per line with an empty name. With
// "(UTC+08:00) Beijing" followed by "China Standard Time", the first line is held back and becomes
// the name of the second; blank lines between them do not part the pair.
std::vector<ZoneEntry> parseZoneList(std::string_view output) {
  std::vector<ZoneEntry> out;
  std::string pendingName;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = trimSpace(output.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (line.front() == '(') {
      pendingName = std::string(line);
      continue;
    }
    out.push_back(ZoneEntry{std::string(line), std::move(pendingName)});
    // A moved-from string has no guaranteed content; without the clear, the next identifier could
    // inherit this name.
    pendingName.clear();
  }
  return out;
}

std::string hostErrMsg(std::string_view output, const Error& error) {
  std::string text(trimSpace(output));
  if (text.empty()) text = error.message;
  // The lower-case copy serves the search alone, so text without a rights word is returned in its
  // own spelling. New entries in kNoRightsWords must be lower case to match.
  const std::string lower = lowerAscii(text);
  for (auto word : kNoRightsWords) {
    if (lower.find(word) != std::string::npos)
      return "需要管理员权限：Linux 请用 sudo 启动面板（如 sudo "
             "./start.sh），Windows "
             "请以管理员身份运行";
  }
  return text;
}

std::string hostNowString(const HostEnv& env) {
  const auto& call = env.tools->readTime;
  auto out = env.run(call.program, call.args);
  if (out.ok() && !out.output.empty()) return out.output;
  return auditlog::localTimeText(std::chrono::system_clock::now());
}

std::string currentHostTimezone(const HostEnv& env) {
  const auto& call = env.tools->readZone;
  auto out = env.run(call.program, call.args);
  if (out.ok() && !out.output.empty()) return out.output;
  // The zone file is tried only when the tool table names one and the tool gave no answer.
  if (!env.tools->zoneFile.empty()) {
    if (auto text = platform::readFile(std::filesystem::path(env.tools->zoneFile))) {
      std::string_view zone = trimSpace(*text);
      if (!zone.empty()) return std::string(zone);
    }
  }
  // This last resort is an abbreviation such as "CST", not an identifier that setHostTimezone
  // could be given back.
  return fmt::format("{:%Z}", fmt::localtime(std::time(nullptr)));
}

std::vector<ZoneEntry> hostTimezoneList(const HostEnv& env) {
  const auto& call = env.tools->listZones;
  auto out = env.run(call.program, call.args);
  if (!out.ok()) return {};
  return parseZoneList(out.output);
}

Outcome<std::string> changeHostPassword(const HostEnv& env, std::string_view user,
                                        std::string_view password) {
  std::string name(trimSpace(user));
  if (name.empty()) name = kDefaultAccount;
  if (!validAccountName(name))
    return std::unexpected(
        refused("用户名只能包含字母、数字、下划线、点和减号，且不超过 32 个字符"));
  // The password is taken as typed, blanks at its ends included; only the account name is trimmed.
  if (password.empty() || password.size() > kMaxPasswordBytes)
    return std::unexpected(refused("密码长度应为 1-128 个字符"));
  if (password.find_first_of(":\r\n") != std::string_view::npos)
    return std::unexpected(refused("密码不能包含冒号或换行"));
  // The system's interfaces take the password up to its first NUL: one
  // inside it would set a shorter password than the one typed.
  if (password.find('\0') != std::string_view::npos)
    return std::unexpected(refused("密码不能包含空字符"));
  // There is no tool output here, so hostErrMsg searches the error's own text for missing rights.
  if (auto st = env.setPassword(name, password); !st)
    return std::unexpected(Refusal{500, "修改主机密码失败：" + hostErrMsg({}, st.error())});
  return name;
}

Outcome<std::string> setHostTime(const HostEnv& env, std::string_view time) {
  std::string_view t = trimSpace(time);
  if (!validHostTime(t)) return std::unexpected(refused("时间格式应为 YYYY-MM-DD HH:MM:SS"));
  const auto call = env.tools->setTime(t);
  auto out = env.run(call.program, call.args);
  if (!out.ok()) return std::unexpected(failed("设置系统时间失败：", out));
  // The system clock is set at this point; a hardware clock that cannot be
  // written (a virtual machine has none) does not undo that, so it is only
  // logged.
  if (const auto& sync = env.tools->syncHardwareClock) {
    auto hw = env.run(sync->program, sync->args);
    if (!hw.ok()) logf("[主机设置] 硬件时钟写入失败: {}", hostErrMsg(hw.output, *hw.error));
  }
  // Reached even when the hardware clock could not be written.
  return hostNowString(env);
}

Outcome<ZoneChange> setHostTimezone(const HostEnv& env, std::string_view zone) {
  std::string_view z = trimSpace(zone);
  if (!validZoneName(z))
    return std::unexpected(refused("时区格式不正确，例如 Asia/Shanghai 或 China Standard Time"));
  const auto call = env.tools->setZone(z);
  auto out = env.run(call.program, call.args);
  if (!out.ok()) return std::unexpected(failed("设置主机时区失败：", out));
  // Every local time of the panel (the schedules, the times shown) follows
  // the new zone from this answer on, not from the scheduler's next look.
  (void)platform::refreshLocalTimeZone();
  // Read after the refresh, so that the panel clock, should hostNowString fall back to it, already
  // follows the new zone.
  return ZoneChange{std::string(z), hostNowString(env)};
}

}  // namespace vq::features::host
