#pragma once
// How the system runs a script file of the scheduled tasks. The files are
// PowerShell scripts that begin with a UTF-8 byte-order mark: Windows hands
// them to PowerShell (wincmd::powershellScriptArgs); POSIX runs them with
// /bin/sh, which would take the mark for part of the first command, so the
// shell reads the file, drops the mark and evaluates the rest.

#include <filesystem>
#include <string>
#include <vector>

namespace vq::platform {

struct ScriptInvocation {
  std::filesystem::path program;
  std::vector<std::string> args;
};

ScriptInvocation scriptInvocation(const std::filesystem::path& script);

}  // namespace vq::platform
