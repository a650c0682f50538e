#include "platform/script_shell.h"

#include "platform/path_text.h"

namespace vq::platform {

ScriptLanguage scriptLanguage() {
  return ScriptLanguage::kPosixShell;
}

ScriptInvocation scriptInvocation(const std::filesystem::path& script) {
  // "--": a path is never read as an option of the shell.
  return {"/bin/sh", {"--", pathToUtf8(script)}};
}

}  // namespace vq::platform
