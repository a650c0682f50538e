/*
 * Names PowerShell as the script language and builds the command that runs a script, passing its
 * path as UTF-8.
 */
#include "platform/script_shell.h"
#include "platform/path_text.h"
#include "platform/wincmd.h"

namespace vq::platform {

ScriptLanguage scriptLanguage() {
  return ScriptLanguage::kPowerShell;
}

ScriptInvocation scriptInvocation(const std::filesystem::path& script) {
  return {std::string(wincmd::kPowerShell), wincmd::powershellScriptArgs(pathToUtf8(script))};
}

}  // namespace vq::platform
