/*
 * Switches the panel's start at login on and off and tells which it is. On Windows this goes
 * through commands that add, query and delete a registry value; elsewhere a desktop file in the
 * user's autostart folder is written or removed. systemAutostart picks the kind, and the free
 * functions at the end build a new object for each call, so the system's own entry is the only
 * record of the setting.
 */
#include "autostart/autostart.h"

#include <cstdlib>
#include <system_error>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/wincmd.h"
#include "util/text.h"

namespace vq::autostart {

namespace {

// The output of a failed run, or the reason it failed when it printed
// nothing (reg.exe missing, for example).
std::string failureText(const CommandResult& r) {
  // The second test also returns for a run that did not fail, so the line below always has a
  // failure to read.
  if (!r.output.empty() || !r.failure) return r.output;
  return r.failure->message;
}

class RegRunner : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& args) override {
    platform::CommandSpec spec;
    spec.program = platform::pathFromUtf8(platform::wincmd::kRegProgram);
    spec.args = args;
    spec.window = platform::WindowMode::kHidden;
    auto out = platform::runCommand(spec);
    // The command could not be run at all: with the output empty, failureText falls back to this
    // error's message.
    if (!out) return {"", out.error()};
    CommandResult r{std::string(vq::trimSpace(out->output)), out->failure()};
    return r;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> newRegRunner() {
  return std::make_unique<RegRunner>();
}

Status RegistryAutostart::set(bool on, const fs::path& exe, const fs::path& root) {
  namespace wincmd = platform::wincmd;
  if (on) {
    auto data = wincmd::autostartCommandLine(platform::pathToUtf8(exe), platform::pathToUtf8(root));
    auto r = runner_.run(wincmd::regAddRunArgs(kValueName, data));
    if (r.failure) return failf("写入开机启动失败: {}", failureText(r));
    return ok();
  }
  // Deleting a value that is not there makes reg fail, so switching off what is already off ends
  // here as a success.
  if (!enabled()) return ok();
  auto r = runner_.run(wincmd::regDeleteRunArgs(kValueName));
  if (r.failure) return failf("取消开机启动失败: {}", failureText(r));
  return ok();
}

bool RegistryAutostart::enabled() {
  auto r = runner_.run(platform::wincmd::regQueryRunArgs(kValueName));
  return !r.failure && r.output.find(kValueName) != std::string::npos;
}

// The order of the two passes matters, since the second must also double the backslashes added by
// the first. A dollar sign ends up behind two backslashes, a single backslash becomes four, and
// "50%" becomes "50%%".
std::string desktopExecArg(std::string_view arg) {
  // Inside double quotes the Exec key wants " ` $ \ escaped with a
  // backslash; the string escaping of the file then doubles every
  // backslash once more, and % starts a field code unless doubled.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> desktopEntry(const fs::path& exe, const fs::path& root) {
  for (const std::string& p : {platform::pathToUtf8(exe), platform::pathToUtf8(root)}) {
    // The bytes are taken as unsigned, since with a signed char the bytes of non-ASCII UTF-8 text
    // would be negative and count as control characters. A line break let through would end the
    // Exec line and start a new key.
    for (unsigned char c : p) {
      if (c < 0x20 || c == 0x7f) return failf("路径含有控制字符: {}", p);
    }
  }
  // Each path is quoted on its own, so one with blanks stays a single argument.
  std::string execLine = desktopExecArg(platform::pathToUtf8(exe)) + " -root " +
                         desktopExecArg(platform::pathToUtf8(root)) + " -boot";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=登录时启动面板\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      kValueName, execLine);
}

fs::path XdgAutostart::entryPath() const {
  return configHome_ / "autostart" / "varnoke.desktop";
}

Status XdgAutostart::set(bool on, const fs::path& exe, const fs::path& root) {
  fs::path file = entryPath();
  if (on) {
    auto text = desktopEntry(exe, root);
    if (!text) return fail(text.error().wrap("写入开机启动失败: "));
    if (auto st = platform::makeDirs(file.parent_path()); !st)
      return fail(st.error().wrap("写入开机启动失败: "));
    if (auto st = platform::writeFileAtomic(file, *text, static_cast<fs::perms>(0644)); !st) {
      return fail(st.error().wrap("写入开机启动失败: "));
    }
    return ok();
  }
  std::error_code ec;
  // A file that is already missing sets no error, so switching off twice succeeds.
  fs::remove(file, ec);
  if (ec) return failf("取消开机启动失败: {}", platform::sysErrorText("remove", file, ec));
  return ok();
}

bool XdgAutostart::enabled() {
  std::error_code ec;
  // With the error code passed, a path that cannot be examined counts as off instead of throwing.
  return fs::is_regular_file(entryPath(), ec);
}

fs::path xdgConfigHome() {
  // An empty or relative value is passed over, as the XDG specification treats relative paths as
  // invalid.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute()) return x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

std::unique_ptr<Autostart> systemAutostart() {
  if constexpr (platform::isWindows()) {
    // The runner lives as long as the answer: both are owned together.
    struct Owned : RegistryAutostart {
      // The base is built before the member, so *r is read while r still holds the runner. The
      // move then hands over ownership only; the runner stays at the same address.
      explicit Owned(std::unique_ptr<CommandRunner> r)
          : RegistryAutostart(*r), runner(std::move(r)) {}
      std::unique_ptr<CommandRunner> runner;
    };
    return std::make_unique<Owned>(newRegRunner());
  } else {
    return std::make_unique<XdgAutostart>(xdgConfigHome());
  }
}

Status setAutostart(bool on, const fs::path& exe, const fs::path& root) {
  return systemAutostart()->set(on, exe, root);
}

bool autostartEnabled() {
  return systemAutostart()->enabled();
}

}  // namespace vq::autostart
