#pragma once

#include <string_view>

namespace vq::cron {

// The built-in clean-up script's text (PowerShell), without byte-order mark.
std::string_view presetCacheCleanScript();

}  // namespace vq::cron
