#pragma once
// Log-on autostart: whether the system starts the panel when the current
// user logs on. Windows keeps it as the value "Varnoke" under the user's Run
// registry key (written through reg.exe); desktop Linux as the XDG autostart
// entry varnoke.desktop. The panel settings save switches it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::autostart {

namespace fs = std::filesystem;

// The value name under the Run key and the entry's name.
inline constexpr std::string_view kValueName = "Varnoke";

// What a run of reg.exe answers: its output (standard output and error)
// trimmed of white space, and the failure when it could not be started or
// ended with a nonzero status.
struct CommandResult {
  std::string output;
  std::optional<Error> failure;
};

// Runs reg.exe; replaced by a fake in tests.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::vector<std::string>& args) = 0;
};

// reg.exe with a hidden window, through the platform's command runner.
std::unique_ptr<CommandRunner> newRegRunner();

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Switches autostart on for exe with the root folder, or off. Switching on
  // again replaces the entry; switching off without one does nothing.
  virtual Status set(bool on, const fs::path& exe, const fs::path& root) = 0;
  virtual bool enabled() = 0;
};

// The Run registry value, through runner.
class RegistryAutostart : public Autostart {
 public:
  explicit RegistryAutostart(CommandRunner& runner) : runner_(runner) {}
  Status set(bool on, const fs::path& exe, const fs::path& root) override;
  bool enabled() override;

 private:
  CommandRunner& runner_;
};

// <configHome>/autostart/varnoke.desktop.
class XdgAutostart : public Autostart {
 public:
  explicit XdgAutostart(fs::path configHome) : configHome_(std::move(configHome)) {}
  Status set(bool on, const fs::path& exe, const fs::path& root) override;
  bool enabled() override;
  fs::path entryPath() const;

 private:
  fs::path configHome_;
};

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
fs::path xdgConfigHome();

// The entry's text for exe and root; fails for paths that an entry cannot
// carry (line ends and other control characters).
Result<std::string> desktopEntry(const fs::path& exe, const fs::path& root);

// One argument of a desktop entry's Exec key, quoted and escaped.
std::string desktopExecArg(std::string_view arg);

// The autostart of the system the panel runs on.
std::unique_ptr<Autostart> systemAutostart();

// set() and enabled() of the system's autostart, for the panel settings save.
Status setAutostart(bool on, const fs::path& exe, const fs::path& root);
bool autostartEnabled();

}  // namespace vq::autostart
