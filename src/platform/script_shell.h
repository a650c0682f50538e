#pragma once
// How the system runs a script file of the scheduled tasks. Windows writes
// PowerShell scripts that begin with a UTF-8 byte-order mark (Windows
// PowerShell reads a file without one in the ANSI code page) and hands them
// to PowerShell (wincmd::powershellScriptArgs). POSIX writes shell scripts
// without a mark, which the shell would take for part of the first command,
// and runs the file with /bin/sh itself, so nothing else needs to be on PATH.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

enum class ScriptLanguage { kPowerShell, kPosixShell };

// The language of the scripts this system's runner understands.
ScriptLanguage scriptLanguage();

struct ScriptInvocation {
  std::filesystem::path program;
  std::vector<std::string> args;
};

ScriptInvocation scriptInvocation(const std::filesystem::path& script);

}  // namespace vq::platform
