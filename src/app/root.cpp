/*
 * Picks the panel's root folder by trying sources in a fixed order. The one-argument resolveRoot
 * gathers the process's surroundings into a RootContext, and the other overload decides from that
 * context, touching the disk only to look for a "panel" folder.
 */
#include "app/root.h"

#include <cstdlib>
#include <system_error>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/settings.h"

namespace vq::app {

namespace {

// Works on the text alone, without following links. A bare filesystem root such as "/" has no
// relative part and keeps its slash.
fs::path clean(fs::path p) {
  p = p.lexically_normal();
  // "x/" names the folder x: drop the empty last element.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p.empty() ? fs::path(".") : p;
}

bool holdsPanelFolder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "panel", ec);
}

}  // namespace

fs::path absoluteAgainst(const fs::path& value, const std::optional<fs::path>& dir) {
  if (value.is_absolute()) return clean(value);
  // Without a working folder the value stays as it was given.
  if (!dir) return value;
  return clean(*dir / value);
}

fs::path resolveRoot(const std::string& flagValue, const RootContext& ctx) {
  if (!flagValue.empty()) return absoluteAgainst(platform::pathFromUtf8(flagValue), ctx.workingDir);
  if (ctx.envRoot && !ctx.envRoot->empty())
    return absoluteAgainst(platform::pathFromUtf8(*ctx.envRoot), ctx.workingDir);
  std::optional<fs::path> exeDir;
  if (ctx.executable) exeDir = ctx.executable->parent_path();
  // Tested before the folder's contents: /srv/vq/panel/app gives /srv/vq even if panel itself
  // holds a "panel" folder.
  if (exeDir && exeDir->filename() == "panel") return exeDir->parent_path();
  if (exeDir && holdsPanelFolder(*exeDir)) return *exeDir;
  if (ctx.workingDir && holdsPanelFolder(*ctx.workingDir)) return *ctx.workingDir;
  if (exeDir) return *exeDir;
  return ".";
}

fs::path resolveRoot(const std::string& flagValue) {
  RootContext ctx;
  if (auto env = platform::settingFromEnv(platform::Setting::kRoot)) ctx.envRoot = *env;
  if (auto exe = platform::executablePath()) ctx.executable = *exe;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // On failure workingDir stays unset, so a relative flag value is returned unchanged.
  if (!ec) ctx.workingDir = cwd;
  return resolveRoot(flagValue, ctx);
}

}  // namespace vq::app
