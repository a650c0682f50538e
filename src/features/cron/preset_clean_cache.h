#pragma once

#include <string_view>

#include "platform/script_shell.h"

namespace vq::features::cron {

// The built-in clean-up script's text in the language given, without
// byte-order mark.
std::string_view presetCacheCleanScript(platform::ScriptLanguage language);

}  // namespace vq::features::cron
