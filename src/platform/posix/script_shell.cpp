#include "platform/script_shell.h"

#include "platform/path_text.h"

namespace vq::platform {

namespace {

// $0 is the script's path. The quoted pattern in ${s#"$b"} is literal text,
// whatever the locale; the evaluation keeps the script's exit status.
constexpr const char* kRunner =
    "b=$(printf '\\357\\273\\277'); s=$(cat -- \"$0\") || exit 127; eval \"${s#\"$b\"}\"";

}  // namespace

ScriptInvocation scriptInvocation(const std::filesystem::path& script) {
  return {"/bin/sh", {"-c", kRunner, pathToUtf8(script)}};
}

}  // namespace vq::platform
