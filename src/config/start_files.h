#pragma once
// What a panel must be able to read before it serves: the configuration
// file and the password file. A start refuses with the error before it
// writes or starts anything, and a restart refuses with it before it hands
// over, since the new copy would end on it and leave no panel.

#include "config/config.h"
#include "util/error.h"

namespace vq::config {

// The configuration file's settings (Read), with the password file's
// verdict (auth::CheckPasswordFile); nothing is written. The error is one
// line: "加载配置失败: ..." or the password file's own.
Result<Config> readForStart(const fs::path& root);

}  // namespace vq::config
